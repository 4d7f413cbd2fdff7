#include "PluginProcessor.h"

#include <algorithm>
#include <cmath>

#include "BusLayout.h"
#include "PluginEditor.h"
#include "PluginTexts.h"
#include "SampleGuard.h"
#include "support/update_checker.h"

// Members are built in the order the class declares them: the tree must precede values and
// detectParameter, and those two must precede live, which is given both.
VeltraneAlignProcessor::VeltraneAlignProcessor()
    : juce::AudioProcessor(vtp::makeBusesProperties<BusesProperties>()),
      parameters(*this, nullptr, juce::Identifier(vtp::kStateType), vtp::createParameterLayout()),
      values(parameters),
      detectParameter(parameters.getParameter(vtp::ParamId::detect)),
      live(values, *detectParameter) {
    // Before any editor creates the shared checker, which reads the version once.
    vtl::UpdateChecker::setSharedCurrentVersion(JucePlugin_VersionString);
    // Started last, so the first tick, about 33 ms later, finds the processor fully built.
    startTimerHz(30);
}

VeltraneAlignProcessor::~VeltraneAlignProcessor() {
    // A host may release us from its own thread while the framework's message thread is
    // inside timerCallback; holding the message manager lock waits for that to finish.
    auto* mm = juce::MessageManager::getInstanceWithoutCreating();
    // On the message thread no callback can be running at the same time, so the timer is stopped
    // without the lock.
    if (mm != nullptr && !mm->isThisTheMessageThread()) {
        const juce::MessageManagerLock mml;
        stopTimer();
    } else {
        stopTimer();
    }
    // The live detection cancels and joins its worker as it goes.
}

const juce::String VeltraneAlignProcessor::getName() const { return "Veltrane Align"; }

bool VeltraneAlignProcessor::isBusesLayoutSupported(const BusesLayout& layouts) const {
    return vtp::isLayoutSupported(layouts);
}

double VeltraneAlignProcessor::selectedMaxDelayMs() const { return values.maxDelayMs(); }

bool VeltraneAlignProcessor::selectedPhaseEnabled() const { return values.phaseAlignOn(); }

vt::ProcessMode VeltraneAlignProcessor::selectedProcessMode() const {
    // Any index other than static reads as dynamic.
    return values.processModeIndex() == vtp::kProcessModeStaticIndex ? vt::ProcessMode::Static
                                                                     : vt::ProcessMode::Dynamic;
}

std::int64_t VeltraneAlignProcessor::maxShiftFor(double rate) const { return values.maxShiftFor(rate); }

double VeltraneAlignProcessor::capturedSeconds() const { return live.capturedSeconds(); }

CaptureState VeltraneAlignProcessor::captureState() const { return live.captureState(); }

vt::AnalysisOptions VeltraneAlignProcessor::analysisOptions() const {
    vt::AnalysisOptions options;
    options.alignMode = selectedPhaseEnabled() ? vt::AlignMode::Phase : vt::AlignMode::Time;
    options.processMode = selectedProcessMode();
    options.maxDelayMs = selectedMaxDelayMs();
    return options;
}

void VeltraneAlignProcessor::timerCallback() {
    if (!isOfflineHost()) live.timerTick(analysisOptions());
}

void VeltraneAlignProcessor::setForceLowConfidence(bool force) {
    if (isOfflineHost()) offline.setForce(force);
    else live.setForceLowConfidence(force);
}

void VeltraneAlignProcessor::clearAlignment() {
    // Offline, clearing does no more than withdraw the force.
    if (isOfflineHost()) offline.setForce(false);
    else live.clearAlignment();
}

//==============================================================================
// Live audio path.

void VeltraneAlignProcessor::prepareToPlay(double rate, int /*maximumExpectedSamplesPerBlock*/) {
    const auto lock = live.lock();
    if (isOfflineHost()) {
        live.setSampleRate(rate);
        setLatencySamples(0);
        return;
    }
    // The Standalone switches off every bus but the main one; it asks the device for four
    // inputs so that inputs 3-4 can carry the reference, which needs the side-chain back.
    if (wrapperType == wrapperType_Standalone && getBusCount(true) > vtp::kSideChainBus &&
        !getBus(true, vtp::kSideChainBus)->isEnabled())
        getBus(true, vtp::kSideChainBus)->enable(true);
    prepareLocked(rate, false);
}

void VeltraneAlignProcessor::prepareLocked(double rate, bool extraPhaseReserve) {
    const int targetChannels = std::max(getBusCount(true) > 0 ? getChannelCountOfBus(true, vtp::kMainBus) : 0, 1);
    const auto* side = getBusCount(true) > vtp::kSideChainBus ? getBus(true, vtp::kSideChainBus) : nullptr;
    // A missing or disabled side-chain still counts as one reference channel, so the capture is
    // never prepared with zero.
    const int referenceChannels = side != nullptr && side->isEnabled() ? std::max(side->getNumberOfChannels(), 1) : 1;

    // The active alignment counts too: with "Phase Align" switched off after a phase alignment was
    // applied, its chain still needs the look-ahead.
    const bool reserve = selectedPhaseEnabled() || vt::hasChain(live.activeParamsLocked().phase) || extraPhaseReserve;
    // At 48000 Hz and 50 ms the capacity is 2400 + 32 = 2432 samples. The aligner is prepared
    // first because the capture, the detection and the reported latency all use the figures it
    // settles on.
    aligner.prepare(rate, targetChannels, maxShiftFor(rate), reserve);
    // The lead covers a side-chain that arrives late by the latency we report.
    live.prepareCaptureLocked(rate, targetChannels, referenceChannels, aligner.latency());
    live.alignerPreparedLocked(aligner.maxShift(), aligner.phaseLookahead() > 0, aligner.latency());
    setLatencySamples(static_cast<int>(aligner.latency()));

    // The audio thread is not running: take the hand-over at once.
    live.takeParams(audioParams, audioParamsVersion);
    // Compare swaps only what the aligner is given; audioParams keeps the alignment, ready for
    // when compare goes off.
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
        sideChannels =
            std::clamp(getChannelCountOfBus(true, vtp::kSideChainBus), 0, std::max(bufferChannels - offset, 0));
        if (sideChannels > 0) side = channels + offset;
    }

    // Capture follows the host's transport; hosts without position information count as playing.
    // The Standalone has no transport: its player reports a position that never says playing.
    bool transportStopped = false;
    if (auto* playHead = wrapperType == wrapperType_Standalone ? nullptr : getPlayHead()) {
        if (const auto position = playHead->getPosition()) transportStopped = !position->getIsPlaying();
    }
    live.captureBlock(channels, mainChannels, side, sideChannels, numSamples, !transportStopped);

    live.takeParams(audioParams, audioParamsVersion);
    const vt::RtParams& wanted = values.compareOn() ? vt::RtParams::identity() : audioParams;
    if (wanted != aligner.nextParams() && !aligner.setParams(wanted)) aligner.setParams(vt::RtParams::identity());

    aligner.process(channels, mainChannels, numSamples);
}

juce::AudioProcessorEditor* VeltraneAlignProcessor::createEditor() { return new VeltraneAlignEditor(*this); }

// The plug-in wrapper calls this for each new instance and takes ownership of the pointer.
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter() { return new VeltraneAlignProcessor(); }
