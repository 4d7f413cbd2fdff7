// The live detection cycle on the message side: "detect" on starts a capture, "detect"
// off (or full memory) checks it and hands a copy to the analysis worker, and the
// finished result is applied, withheld as low-confidence or reported as failed.
#include "LiveDetection.h"

#include <algorithm>
#include <atomic>

#include "DiagnosticSummary.h"
#include "PluginTexts.h"
#include "analysis/analyze.h"

namespace vtp {

namespace {

// Reference RMS below this is no signal at all (about -80 dBFS).
constexpr double kSilentReferenceRms = 1e-4;
// While capturing, a side-chain without signal for this long is reported at once.
constexpr double kSilentSideChainSeconds = 1.0;
// The narrowest search range a capped live analysis still gets.
constexpr double kMinSearchMs = 5.0;

// Live visuals are numbered across every instance in the process.
std::atomic<std::uint64_t> liveVisualCount{0};

}  // namespace

LiveDetection::LiveDetection(const ParameterValues& parameterValues, juce::RangedAudioParameter& detect)
    : values(parameterValues), detectParameter(detect), activeParams(identityAlignment()) {}

// The worker writes to members of this object, so it must have ended before they are destroyed.
// Setting the cancel flag first keeps the join from waiting for a full analysis.
LiveDetection::~LiveDetection() {
    cancelAnalysis.store(true);
    joinWorker();
}

// Bypass is what marks "no alignment" throughout this class: isApplied, the visual and the
// preparation check all test it.
vt::AlignParams LiveDetection::identityAlignment() {
    vt::AlignParams p;
    p.bypass = true;  // delay 0, fractional 0, polarity +1, phase disabled
    return p;
}

// Collects a finished analysis before looking at the state, so that the same tick can already
// start the next capture if "detect" is on.
void LiveDetection::timerTick(const vt::AnalysisOptions& options) {
    bool detectOff = false;
    {
        const Lock lock(mutex);
        // Pairs with the release store at the end of the worker: once the flag reads true,
        // workerResult is complete.
        if (analysisDone.load(std::memory_order_acquire)) finishAnalysisLocked();

        const bool detectOn = detectParameter.getValue() > 0.5f;
        switch (captureStateValue) {
            case CaptureState::Idle:
                if (detectOn) startCaptureLocked();
                break;
            case CaptureState::Capturing:
                if (capture.isFull()) {
                    // Memory ran out while "detect" was perhaps still on. It has to go off, or the
                    // next Idle tick would begin a new capture.
                    detectOff = true;
                    stopCaptureAndAnalyzeLocked(options);
                } else if (!detectOn) {
                    stopCaptureAndAnalyzeLocked(options);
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

// Called without the lock, since setValueNotifyingHost can run host code before it returns.
void LiveDetection::switchDetectOff() {
    detectParameter.beginChangeGesture();
    detectParameter.setValueNotifyingHost(0.0f);
    detectParameter.endChangeGesture();
}

void LiveDetection::startCaptureLocked() {
    if (!capture.hasMemory()) {
        // "detect" stays on, so the capture starts once the host prepares us.
        statusMessage = vtp::utf8(vtp::text::notReady);
        return;
    }
    capture.start();
    captureStateValue = CaptureState::Capturing;
    statusMessage = vtp::utf8(vtp::text::capturing);
}

// Ends the capture, rejects it with a message or hands it to the worker. Every way out calls
// releaseLead after the stop, and on the accepted path that comes after the passage has taken its
// lead.
void LiveDetection::stopCaptureAndAnalyzeLocked(const vt::AnalysisOptions& base) {
    capture.stop();
    const std::int64_t n = capture.captured();
    const double sr = sampleRate;
    // The shortest usable capture is one second, so 44099 samples at 44100 Hz are refused and
    // 44100 pass.
    if (n < static_cast<std::int64_t>(sr)) {
        capture.releaseLead();
        captureStateValue = CaptureState::Idle;
        statusMessage = vtp::utf8(vtp::text::captureTooShort);
        return;
    }
    if (capture.referenceRms(n) < kSilentReferenceRms) {
        capture.releaseLead();
        captureStateValue = CaptureState::Idle;
        statusMessage = vtp::utf8(vtp::text::sideChainSilent);
        return;
    }
    // A host may deliver the side-chain late by the latency we report: the worker tries
    // that pairing too, with the main input that played just before the capture.
    vtp::CapturedPassage passage{capture.makeSet(n, sr), capture.lead(), latencySamples};
    capture.releaseLead();
    // Set and lead are copied for the display before the passage is moved away below.
    capturedSet = passage.set;
    capturedLead = passage.lead;

    vt::AnalysisOptions options = base;
    options.referenceId = vtp::text::referenceTrackId;
    options.targetIds = {vtp::text::targetTrackId};
    options.processMode = vt::ProcessMode::Static;  // the live aligner applies one fixed alignment
    // Without a prepared aligner there is no capacity to respect, and the requested range stands.
    if (prepared.load()) {
        // Never search further than the prepared aligner can apply.
        const std::int64_t shift = capacity.load();
        // 4800 usable samples at 48000 Hz allow 100 ms, so a request for 200 becomes 100. One for
        // 100.3 is left alone, as it is within half a millisecond. A capacity no larger than the
        // headroom falls back to kMinSearchMs.
        const std::int64_t usable = shift > kCapacityHeadroom ? shift - kCapacityHeadroom : 0;
        const double limitMs = std::max(static_cast<double>(usable) * 1000.0 / std::max(sr, 1.0), kMinSearchMs);
        if (options.maxDelayMs > limitMs + 0.5) options.maxDelayMs = limitMs;
    }

    // The order matters: a joinable std::thread must not be assigned to, and resetting the flags
    // before the join could let the old worker set the done flag again.
    joinWorker();
    cancelAnalysis.store(false);
    analysisDone.store(false);
    captureStateValue = CaptureState::Analyzing;
    statusMessage = vtp::utf8(vtp::text::analyzingPrefix) + juce::String(static_cast<double>(n) / sr, 1) +
                    vtp::utf8(vtp::text::analyzingSuffix);

    // The lambda is mutable because the passage is moved on out of its capture. The done flag is
    // stored last, as it tells the timer that workerResult may be taken.
    worker = std::thread([this, passage = std::move(passage), options = std::move(options)]() mutable {
        vtp::LiveAnalysis result = vtp::analyzePassage(std::move(passage), options, &cancelAnalysis);
        workerResult = std::move(result);
        analysisDone.store(true, std::memory_order_release);
    });
}

void LiveDetection::joinWorker() {
    if (worker.joinable()) worker.join();
}

// Runs on the tick that saw the done flag. It makes the state Idle again whatever the outcome,
// then stores the result and chooses what plays and what is reported.
void LiveDetection::finishAnalysisLocked() {
    joinWorker();
    analysisDone.store(false);
    captureStateValue = CaptureState::Idle;
    vtp::LiveAnalysis live = std::move(workerResult);
    workerResult = vtp::LiveAnalysis{};
    vt::AnalysisResult& result = live.result;

    // Nothing is replaced after a cancelled run: the earlier result, alignment and visual stay.
    if (result.status == vt::ResultStatus::Cancelled) return;
    if (result.tracks.empty()) {
        // A whole-analysis failure (or, defensively, any result without a target).
        statusMessage = vtp::utf8(vtp::text::analysisFailedPrefix) + vtp::utf8(result.error.c_str());
        lastResult = std::move(result);
        return;
    }
    // This moves just the result out of live. sideChainLateBy is a separate member and is still
    // read below.
    lastResult = std::move(result);
    // The waveforms show the pairing the result was measured on.
    if (live.sideChainLateBy > 0) vtp::toLatePairing(capturedSet, capturedLead, live.sideChainLateBy, 1);
    // The lead has served its purpose once the pairing is settled.
    capturedLead.clear();
    const vt::TrackResult& track = lastResult->tracks.front();
    switch (track.status) {
        case vt::ResultStatus::Failed:
        case vt::ResultStatus::Cancelled:
            statusMessage = vtp::utf8(vtp::text::analysisFailedPrefix) +
                            (track.warnings.empty() ? vtp::utf8(vtp::text::unknownReason)
                                                    : vtp::utf8(track.warnings.front().c_str()));
            break;
        case vt::ResultStatus::Ready: {
            // setActiveLocked writes the message for TimeOnly and Refused, so only Applied sets
            // one here. The note on a late side-chain is appended to either success message, but
            // not to a refusal, where nothing new took effect.
            const ApplyOutcome outcome = setActiveLocked(track.params, false);
            if (outcome == ApplyOutcome::Applied) statusMessage = vtp::utf8(vtp::text::applied);
            // The correction for a late side-chain is news the user should read with it.
            if (outcome != ApplyOutcome::Refused && live.sideChainLateBy > 0 && !track.warnings.empty())
                statusMessage += vtp::utf8(vtp::text::statusNoteSeparator) + vtp::utf8(track.warnings.back().c_str());
            break;
        }
        case vt::ResultStatus::LowConfidence:
            // An alignment from an earlier capture is withdrawn too, so nothing is aligned until
            // the user forces this result.
            clearActiveLocked();
            statusMessage = vtp::utf8(vtp::text::lowConfidence);
            break;
    }
    rebuildInsertVisualLocked();
}

// Derives the visual from capturedSet, lastResult and the active parameters, so it is called after
// these have changed. The old visual is replaced, not edited, and a reader that still holds its
// pointer keeps a valid object.
void LiveDetection::rebuildInsertVisualLocked() {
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
    // The counter is shared by all instances and fetch_add returns the value before the increment,
    // so numbering starts one above the base.
    v->id = vt::OfflineVisual::kLiveIdBase + liveVisualCount.fetch_add(1) + 1;
    insertVisual = std::move(v);
}

// Tests the parameters against the aligner before anything is stored, so a refusal keeps the
// previous alignment. On success the active parameters may differ from those passed in, because
// the phase part can be dropped.
LiveDetection::ApplyOutcome LiveDetection::setActiveLocked(const vt::AlignParams& params, bool forced) {
    const vt::RtParams rt = vt::RtParams::from(params, sampleRate);
    const bool isPrepared = prepared.load();
    // An unprepared aligner has no capacity yet, so the parameters are judged by what the current
    // settings would call for.
    const std::int64_t limit = isPrepared ? capacity.load() : values.maxShiftFor(sampleRate);
    const bool reserved = isPrepared ? phaseReserved.load() : (values.phaseAlignOn() || rt.phaseEnabled);

    vt::AlignParams applied = params;
    ApplyOutcome outcome = ApplyOutcome::Applied;
    if (!params.bypass) {
        // Phase correction needs a reservation made at preparation. Without one, the phase part is
        // cleared and the check below runs on the reduced parameters.
        const bool timeOnly = isPrepared && rt.phaseEnabled && !reserved;
        if (timeOnly) applied.phase = vt::PhaseParams{};
        if (!vt::RealtimeAligner::canAccept(timeOnly ? vt::RtParams::from(applied, sampleRate) : rt, limit, reserved)) {
            statusMessage = vtp::utf8(vtp::text::beyondCapacity);
            return ApplyOutcome::Refused;
        }
        if (timeOnly) {
            statusMessage = vtp::utf8(vtp::text::appliedTimeOnly);
            outcome = ApplyOutcome::TimeOnly;
        }
    }
    activeParams = applied;
    activeForced = forced && !applied.bypass;
    pushActiveToAudio();
    return outcome;
}

// Pass false when a hand-over follows anyway, so that the audio thread isn't given an intermediate
// state.
void LiveDetection::clearActiveLocked(bool handOver) {
    activeParams = identityAlignment();
    activeForced = false;
    if (handOver) pushActiveToAudio();
}

// Converts with the current sampleRate, so a new rate must be stored before this is called.
void LiveDetection::pushActiveToAudio() { handover.publish(vt::RtParams::from(activeParams, sampleRate)); }

void LiveDetection::setForceLowConfidence(bool force) {
    const Lock lock(mutex);
    if (!lastResult || lastResult->tracks.empty()) return;
    const vt::TrackResult& track = lastResult->tracks.front();
    // The same conditions as canForce in the diagnostic summary. Change both together, or the
    // button offers what is ignored here.
    if (force && track.status == vt::ResultStatus::LowConfidence && !track.outOfRange && !track.params.bypass) {
        if (setActiveLocked(track.params, true) == ApplyOutcome::Applied) statusMessage = vtp::utf8(vtp::text::forced);
    } else if (!force && activeForced) {
        clearActiveLocked();
        statusMessage = vtp::utf8(vtp::text::unforced);
    }
    rebuildInsertVisualLocked();
}

// lastResult survives, so a low-confidence result can be forced again later.
void LiveDetection::clearAlignment() {
    const Lock lock(mutex);
    clearActiveLocked();
    statusMessage = vtp::utf8(vtp::text::cleared);
    rebuildInsertVisualLocked();
}

//==============================================================================
// Audio thread, preparation and what the editor reads.

void LiveDetection::captureBlock(const float* const* main, int mainChannels, const float* const* side, int sideChannels,
                                 int numSamples, bool playing) noexcept {
    // Blocks are passed on in every capture state, because the main input from before a capture is
    // needed as its lead.
    capture.write(main, mainChannels, side, sideChannels, numSamples, playing);
}

// Must come before alignerPreparedLocked, which converts parameters with the rate set here. A
// running analysis is left alone, since the worker owns its passage.
void LiveDetection::prepareCaptureLocked(double rate, int targetChannels, int referenceChannels,
                                         std::int64_t leadLength) {
    if (captureStateValue == CaptureState::Capturing) {
        capture.stop();
        // If "detect" is still on, a later tick starts a fresh capture in the new memory.
        captureStateValue = CaptureState::Idle;
        statusMessage = vtp::utf8(vtp::text::captureInterrupted);
    }
    sampleRate = rate;
    capture.prepare(targetChannels, referenceChannels, CaptureMemory::lengthFor(rate), leadLength);
}

// Records what the new aligner can hold and rechecks the alignment in effect against it. For
// example, a shift of 4000 samples cannot stay if the new capacity is 2400.
void LiveDetection::alignerPreparedLocked(std::int64_t maxShift, bool reserved, std::int64_t latency) {
    latencySamples = latency;
    capacity.store(maxShift);
    phaseReserved.store(reserved);
    // Set after the two limits, so a reader that sees the first preparation also sees its values.
    prepared.store(true);
    if (!activeParams.bypass &&
        !vt::RealtimeAligner::canAccept(vt::RtParams::from(activeParams, sampleRate), maxShift, reserved)) {
        activeParams = identityAlignment();
        activeForced = false;
        statusMessage = vtp::utf8(vtp::text::appliedExceedsMaxDelay);
    }
    // Published even if nothing was withdrawn, because the sample rate may have changed since the
    // last hand-over.
    pushActiveToAudio();
}

bool LiveDetection::isApplied() const {
    const Lock lock(mutex);
    return !activeParams.bypass;
}

std::shared_ptr<const vt::OfflineVisual> LiveDetection::visual() const {
    const Lock lock(mutex);
    return insertVisual;
}

double LiveDetection::capturedSeconds() const {
    const Lock lock(mutex);
    return static_cast<double>(capture.captured()) / sampleRate;
}

CaptureState LiveDetection::captureState() const {
    const Lock lock(mutex);
    return captureStateValue;
}

juce::String LiveDetection::statusText() const {
    const Lock lock(mutex);
    return statusMessage;
}

// With a visual to show, the text is empty in every state. Without one, Idle gives the status
// message and Capturing gives just the notice of a silent side-chain. The nested call locks again,
// which the recursive mutex allows.
juce::String LiveDetection::errorText() const {
    const Lock lock(mutex);
    if (captureStateValue == CaptureState::Capturing && insertVisual == nullptr && sideChainSilentNow())
        return vtp::utf8(vtp::text::sideChainSilentNow);
    if (captureStateValue != CaptureState::Idle || insertVisual != nullptr) return {};
    return statusMessage;
}

// At 48000 Hz this turns true from 48000 samples without signal on, and false again once the
// side-chain carries some.
bool LiveDetection::sideChainSilentNow() const {
    const Lock lock(mutex);
    return captureStateValue == CaptureState::Capturing &&
           static_cast<double>(capture.samplesSinceReferenceSignal()) >= kSilentSideChainSeconds * sampleRate;
}

// The wanted capacity is worked out from the parameters on each call, so a raised "Max Delay"
// shows without a new preparation.
bool LiveDetection::restartNeeded() const {
    const Lock lock(mutex);
    return vtp::restartNeeded(prepared.load(), capacity.load(), values.maxShiftFor(sampleRate), values.phaseAlignOn(),
                              phaseReserved.load());
}

double LiveDetection::sampleRateValue() const {
    const Lock lock(mutex);
    return sampleRate;
}

// Stores the rate without publishing: parameters already handed over keep the old conversion until
// the next pushActiveToAudio.
void LiveDetection::setSampleRate(double rate) {
    const Lock lock(mutex);
    sampleRate = rate;
}

}  // namespace vtp
