// Fingerprints that let later stages tell whether a stored result still belongs to
// its input and options: 16 lower-case hex digits of a 64-bit FNV-1a hash. Stored
// result documents carry them, so the hashed bytes never change. Pure functions,
// safe on any thread; they allocate only the returned text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "model/alignment_model.h"

namespace vt {

// computeInputVersion() fed piece by piece, for a caller that reads its audio in blocks
// and never holds it whole: the tracks in the set's order, each channel's samples in order
// after its length. The same text as computeInputVersion() of the audio fed.
class InputVersionHasher {
public:
    InputVersionHasher(double sampleRate, const std::vector<long long>& clipBoundaries);
    void beginTrack(const std::string& id, std::size_t channels);
    void beginChannel(std::size_t samples);
    void samples(const float* data, std::size_t count);
    // One whole track held in memory.
    void track(const Track& track);
    std::string hex() const;

private:
    void bytes(const void* data, std::size_t count);
    void u64(std::uint64_t v);
    void u32(std::uint32_t v);
    std::uint64_t h_;
};

// The hash of the audio (sample rate, clip boundaries, every track's id and samples).
std::string computeInputVersion(const AudioSet& set);
// The hash of the options' key text.
std::string computeOptionsDigest(const AnalysisOptions& options);

// The text the options digest hashes (exposed so that tests can pin it down).
std::string optionsKeyText(const AnalysisOptions& options);

}  // namespace vt
