/*
 * Decides whether a host's proposed bus layout is acceptable: the main pair is tested first, then
 * the side-chain, whose width need not match the main buses.
 */
#include "BusLayout.h"

namespace vtp {

namespace {

bool isMonoOrStereo(const juce::AudioChannelSet& set) {
    return set == juce::AudioChannelSet::mono() || set == juce::AudioChannelSet::stereo();
}

}  // namespace

bool isLayoutSupported(const juce::AudioProcessor::BusesLayout& layouts) {
    const auto mainIn = layouts.inputBuses.isEmpty() ? juce::AudioChannelSet::disabled() : layouts.inputBuses[0];
    const auto mainOut = layouts.outputBuses.isEmpty() ? juce::AudioChannelSet::disabled() : layouts.outputBuses[0];
    if (mainIn != mainOut) return false;
    if (!isMonoOrStereo(mainIn)) return false;  // also rejects a disabled main bus
    // A layout that lists no side-chain bus passes; one listed with zero channels counts as
    // disabled.
    if (layouts.inputBuses.size() > kSideChainBus) {
        const auto& side = layouts.inputBuses[kSideChainBus];
        if (side.size() != 0 && !isMonoOrStereo(side)) return false;
    }
    return true;
}

}  // namespace vtp
