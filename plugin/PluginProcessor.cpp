#include "PluginProcessor.h"

#include <algorithm>
#include <cmath>

#include "BusLayout.h"
#include "PluginTexts.h"
#include "SampleGuard.h"

VeltraneAlignProcessor::VeltraneAlignProcessor()
    : juce::AudioProcessor(vtp::makeBusesProperties<BusesProperties>()),
      parameters(*this, nullptr, juce::Identifier(vtp::kStateType), vtp::createParameterLayout()),
      values(parameters),
      detectParameter(parameters.getParameter(vtp::ParamId::detect)),
      activeParams(identityAlignment()) {
    startTimerHz(30);
}

VeltraneAlignProcessor::~VeltraneAlignProcessor() {
    // A host may release us from its own thread while the framework's message thread is
    // inside timerCallback; holding the message manager lock waits for that to finish.
    auto* mm = juce::MessageManager::getInstanceWithoutCreating();
    if (mm != nullptr && !mm->isThisTheMessageThread()) {
        const juce::MessageManagerLock mml;
        stopTimer();
    } else {
        stopTimer();
    }
    cancelAnalysis.store(true);
    joinWorker();
}

vt::AlignParams VeltraneAlignProcessor::identityAlignment() {
    vt::AlignParams p;
    p.bypass = true;  // delay 0, fractional 0, polarity +1, phase disabled
    return p;
}

const juce::String VeltraneAlignProcessor::getName() const { return "Veltrane Align"; }

bool VeltraneAlignProcessor::isBusesLayoutSupported(const BusesLayout& layouts) const {
    return vtp::isLayoutSupported(layouts);
}

double VeltraneAlignProcessor::selectedMaxDelayMs() const { return vtp::maxDelayMsForIndex(values.maxDelayIndex()); }

bool VeltraneAlignProcessor::selectedPhaseEnabled() const { return values.phaseAlignOn(); }

int VeltraneAlignProcessor::selectedProcessMode() const {
    return static_cast<int>(values.processModeIndex() == vtp::kProcessModeStaticIndex ? vt::ProcessMode::Static
                                                                                      : vt::ProcessMode::Dynamic);
}

std::int64_t VeltraneAlignProcessor::maxShiftFor(double rate) const {
    return std::llround(selectedMaxDelayMs() * rate / 1000.0) + vtp::kCapacityHeadroom;
}

std::shared_ptr<const vt::OfflineVisual> VeltraneAlignProcessor::visual() const { return nullptr; }

bool VeltraneAlignProcessor::isApplied() const {
    if (isOfflineHost()) return false;
    const LiveLock lock(liveMutex);
    return !activeParams.bypass;
}

double VeltraneAlignProcessor::capturedSeconds() const {
    const LiveLock lock(liveMutex);
    return static_cast<double>(capture.captured()) / sampleRate;
}

CaptureState VeltraneAlignProcessor::captureState() const {
    const LiveLock lock(liveMutex);
    return captureStateValue;
}

juce::String VeltraneAlignProcessor::statusText() const {
    const LiveLock lock(liveMutex);
    return statusMessage;
}

juce::String VeltraneAlignProcessor::errorText() const {
    const LiveLock lock(liveMutex);
    if (captureStateValue != CaptureState::Idle || visual() != nullptr) return {};
    return statusMessage;
}

vt::AnalysisOptions VeltraneAlignProcessor::analysisOptions() const {
    vt::AnalysisOptions options;
    options.alignMode = selectedPhaseEnabled() ? vt::AlignMode::Phase : vt::AlignMode::Time;
    options.processMode = static_cast<vt::ProcessMode>(selectedProcessMode());
    options.maxDelayMs = selectedMaxDelayMs();
    return options;
}

//==============================================================================
// Live audio path.

void VeltraneAlignProcessor::prepareToPlay(double rate, int /*maximumExpectedSamplesPerBlock*/) {
    const LiveLock lock(liveMutex);
    if (isOfflineHost()) {
        sampleRate = rate;
        setLatencySamples(0);
        return;
    }
    prepareLocked(rate, false);
}

void VeltraneAlignProcessor::prepareLocked(double rate, bool extraPhaseReserve) {
    if (captureStateValue == CaptureState::Capturing) {
        capture.stop();
        captureStateValue = CaptureState::Idle;
        statusMessage = vtp::utf8(vtp::text::captureInterrupted);
    }
    sampleRate = rate;

    const int targetChannels = std::max(getBusCount(true) > 0 ? getChannelCountOfBus(true, vtp::kMainBus) : 0, 1);
    const auto* side = getBusCount(true) > vtp::kSideChainBus ? getBus(true, vtp::kSideChainBus) : nullptr;
    const int referenceChannels = side != nullptr && side->isEnabled() ? std::max(side->getNumberOfChannels(), 1) : 1;
    capture.prepare(targetChannels, referenceChannels, vtp::CaptureMemory::lengthFor(rate));

    const bool reserve = selectedPhaseEnabled() || vt::hasChain(activeParams.phase) || extraPhaseReserve;
    aligner.prepare(rate, targetChannels, maxShiftFor(rate), reserve);
    alignerCapacity.store(aligner.maxShift());
    alignerPhaseReserved.store(aligner.phaseLookahead() > 0);
    alignerPrepared.store(true);
    setLatencySamples(static_cast<int>(aligner.latency()));

    if (!activeParams.bypass &&
        !vt::RealtimeAligner::canAccept(vt::RtParams::from(activeParams, rate), aligner.maxShift(),
                                        aligner.phaseLookahead() > 0)) {
        activeParams = identityAlignment();
        activeForced = false;
        statusMessage = vtp::utf8(vtp::text::appliedExceedsMaxDelay);
    }

    // The audio thread is not running: take the hand-over at once.
    pushActiveToAudio();
    handover.tryTake(audioParams, audioParamsVersion);
    aligner.setParams(values.compareOn() ? vt::RtParams::identity() : audioParams);
    aligner.reset();
}

void VeltraneAlignProcessor::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& /*midi*/) {
    const juce::ScopedNoDenormals noDenormals;
    if (isOfflineHost() || isSuspended()) return;

    const int numSamples = buffer.getNumSamples();
    const int bufferChannels = buffer.getNumChannels();
    float* const* channels = buffer.getArrayOfWritePointers();
    vtp::zeroNonFiniteAndSubnormal(channels, bufferChannels, numSamples);

    // Bus views clamped to what the host actually passed.
    const int mainChannels = std::clamp(getChannelCountOfBus(true, vtp::kMainBus), 0, bufferChannels);
    int sideChannels = 0;
    float* const* side = nullptr;
    if (getBusCount(true) > vtp::kSideChainBus && getBus(true, vtp::kSideChainBus)->isEnabled()) {
        const int offset = getChannelIndexInProcessBlockBuffer(true, vtp::kSideChainBus, 0);
        sideChannels = std::clamp(getChannelCountOfBus(true, vtp::kSideChainBus), 0, std::max(bufferChannels - offset, 0));
        if (sideChannels > 0) side = channels + offset;
    }

    if (capture.isCapturing()) {
        bool transportStopped = false;
        if (auto* playHead = getPlayHead()) {
            if (const auto position = playHead->getPosition()) transportStopped = !position->getIsPlaying();
        }
        if (!transportStopped) capture.write(channels, mainChannels, side, sideChannels, numSamples);
    }

    handover.tryTake(audioParams, audioParamsVersion);
    const vt::RtParams& wanted = values.compareOn() ? vt::RtParams::identity() : audioParams;
    if (wanted != aligner.nextParams() && !aligner.setParams(wanted)) aligner.setParams(vt::RtParams::identity());

    aligner.process(channels, mainChannels, numSamples);
}

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter() { return new VeltraneAlignProcessor(); }
