// The saved state's shape: one "PARAMS" element in the framework's binary XML wrapping,
// holding the parameter tree's children plus the attributes "resultJson" (the last live
// result document, or empty) and "active" ("none", "result" or "forced").
#pragma once

#include <optional>
#include <string>

#include <juce_audio_processors/juce_audio_processors.h>

namespace vtp {

enum class ActiveAlignment { None, Result, Forced };

struct SavedState {
    juce::ValueTree parameters;  // the tree without the two attributes
    std::string resultJson;      // UTF-8; empty when no result was saved
    ActiveAlignment active = ActiveAlignment::None;
};

void writeState(const juce::ValueTree& parameters, const std::string& resultJson, ActiveAlignment active,
                juce::MemoryBlock& destData);

// The parameter tree kept for a restored one, so that the same state restores alike into
// any instance: one "PARAM" child per parameter of `parameters` (the processor's), in id
// order as a fresh tree lays them out, each with an explicit value. A restored value is
// clamped to the parameter's range and snapped as the parameter itself snaps it; a missing
// child, a value that is not a number (NaN included) or one a double cannot hold takes the
// parameter's default. Unknown children and attributes are dropped.
juce::ValueTree normaliseParameters(const juce::ValueTree& restored,
                                    const juce::Array<juce::AudioProcessorParameter*>& parameters);

// Empty when the data is not shaped as we write it (see StateCheck.h), does not parse or
// is not an element of type `stateType`.
std::optional<SavedState> readState(const void* data, int sizeInBytes, const juce::Identifier& stateType);

}  // namespace vtp
