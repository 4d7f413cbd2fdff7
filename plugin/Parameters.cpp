/*
 * Builds the parameter layout, turns the "Max Delay" index into milliseconds and binds
 * ParameterValues to the tree's raw atomics. The tree must be built from the layout first, because
 * the binding looks each value up by its id.
 */
#include "Parameters.h"

#include <algorithm>

#include "PluginTexts.h"

namespace vtp {

juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout() {
    using juce::ParameterID;
    juce::AudioProcessorValueTreeState::ParameterLayout layout;
    layout.add(std::make_unique<juce::AudioParameterBool>(ParameterID{ParamId::detect, kParameterVersionHint}, "Detect",
                                                          false));
    layout.add(std::make_unique<juce::AudioParameterBool>(ParameterID{ParamId::compare, kParameterVersionHint},
                                                          "Compare Original", false));
    // The order of the strings is the index: dynamic must stay at 0 and static at 1 to match the
    // constants.
    layout.add(std::make_unique<juce::AudioParameterChoice>(
        ParameterID{ParamId::processMode, kParameterVersionHint}, "Process Mode",
        juce::StringArray{utf8(text::modeDynamic), utf8(text::modeStatic)}, kProcessModeDynamicIndex));
    layout.add(std::make_unique<juce::AudioParameterBool>(ParameterID{ParamId::phaseAlign, kParameterVersionHint},
                                                          "Phase Align", false));
    // These positions index the table in maxDelayMsForIndex, so a new choice needs a table entry
    // and a wider clamp there.
    layout.add(std::make_unique<juce::AudioParameterChoice>(
        ParameterID{ParamId::maxDelay, kParameterVersionHint}, "Max Delay",
        juce::StringArray{utf8(text::maxDelay25), utf8(text::maxDelay50), utf8(text::maxDelay150)},
        kMaxDelayDefaultIndex));
    return layout;
}

double maxDelayMsForIndex(int index) {
    constexpr double kMaxDelayMs[] = {25.0, 50.0, 150.0};
    // Out-of-range indices take the nearest end: -1 gives 25 ms and 7 gives 150 ms.
    return kMaxDelayMs[std::clamp(index, 0, 2)];
}

namespace {

std::atomic<float>* rawValue(juce::AudioProcessorValueTreeState& state, const char* id) {
    auto* value = state.getRawParameterValue(id);
    // An id absent from the layout gives null, which the ParameterValues readers would dereference
    // unchecked.
    jassert(value != nullptr);
    return value;
}

}  // namespace

ParameterValues::ParameterValues(juce::AudioProcessorValueTreeState& state)
    : compare(rawValue(state, ParamId::compare)),
      processMode(rawValue(state, ParamId::processMode)),
      phaseAlign(rawValue(state, ParamId::phaseAlign)),
      maxDelay(rawValue(state, ParamId::maxDelay)) {}

}  // namespace vtp
