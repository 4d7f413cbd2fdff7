// The two kinds of analysis track (model/analysis_input.h): a track held in memory as a
// vt::Track, and a track whose channels are read in blocks, of which only the fold and a
// few facts are kept. Each answers exactly what the analysis took from the held channels,
// so that a result does not depend on which kind its input came as.
#pragma once

#include <memory>

#include "analysis/fold_file.h"
#include "analysis/windows/analysis_context.h"
#include "model/alignment_model.h"
#include "model/analysis_input.h"

namespace vt::analysis {

// A vt::Track, borrowed or owned.
class HeldTrack final : public AnalysisTrack {
public:
    explicit HeldTrack(const Track& borrowed);
    explicit HeldTrack(Track&& owned);

    std::size_t channels() const override;
    long long length() const override;
    bool allFinite() const override;
    double clipFraction(long long start, long long end) const override;
    const std::vector<float>& fold(std::vector<float>& storage, std::vector<std::string>* warnings,
                                   WorkerPool* pool) const override;
    void reduce(long long from, long long to, long long factor, float* out) const override;
    std::unique_ptr<AnalysisTrack> shifted(long long delay, long long length) const override;
    void visitChannel(std::size_t channel, long long first, long long last,
                      const std::function<void(const float*, long long)>& visit) const override;
    void hash(InputVersionHasher& hasher, bool readAhead) const override;

private:
    std::unique_ptr<Track> owned_;
    const Track* track_;
};

// A track of `channels` channels of `length` frames each, read through `reader`. Making it
// reads every frame once and keeps the fold (the channel itself for one channel), where the
// samples clip and whether all are finite; the coarse reduction, a shifted view, the channel
// visits and the fingerprint read the channels again, a block at a time. A fold of at least
// `foldToFileFrom` frames is kept in a temporary file (FoldFile) and read back in spans
// (foldSpans()), so that memory does not grow with the material: a few blocks, plus the
// fold below that length. With `pool`, blocks are read and folded side by side when the
// reader allows. Throws what the reader throws (for the first block in order), and when the
// file cannot be made.
class StreamedTrack final : public AnalysisTrack {
public:
    StreamedTrack(std::string id, std::size_t channels, long long length, std::shared_ptr<const TrackReader> reader,
                  long long foldToFileFrom = kStreamFrom, WorkerPool* pool = nullptr);

    std::size_t channels() const override { return channels_; }
    long long length() const override { return length_; }
    bool allFinite() const override { return finite_; }
    double clipFraction(long long start, long long end) const override;
    const std::vector<float>& fold(std::vector<float>& storage, std::vector<std::string>* warnings,
                                   WorkerPool* pool) const override;
    const SampleSource* foldSpans(std::vector<std::string>* warnings) const override;
    void reduce(long long from, long long to, long long factor, float* out) const override;
    std::unique_ptr<AnalysisTrack> shifted(long long delay, long long length) const override;
    void visitChannel(std::size_t channel, long long first, long long last,
                      const std::function<void(const float*, long long)>& visit) const override;
    void hash(InputVersionHasher& hasher, bool readAhead) const override;

private:
    StreamedTrack(std::string id, std::size_t channels, long long sourceLength, long long delay, long long length,
                  std::shared_ptr<const TrackReader> reader, long long foldToFileFrom, WorkerPool* pool);
    // Frames [first, first + count) of the time line into blocks[c], silence outside the source.
    void readSpan(long long first, long long count, std::vector<std::vector<float>>& blocks) const;
    void scan(WorkerPool* pool);

    std::size_t channels_;
    long long sourceLength_;
    long long delay_;  // time line sample m is the source's m + delay_
    long long length_;
    std::shared_ptr<const TrackReader> reader_;
    long long foldToFileFrom_;
    std::vector<float> fold_;             // when held
    std::unique_ptr<FoldFile> foldFile_;  // when kept out of memory
    std::vector<std::string> foldWarnings_;
    bool finite_ = true;
    // Per channel, the clipped runs [start, end) in order, and the clipped samples before each run.
    struct ClipRuns {
        std::vector<long long> starts, ends, before;
        long long count(long long first, long long last) const;
    };
    std::vector<ClipRuns> clips_;
};

// The set's tracks, borrowed, in its order.
AnalysisInput analysisInputOf(const AudioSet& set);

}  // namespace vt::analysis
