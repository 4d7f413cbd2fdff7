// The live detection of an insert: the capture memory the audio thread fills, the
// 30 Hz state machine that starts and stops a capture, the analysis worker, the
// alignment in effect with its hand-over to the audio thread, and the live waveform
// visual. The processor owns one, drives it from its timer and audio callbacks, and
// keeps the public operations.
//
// Threads: the audio thread only calls captureBlock and takeParams (lock-free, no
// allocation). Everything else runs on the message thread or a host thread under the
// detection's mutex (recursive: the processor takes it around compound steps with
// lock()). The audio thread never takes it, and no offline session pass runs with it
// held. The worker touches only its own copies, the cancel flag, its result and the
// done flag, which is set last.
#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "CaptureMemory.h"
#include "Parameters.h"
#include "ParamsHandover.h"
#include "SideChainPairing.h"
#include "model/alignment_model.h"
#include "realtime/realtime_aligner.h"
#include "visual/waveform_visual.h"

enum class CaptureState : std::int32_t { Idle = 0, Capturing = 1, Analyzing = 2 };

namespace vtp {

class LiveDetection {
public:
    using Lock = std::unique_lock<std::recursive_mutex>;

    // What setActiveLocked did: applied whole, applied without its phase part (the running
    // aligner has no look-ahead for it), or refused as beyond the aligner's capacity.
    enum class ApplyOutcome { Applied, TimeOnly, Refused };

    LiveDetection(const ParameterValues& values, juce::RangedAudioParameter& detect);
    // Cancels and joins a running analysis.
    ~LiveDetection();

    static vt::AlignParams identityAlignment();

    Lock lock() const { return Lock(mutex); }

    // [message thread] One tick of the state machine; `options` are the analysis options
    // the parameters give now (the live analysis narrows and forces them static).
    void timerTick(const vt::AnalysisOptions& options);

    // [audio thread]
    void captureBlock(const float* const* main, int mainChannels, const float* const* side, int sideChannels,
                      int numSamples, bool playing) noexcept;
    bool takeParams(vt::RtParams& dst, int& version) noexcept { return handover.tryTake(dst, version); }

    // Preparing, with the lock held, once the aligner is prepared: the capture side (a
    // running capture is interrupted; `leadLength` samples of main input, the reported
    // latency, are kept between captures), then what the aligner can hold (an applied
    // alignment it cannot is withdrawn), its latency, and the hand-over.
    void prepareCaptureLocked(double rate, int targetChannels, int referenceChannels, std::int64_t leadLength);
    void alignerPreparedLocked(std::int64_t capacity, bool phaseReserved, std::int64_t latency);

    ApplyOutcome setActiveLocked(const vt::AlignParams& params, bool forced);
    // Back to no alignment; handed to the audio thread unless the caller hands over next.
    void clearActiveLocked(bool handOver = true);
    void pushActiveToAudio();

    // [message thread] The public operations' live branches.
    void setForceLowConfidence(bool force);
    void clearAlignment();
    bool isApplied() const;
    std::shared_ptr<const vt::OfflineVisual> visual() const;
    double capturedSeconds() const;
    CaptureState captureState() const;
    juce::String statusText() const;
    juce::String errorText() const;
    // While capturing: the side-chain has carried no signal for the last second of it.
    bool sideChainSilentNow() const;
    // The aligner was prepared, and is short of the current "Max Delay" or lacks the
    // look-ahead "Phase Align" needs: the host must restart it first.
    bool restartNeeded() const;

    // With the lock held (state save and restore).
    const std::optional<vt::AnalysisResult>& lastResultLocked() const { return lastResult; }
    void setLastResultLocked(std::optional<vt::AnalysisResult> result) { lastResult = std::move(result); }
    const vt::AlignParams& activeParamsLocked() const { return activeParams; }
    bool activeForcedLocked() const { return activeForced; }
    const juce::String& statusMessageLocked() const { return statusMessage; }
    void setStatusMessageLocked(juce::String message) { statusMessage = std::move(message); }

    double sampleRateValue() const;
    void setSampleRate(double rate);
    bool alignerPrepared() const { return prepared.load(); }
    std::int64_t alignerCapacity() const { return capacity.load(); }
    bool alignerPhaseReserved() const { return phaseReserved.load(); }

private:
    // Capture state machine; all with the lock held.
    void startCaptureLocked();
    void stopCaptureAndAnalyzeLocked(const vt::AnalysisOptions& base);
    void finishAnalysisLocked();
    void rebuildInsertVisualLocked();
    void joinWorker();
    void switchDetectOff();

    const ParameterValues& values;
    juce::RangedAudioParameter& detectParameter;

    mutable std::recursive_mutex mutex;  // the processor's liveMutex
    std::atomic<bool> prepared{false};
    std::atomic<std::int64_t> capacity{0};
    std::atomic<bool> phaseReserved{false};
    CaptureMemory capture;
    ParamsHandover handover;
    double sampleRate = 48000.0;
    CaptureState captureStateValue = CaptureState::Idle;
    std::optional<vt::AnalysisResult> lastResult;
    vt::AudioSet capturedSet;                      // the last analysed capture, kept for the waveform display
    std::vector<std::vector<float>> capturedLead;  // and the main input before it (a late pairing's start)
    std::int64_t latencySamples = 0;               // what we report: how late a host may deliver the side-chain
    std::shared_ptr<const vt::OfflineVisual> insertVisual;
    vt::AlignParams activeParams;
    bool activeForced = false;
    juce::String statusMessage;
    std::thread worker;
    std::atomic<bool> analysisDone{false};
    std::atomic<bool> cancelAnalysis{false};
    LiveAnalysis workerResult;
};

}  // namespace vtp
