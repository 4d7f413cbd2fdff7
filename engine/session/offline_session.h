// The state behind an offline clip-processing host: it collects an analysis pass
// channel by channel, makes the key-input channel the reference and every other channel
// a target, analyses, keeps the result with its waveform visual and a one-line message,
// and for a render pass pulls the clip from the host, renders every target aligned (or
// unchanged) into memory and hands it out block by block.
//
// Host channel i is one mono track: the key channel is "reference (key input)", the
// others, in channel order, "target 1", "target 2", …; render output channel i is the
// i-th target. A render of exactly the analysed material with unchanged options reuses
// the analysis; other material, or changed options, is analysed on the spot.
//
// Thread-safe: every operation but setForce takes the session's lock, and the analysis
// and the render run with it held. The published visual and message have a lock of their own, so
// readers (an editor polling `visual` and `lastMessage`) never wait for a pass. The host's
// fetch is called with the session lock held, before the session changes anything.
// Everything here allocates; never call it from an audio thread. Nothing throws.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "model/alignment_model.h"
#include "visual/waveform_visual.h"

namespace vt {

class OfflineSession {
public:
    struct Config {
        AnalysisOptions options;          // referenceId, targetIds and the region are the session's
        bool forceLowConfidence = false;  // render low-confidence targets aligned anyway
    };

    // fetch(start, count, channels): the host writes up to `count` samples of each clip
    // channel from `start` into the `channels` lists (prepared with `count` zeros) and
    // returns how many it delivered; fewer than 1 ends the pull.
    using Fetch = std::function<int(std::int64_t, int, std::vector<std::vector<float>>&)>;

    // Samples pulled from the host per fetch call.
    static constexpr int kPullSamples = 8192;

    void beginAnalysis(int numChannels, int keyChannel, double sampleRate);
    void appendAnalysis(const float* const* channels, int numChannels, int numSamples);
    AnalysisResult endAnalysis(const Config& config, std::atomic<bool>* cancel);

    // True when at least one target was rendered aligned. On a missing key input the
    // non-key channels are kept unchanged and `message` (may be null) gets the reason.
    bool prepareRender(int numChannels, int keyChannel, double sampleRate, std::int64_t length, const Fetch& fetch,
                       const Config& config, std::string* message);
    void renderBlock(float* const* channels, int numChannels, std::int64_t startSample, int numSamples) const;
    void endRender();

    // Never blocks: while a pass holds the session the change is queued and applied as
    // soon as the pass lets go.
    void setForce(bool force);

    std::shared_ptr<const OfflineVisual> visual() const;
    std::string lastMessage() const;
    AnalysisResult result() const;
    bool hasResult() const;
    int analysisCount() const;

    static std::string targetId(int index);
    static constexpr const char* kReferenceId = "reference (key input)";

private:
    using Channels = std::vector<std::vector<float>>;

    bool splitInputs(Channels& channels, int key, AudioSet& out, std::string& error) const;
    // The options an analysis of `tracks` runs with.
    static AnalysisOptions sessionOptions(const Config& config, const AudioSet& tracks);
    AnalysisResult analyzeLocked(const AudioSet& tracks, const Config& config, std::atomic<bool>* cancel);
    // A finished analysis that is not a failure.
    bool goodResultLocked() const;
    // The render hands out every target of `tracks` as it came.
    void passThroughLocked(AudioSet& tracks);
    // `always`: publish even when the value is the session's already.
    void applyPendingForceLocked(bool always);

    // Holds `mutex`; on release applies a force change queued meanwhile.
    class Guard {
    public:
        // Sessions are never defined const, so const operations may apply a queued change.
        explicit Guard(const OfflineSession& s) : session(const_cast<OfflineSession&>(s)) {
            session.mutex.lock();
            ++session.lockDepth;
        }
        Guard(OfflineSession& s, std::adopt_lock_t) : session(s) { ++session.lockDepth; }
        ~Guard() { release(); }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        void release();

    private:
        OfflineSession& session;
        bool owns = true;
    };
    void publishLocked(bool forceFlag);
    std::string summaryMessageLocked() const;
    void setMessageLocked(std::string text);
    std::vector<float> renderTargetLocked(size_t index) const;

    // Reentrant, so a host whose fetch calls back in gets an answer instead of a deadlock.
    mutable std::recursive_mutex mutex;
    int numChannels = 0;
    int keyChannel = -1;
    double sampleRate = 48000.0;
    Channels analysisInput;
    AudioSet set;
    std::string analyzedInputVersion;
    bool hasResult_ = false;
    AnalysisResult result_;
    bool force = false;
    Channels rendered;
    std::int64_t publishCount = 0;
    int lockDepth = 0;                  // how deep this thread holds `mutex`; written with it held
    std::atomic<int> pendingForce{-1};  // a queued setForce: -1 none, else 0 or 1
    int analysisCount_ = 0;

    // What readers see; written with `mutex` held, read under this lock alone.
    mutable std::mutex publishMutex;
    std::shared_ptr<const OfflineVisual> visual_;
    std::string lastMessage_;
};

}  // namespace vt
