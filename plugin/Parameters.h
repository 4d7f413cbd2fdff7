// The five host-visible parameters: ids, display names, choices and defaults, and the
// reading of their raw values (a boolean is on above 0.5, a choice is the rounded
// index). Raw values are the framework's atomics, so every reader is thread-safe.
#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <cmath>
#include <cstdint>

namespace vtp {

namespace ParamId {
inline constexpr const char* detect = "detect";
inline constexpr const char* compare = "compare";
inline constexpr const char* processMode = "processMode";
inline constexpr const char* phaseAlign = "phaseAlign";
inline constexpr const char* maxDelay = "maxDelay";
}  // namespace ParamId

// Identifier and type of the saved parameter tree.
inline constexpr const char* kStateType = "PARAMS";
// All parameters were introduced together; hosts key automation on this hint.
inline constexpr int kParameterVersionHint = 1;

// "processMode" choice indices.
inline constexpr int kProcessModeDynamicIndex = 0;
inline constexpr int kProcessModeStaticIndex = 1;
// "maxDelay" choice indices; the default is "±50 ms".
inline constexpr int kMaxDelayDefaultIndex = 1;
// The capacity headroom over the selected range, taken off again when a capacity is
// turned back into a search range.
inline constexpr std::int64_t kCapacityHeadroom = 32;

juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout();

// 25, 50 or 150 ms for the (rounded, clamped) "maxDelay" index.
double maxDelayMsForIndex(int index);

// Lock-free views of the raw values, bound once after the tree is built.
struct ParameterValues {
    explicit ParameterValues(juce::AudioProcessorValueTreeState& state);

    bool compareOn() const { return compare->load() > 0.5f; }
    double maxDelayMs() const { return maxDelayMsForIndex(maxDelayIndex()); }
    // The aligner capacity the "Max Delay" choice asks for at `rate`.
    std::int64_t maxShiftFor(double rate) const {
        return std::llround(maxDelayMs() * rate / 1000.0) + kCapacityHeadroom;
    }
    bool phaseAlignOn() const { return phaseAlign->load() > 0.5f; }
    int processModeIndex() const { return juce::roundToInt(processMode->load()); }
    int maxDelayIndex() const { return juce::roundToInt(maxDelay->load()); }

    std::atomic<float>* compare;
    std::atomic<float>* processMode;
    std::atomic<float>* phaseAlign;
    std::atomic<float>* maxDelay;
};

}  // namespace vtp
