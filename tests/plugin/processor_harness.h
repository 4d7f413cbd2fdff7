// Drives a VeltraneAlignProcessor the way a host would, without a host: prepare,
// blocks of main input plus side-chain through processBlock, the capture timer ticked
// by hand on the test's (message) thread, and saved state built or read as XML.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include <juce_audio_processors/juce_audio_processors.h>

#include "PluginProcessor.h"

namespace vt::plugintest {

using Channels = std::vector<std::vector<float>>;

// Reports "playing" (or not), or no position at all.
class TestPlayHead : public juce::AudioPlayHead {
public:
    std::atomic<bool> playing{true};
    std::atomic<bool> hasPosition{true};
    juce::Optional<PositionInfo> getPosition() const override;
};

std::unique_ptr<VeltraneAlignProcessor> makeProcessor(bool offlineHost = false);

void prepare(VeltraneAlignProcessor& p, double rate, int block = 512);
void setParameter(VeltraneAlignProcessor& p, const char* id, float normalised);
float parameterValue(const VeltraneAlignProcessor& p, const char* id);

// Runs equal-length target and reference channels through processBlock in blocks of
// `block` (cycling the given channels over the buses); returns the main output.
Channels process(VeltraneAlignProcessor& p, const Channels& target, const Channels& reference, int block);

// Ticks the timer until an analysis has finished; false after `timeoutSeconds`.
bool waitForAnalysis(VeltraneAlignProcessor& p, double timeoutSeconds = 120.0);

// One detection cycle: the first `leadIn` samples played with "detect" off, then detect
// on, the rest of `target`/`reference` captured, detect off, analysis.
bool detect(VeltraneAlignProcessor& p, const Channels& target, const Channels& reference, int block = 512,
            std::size_t leadIn = 0);

// Samples [from, to) of every channel.
Channels slice(const Channels& channels, std::size_t from, std::size_t to);

// The result document a processor would save now, parsed back.
std::optional<AnalysisResult> savedResult(VeltraneAlignProcessor& p);

juce::MemoryBlock saveState(VeltraneAlignProcessor& p);
// The saved state's root element.
std::unique_ptr<juce::XmlElement> stateXml(VeltraneAlignProcessor& p);
void restoreXml(VeltraneAlignProcessor& p, const juce::XmlElement& xml);

// Output y against the reference delayed by the latency: residual energy of y - ref
// relative to ref energy over [from, to). Near 0 when the two sum cleanly.
double residualAgainst(const std::vector<float>& y, const std::vector<float>& reference, int latency, std::size_t from,
                       std::size_t to);

juce::String text(const char* utf8);

}  // namespace vt::plugintest
