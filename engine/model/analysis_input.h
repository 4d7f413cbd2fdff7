// What the analysis reads of its input, without requiring every channel in memory: per
// track its length, finiteness, clipped shares, the fold of its channels and the coarse
// stage's reduction, and the input fingerprint. A vt::AudioSet is one source of this
// form (analysis/input_tracks.h); a front end may give tracks read from files in blocks.
// The tracks are read-only once made and may be asked from several threads at once.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "model/fingerprint.h"
#include "model/sample_source.h"

namespace vt {

class WorkerPool;

// Reads frames of one track's channels from where they are kept. Safe to call from any
// thread; calls may be serialised. Throws (std::runtime_error with a user-facing text)
// when the source can no longer be read.
class TrackReader {
public:
    explicit TrackReader(std::size_t channels) : channels_(channels) {}
    virtual ~TrackReader() = default;
    std::size_t channels() const { return channels_; }
    // Frames [first, first + count) of every channel, channel c's into out[c]; the range
    // lies within the track.
    virtual void read(long long first, long long count, float* const* out) const = 0;
    // Frames [first, first + count) of channel `channel` alone into `out`: read() kept to one channel.
    virtual void readChannel(std::size_t channel, long long first, long long count, float* out) const;
    // How many of `claimed` frames the source can be expected to hold, to reserve memory
    // for: a damaged header may claim far more than there are.
    virtual long long likelyFrames(long long claimed) const { return claimed; }
    // Whether reads of different frames on several threads at once each take about the time
    // of one read alone, so that a pass over the track may read its blocks side by side.
    virtual bool readsSideBySide() const { return true; }

private:
    std::size_t channels_;
};

class AnalysisTrack {
public:
    explicit AnalysisTrack(std::string id) : id_(std::move(id)) {}
    virtual ~AnalysisTrack() = default;
    AnalysisTrack(const AnalysisTrack&) = delete;
    AnalysisTrack& operator=(const AnalysisTrack&) = delete;

    const std::string& id() const { return id_; }
    virtual std::size_t channels() const = 0;
    // Frames of its channels (all of one length), 0 without channels.
    virtual long long length() const = 0;
    // No NaN or infinity in any channel.
    virtual bool allFinite() const = 0;
    // pre::clipFraction() of its channels over [start, end).
    virtual double clipFraction(long long start, long long end) const = 0;
    // analysis::monoSignal(): the fold of its channels, or the loudest channel (with the
    // warning appended to `warnings`, which may be null) when they cancel. The returned
    // signal is held by the track or by `storage`.
    virtual const std::vector<float>& fold(std::vector<float>& storage, std::vector<std::string>* warnings,
                                           WorkerPool* pool) const = 0;
    // The same fold read a span at a time, when the track keeps it out of memory (fold()
    // then reads it whole into `storage`); null when it is held. Appends fold()'s warnings.
    virtual const SampleSource* foldSpans(std::vector<std::string>* warnings) const {
        (void)warnings;
        return nullptr;
    }
    // The channels' mean over [from, to) in blocks of `factor` samples (the last one
    // shorter), one value per block into `out`: the coarse stage's reduced signal.
    virtual void reduce(long long from, long long to, long long factor, float* out) const = 0;
    // The track read `delay` samples later on a time line `length` long: sample m is its
    // m + delay, silence where it has none.
    virtual std::unique_ptr<AnalysisTrack> shifted(long long delay, long long length) const = 0;
    // Channel `channel`'s samples [first, last) in order, handed to `visit` a block at a time.
    virtual void visitChannel(std::size_t channel, long long first, long long last,
                              const std::function<void(const float*, long long)>& visit) const = 0;
    // Feeds the track to the fingerprint as InputVersionHasher::track() would; with
    // `readAhead`, a track read in blocks reads the next on a thread of its own meanwhile.
    virtual void hash(InputVersionHasher& hasher, bool readAhead) const = 0;

private:
    std::string id_;
};

class AnalysisInput {
public:
    double sampleRate = 48000.0;
    std::vector<std::unique_ptr<AnalysisTrack>> tracks;
    // Positions at which the material was joined from separate clips.
    std::vector<long long> clipBoundaries;
    // The fingerprint reads ahead on a thread of its own (AnalysisTrack::hash).
    bool readAhead = false;

    // First track whose id equals `id` byte for byte, or null.
    const AnalysisTrack* find(const std::string& id) const;
    // computeInputVersion() of the tracks in order, worked out once.
    std::string inputVersion() const;
    // Starts working out inputVersion() on a thread of its own, for a caller with other work
    // meanwhile: the hash is one chain through every sample, which no other thread can share.
    // inputVersion() then waits for it (and throws what it threw).
    void startInputVersion() const;
    bool inputVersionStarted() const;

private:
    struct Version {
        std::mutex mutex;
        std::optional<std::string> text;
        std::shared_future<std::string> aside;
    };
    std::unique_ptr<Version> version_ = std::make_unique<Version>();
};

}  // namespace vt
