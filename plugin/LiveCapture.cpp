// The live detection cycle on the message side: "detect" on starts a capture, "detect"
// off (or full memory) checks it and hands a copy to the analysis worker, and the
// finished result is applied, withheld as low-confidence or reported as failed.
#include <algorithm>
#include <atomic>

#include "PluginProcessor.h"
#include "PluginTexts.h"
#include "analysis/analyze.h"

namespace {

// Reference RMS below this is no signal at all (about -80 dBFS).
constexpr double kSilentReferenceRms = 1e-4;
// The narrowest search range a capped live analysis still gets.
constexpr double kMinSearchMs = 5.0;

// Live visuals are numbered across every instance in the process.
std::atomic<std::uint64_t> liveVisualCount{0};

}  // namespace

// One tick of the live cycle. It first collects a finished analysis and then acts on the state, so
// a tick that ends an analysis with "detect" on can start the next capture at once.
void VeltraneAlignProcessor::timerCallback() {
    if (isOfflineHost()) return;
    bool detectOff = false;
    {
        const LiveLock lock(liveMutex);
        // The acquire pairs with the worker's release store, so workerResult is completely written
        // once the flag reads true.
        if (analysisDone.load(std::memory_order_acquire)) finishAnalysisLocked();

        const bool detectOn = detectParameter->getValue() > 0.5f;
        switch (captureStateValue) {
            case CaptureState::Idle:
                if (detectOn) startCaptureLocked();
                break;
            case CaptureState::Capturing:
                if (capture.isFull()) {
                    // "detect" may still be on here. Left on, it would start another capture as
                    // soon as the state is Idle again.
                    detectOff = true;
                    stopCaptureAndAnalyzeLocked();
                } else if (!detectOn) {
                    stopCaptureAndAnalyzeLocked();
                }
                break;
            case CaptureState::Analyzing:
                if (detectOn) detectOff = true;  // no new capture while an analysis runs
                break;
        }
    }
    // Told to the host outside the lock: a host may answer on another thread that
    // itself waits for us.
    if (detectOff) switchDetectOff();
}

// The gesture calls bracket the change so that the host sees one complete edit of the parameter.
void VeltraneAlignProcessor::switchDetectOff() {
    detectParameter->beginChangeGesture();
    detectParameter->setValueNotifyingHost(0.0f);
    detectParameter->endChangeGesture();
}

void VeltraneAlignProcessor::startCaptureLocked() {
    if (!capture.hasMemory()) {
        // "detect" stays on, so the capture starts once the host prepares us.
        statusMessage = vtp::utf8(vtp::text::notReady);
        // The state stays Idle, which is what makes the next tick try again.
        return;
    }
    capture.start();
    captureStateValue = CaptureState::Capturing;
    statusMessage = vtp::utf8(vtp::text::capturing);
}

// Ends the capture and either returns to Idle with a reason or starts the worker. Both checks come
// before the copy, so a rejected capture leaves capturedSet and the last result as they were.
void VeltraneAlignProcessor::stopCaptureAndAnalyzeLocked() {
    capture.stop();
    const std::int64_t n = capture.captured();
    const double sr = sampleRate;
    // Less than one second is refused: at 48000 Hz that is any count below 48000 samples.
    if (n < static_cast<std::int64_t>(sr)) {
        captureStateValue = CaptureState::Idle;
        statusMessage = vtp::utf8(vtp::text::captureTooShort);
        return;
    }
    if (capture.referenceRms(n) < kSilentReferenceRms) {
        captureStateValue = CaptureState::Idle;
        statusMessage = vtp::utf8(vtp::text::sideChainSilent);
        return;
    }
    vt::AudioSet set = capture.makeSet(n, sr);
    // Two copies are needed: this one stays for the waveforms, the other is moved into the worker.
    capturedSet = set;

    vt::AnalysisOptions options = analysisOptions();
    options.referenceId = vtp::text::referenceTrackId;
    options.targetIds = {vtp::text::targetTrackId};
    options.processMode = vt::ProcessMode::Static;  // the live aligner applies one fixed alignment
    if (alignerPrepared.load()) {
        // Never search further than the prepared aligner can apply.
        const std::int64_t capacity = alignerCapacity.load();
        // The headroom is taken off first. If 2400 samples remain at 48000 Hz, the limit is 50 ms:
        // a request for 100 ms is cut to 50, while 50.4 is within the tolerance and stays. With
        // nothing left the limit is kMinSearchMs.
        const std::int64_t usable = capacity > vtp::kCapacityHeadroom ? capacity - vtp::kCapacityHeadroom : 0;
        const double limitMs = std::max(static_cast<double>(usable) * 1000.0 / std::max(sr, 1.0), kMinSearchMs);
        if (options.maxDelayMs > limitMs + 0.5) options.maxDelayMs = limitMs;
    }

    // Assigning to a std::thread that is still joinable terminates the program, so the old one is
    // joined first. The flags are reset after that, when no earlier worker can set them any more.
    joinWorker();
    cancelAnalysis.store(false);
    analysisDone.store(false);
    captureStateValue = CaptureState::Analyzing;
    statusMessage = vtp::utf8(vtp::text::analyzingPrefix) + juce::String(static_cast<double>(n) / sr, 1) +
                    vtp::utf8(vtp::text::analyzingSuffix);

    // The worker owns its set and options and shares just the cancel flag, workerResult and the
    // done flag. The done flag must be stored last, because the timer reads workerResult as soon
    // as it sees it.
    worker = std::thread([this, set = std::move(set), options = std::move(options)] {
        vt::AnalysisResult result = vt::Analyze(set, options, &cancelAnalysis);
        workerResult = std::move(result);
        analysisDone.store(true, std::memory_order_release);
    });
}

void VeltraneAlignProcessor::joinWorker() {
    if (worker.joinable()) worker.join();
}

// Takes over the worker's result and decides what plays. The join is short, since the done flag is
// the last thing the worker sets.
void VeltraneAlignProcessor::finishAnalysisLocked() {
    joinWorker();
    analysisDone.store(false);
    captureStateValue = CaptureState::Idle;
    vt::AnalysisResult result = std::move(workerResult);
    workerResult = vt::AnalysisResult{};

    // A cancelled run leaves the previous result and the alignment in effect untouched.
    if (result.status == vt::ResultStatus::Cancelled) return;
    if (result.tracks.empty()) {
        // A whole-analysis failure (or, defensively, any result without a target).
        statusMessage = vtp::utf8(vtp::text::analysisFailedPrefix) + vtp::utf8(result.error.c_str());
        lastResult = std::move(result);
        return;
    }
    lastResult = std::move(result);
    const vt::TrackResult& track = lastResult->tracks.front();
    switch (track.status) {
        // A failed track changes the message but not the alignment in effect, unlike low
        // confidence below, which withdraws it.
        case vt::ResultStatus::Failed:
        case vt::ResultStatus::Cancelled:
            statusMessage = vtp::utf8(vtp::text::analysisFailedPrefix) +
                            (track.warnings.empty() ? vtp::utf8(vtp::text::unknownReason)
                                                    : vtp::utf8(track.warnings.front().c_str()));
            break;
        case vt::ResultStatus::Ready:
            // For the other outcomes setActiveLocked has already written its own message, which
            // must not be overwritten.
            if (setActiveLocked(track.params, false) == ApplyOutcome::Applied) statusMessage = vtp::utf8(vtp::text::applied);
            break;
        case vt::ResultStatus::LowConfidence:
            clearActiveLocked();
            statusMessage = vtp::utf8(vtp::text::lowConfidence);
            break;
    }
    rebuildInsertVisualLocked();
}

// Builds a new visual from the kept capture, the last result and the alignment in effect. It has
// to run after any change to these, or the display shows the old state. Reference and target are
// both needed, hence at least two tracks.
void VeltraneAlignProcessor::rebuildInsertVisualLocked() {
    if (!lastResult || capturedSet.tracks.size() < 2) {
        insertVisual = nullptr;
        return;
    }
    std::shared_ptr<vt::OfflineVisual> v = vt::makeVisual(capturedSet, *lastResult, activeForced);
    if (activeParams.bypass && !v->targets.empty()) {
        // Nothing plays aligned: show the target as it plays.
        vt::TargetVisual& t = v->targets.front();
        t.applied = false;
        t.forced = false;
        t.aligned = t.raw;
        t.sumAfter = t.sumBefore;
    }
    // fetch_add returns the old count, so the first live visual gets kLiveIdBase + 1, and no two
    // instances share a number.
    v->id = vt::OfflineVisual::kLiveIdBase + liveVisualCount.fetch_add(1) + 1;
    insertVisual = std::move(v);
}

// Checks whether the aligner can hold the parameters, and only then stores and publishes them. A
// refusal leaves the earlier alignment playing.
VeltraneAlignProcessor::ApplyOutcome VeltraneAlignProcessor::setActiveLocked(const vt::AlignParams& params,
                                                                             bool forced) {
    const vt::RtParams rt = vt::RtParams::from(params, sampleRate);
    const bool prepared = alignerPrepared.load();
    // Before preparation there is no real capacity, so the limits that the current settings would
    // give are used.
    const std::int64_t capacity = prepared ? alignerCapacity.load() : maxShiftFor(sampleRate);
    const bool reserved = prepared ? alignerPhaseReserved.load() : (selectedPhaseEnabled() || rt.phaseEnabled);

    vt::AlignParams applied = params;
    ApplyOutcome outcome = ApplyOutcome::Applied;
    if (!params.bypass) {
        // The running aligner has no room for phase correction. Dropping that part still lets the
        // delay and polarity take effect.
        const bool timeOnly = prepared && rt.phaseEnabled && !reserved;
        if (timeOnly) applied.phase = vt::PhaseParams{};
        if (!vt::RealtimeAligner::canAccept(timeOnly ? vt::RtParams::from(applied, sampleRate) : rt, capacity,
                                            reserved)) {
            statusMessage = vtp::utf8(vtp::text::beyondCapacity);
            return ApplyOutcome::Refused;
        }
        if (timeOnly) {
            statusMessage = vtp::utf8(vtp::text::appliedTimeOnly);
            outcome = ApplyOutcome::TimeOnly;
        }
    }
    activeParams = applied;
    // Bypassed parameters align nothing, so they never count as forced.
    activeForced = forced && !applied.bypass;
    pushActiveToAudio();
    return outcome;
}

void VeltraneAlignProcessor::clearActiveLocked() {
    activeParams = identityAlignment();
    activeForced = false;
    pushActiveToAudio();
}

void VeltraneAlignProcessor::pushActiveToAudio() { handover.publish(vt::RtParams::from(activeParams, sampleRate)); }

// Offline, the request goes to the session. Live, it applies the withheld low-confidence result,
// or withdraws it if it had been forced.
void VeltraneAlignProcessor::setForceLowConfidence(bool force) {
    if (isOfflineHost()) {
        offline.setForce(force);
        return;
    }
    const LiveLock lock(liveMutex);
    if (!lastResult || lastResult->tracks.empty()) return;
    const vt::TrackResult& track = lastResult->tracks.front();
    if (force && track.status == vt::ResultStatus::LowConfidence && !track.outOfRange && !track.params.bypass) {
        if (setActiveLocked(track.params, true) == ApplyOutcome::Applied) statusMessage = vtp::utf8(vtp::text::forced);
    } else if (!force && activeForced) {
        // Only a forced alignment is withdrawn here, so switching force off leaves a regular one
        // in effect.
        clearActiveLocked();
        statusMessage = vtp::utf8(vtp::text::unforced);
    }
    rebuildInsertVisualLocked();
}

// Live, the last result is kept, so a low-confidence one can still be forced afterwards.
void VeltraneAlignProcessor::clearAlignment() {
    if (isOfflineHost()) {
        offline.setForce(false);
        return;
    }
    const LiveLock lock(liveMutex);
    clearActiveLocked();
    statusMessage = vtp::utf8(vtp::text::cleared);
    rebuildInsertVisualLocked();
}
