/*
 * Turns audio and analysis options into 16-digit hex fingerprints by chaining each byte through a
 * 64-bit state. Audio goes in as sample rate and clip boundaries, then per track its id and
 * channel count, then per channel its length and samples. Options are first written out as one
 * text, which is then hashed. The result depends on byte order throughout, so callers feeding
 * pieces must keep that sequence.
 */
#include "model/fingerprint.h"

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>

namespace vt {
namespace {

// FNV-1a, 64 bit. The offset basis is the standard one; it must never change,
// since stored result documents carry fingerprints made with it.
constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;

class Hasher {
public:
    void bytes(const void* data, size_t count) {
        const auto* p = static_cast<const unsigned char*>(data);
        // The product wraps modulo 2^64. Only the running state links bytes, so splitting data
        // over several calls gives the same hash as one call.
        for (size_t i = 0; i < count; ++i) h_ = (h_ ^ p[i]) * kFnvPrime;
    }
    // Least significant byte first, whatever the host's byte order.
    void u64(std::uint64_t v) {
        // For example, 0x0102 is fed as 02, 01 and then six zero bytes.
        for (int i = 0; i < 8; ++i) byte(static_cast<unsigned char>(v >> (8 * i)));
    }
    std::string hex() const {
        // Sixteen digits and the terminating null; %016llx keeps leading zeros, so the text has a
        // fixed length.
        char buf[17];
        std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h_));
        return buf;
    }

private:
    void byte(unsigned char b) { h_ = (h_ ^ b) * kFnvPrime; }
    std::uint64_t h_ = kFnvOffset;
};

}  // namespace

InputVersionHasher::InputVersionHasher(double sampleRate, const std::vector<long long>& clipBoundaries)
    : h_(kFnvOffset) {
    std::uint64_t bits;
    // Hashes the exact bit pattern of the double, so even the smallest change of rate alters the
    // fingerprint.
    std::memcpy(&bits, &sampleRate, sizeof bits);
    u64(bits);
    for (long long b : clipBoundaries) u64(static_cast<std::uint64_t>(b));
}

void InputVersionHasher::bytes(const void* data, std::size_t count) {
    const auto* p = static_cast<const unsigned char*>(data);
    // A local copy can stay in a register during the loop; a byte pointer may alias h_, which
    // could otherwise force a store per byte.
    std::uint64_t h = h_;
    for (std::size_t i = 0; i < count; ++i) h = (h ^ p[i]) * kFnvPrime;
    h_ = h;
}

// Least significant byte first, whatever the host's byte order.
void InputVersionHasher::u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) {
        const auto b = static_cast<unsigned char>(v >> (8 * i));
        bytes(&b, 1);
    }
}

void InputVersionHasher::u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        const auto b = static_cast<unsigned char>(v >> (8 * i));
        bytes(&b, 1);
    }
}

void InputVersionHasher::beginTrack(const std::string& id, std::size_t channels) {
    // The length goes first so that the end of the id is unambiguous: without it, characters could
    // pass for the bytes that follow.
    u64(id.size());
    bytes(id.data(), id.size());
    u32(static_cast<std::uint32_t>(channels));
}

// Hashing the length first keeps channels of 2 and 3 samples distinct from 3 and 2 holding the
// same values in sequence.
void InputVersionHasher::beginChannel(std::size_t samples) { u64(samples); }

void InputVersionHasher::samples(const float* data, std::size_t count) {
    // Little-endian memory already holds the bytes in the order u32() feeds them, so the block is
    // hashed directly. Either way 1.0f (0x3f800000) goes in as 00 00 80 3f.
    if constexpr (std::endian::native == std::endian::little) {
        bytes(data, count * sizeof(float));
    } else {
        for (std::size_t i = 0; i < count; ++i) {
            std::uint32_t bits;
            std::memcpy(&bits, data + i, sizeof bits);
            u32(bits);
        }
    }
}

void InputVersionHasher::track(const Track& track) {
    beginTrack(track.id, track.audio.channels.size());
    for (const auto& channel : track.audio.channels) {
        beginChannel(channel.size());
        samples(channel.data(), channel.size());
    }
}

std::string InputVersionHasher::hex() const {
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h_));
    return buf;
}

std::string computeInputVersion(const AudioSet& set) {
    InputVersionHasher h(set.sampleRate, set.clipBoundaries);
    // Track order counts: the same tracks rearranged give another fingerprint.
    for (const auto& track : set.tracks) h.track(track);
    return h.hex();
}

std::string optionsKeyText(const AnalysisOptions& o) {
    std::ostringstream key;
    // The global locale could otherwise add digit grouping or a decimal comma and change the
    // digest between machines.
    key.imbue(std::locale::classic());
    // 17 significant digits tell any two different doubles apart; 0.1 is written as
    // 0.10000000000000001.
    key.precision(17);
    key << "ref=" << o.referenceId << ";targets=";
    // Each id is followed by a comma, the last included: a and b give "a,b,".
    for (const auto& id : o.targetIds) key << id << ',';
    // Enums are written as their integer values, so renumbering an enumerator changes the digest,
    // as does altering any label or the field order here.
    key << ";region=" << o.regionStart << ':' << o.regionEnd << ";align=" << static_cast<int>(o.alignMode)
        << ";process=" << static_cast<int>(o.processMode) << ";feature=" << static_cast<int>(o.featureMode())
        << ";maxDelay=" << o.maxDelayMs << ";sw=" << o.staticWindowMs << ";sh=" << o.staticHopMs
        << ";dw=" << o.dynamicWindowMs << ";dh=" << o.dynamicHopMs << ";bands=" << o.numBands
        << ";th=" << o.confidenceThreshold << ";pth=" << o.polarityConsistencyThreshold << ";plo=" << o.phaseLoHz
        << ";phi=" << o.phaseHiHz << ";ap=" << o.numAllpassSections << ";coh=" << o.coherenceThreshold
        << ";minimp=" << o.minPhaseImprovement << ";lowrun=" << o.lowConfidenceRun << ";sil=" << o.silenceAbsDb << ','
        << o.silenceRelDb << ";gcc=" << (o.useBandpassGcc ? 1 : 0) << ',' << o.gccBeta << ',' << o.maxSpeedMsPerSec;
    return key.str();
}

std::string computeOptionsDigest(const AnalysisOptions& options) {
    const std::string key = optionsKeyText(options);
    Hasher h;
    h.u64(key.size());
    h.bytes(key.data(), key.size());
    return h.hex();
}

}  // namespace vt
