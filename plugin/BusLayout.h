// The plug-in's three audio buses and the layouts it accepts: main input "Input" and
// output "Output" (equal, mono or stereo) and the side-chain "Reference" (mono, stereo
// or disabled), which carries the reference track.
#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace vtp {

inline constexpr int kMainBus = 0;
inline constexpr int kSideChainBus = 1;

// `Properties` is juce::AudioProcessor::BusesProperties, which only a processor may name.
template <typename Properties>
Properties makeBusesProperties() {
    return Properties()
        .withInput("Input", juce::AudioChannelSet::stereo(), true)
        .withOutput("Output", juce::AudioChannelSet::stereo(), true)
        .withInput("Reference", juce::AudioChannelSet::stereo(), true);
}

bool isLayoutSupported(const juce::AudioProcessor::BusesLayout& layouts);

}  // namespace vtp
