// Host state as a host hands it over: setStateInformation with arbitrary bytes, a few
// blocks processed, then a save. A restored state must save back unchanged.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <juce_audio_processors/juce_audio_processors.h>

#include "PluginProcessor.h"

namespace {

constexpr int kBlock = 256;

struct Host {
    juce::ScopedJuceInitialiser_GUI juce;
    std::unique_ptr<VeltraneAlignProcessor> make() {
        auto p = std::make_unique<VeltraneAlignProcessor>();
        p->enableAllBuses();
        p->prepareToPlay(48000.0, kBlock);
        return p;
    }
};

void processSome(VeltraneAlignProcessor& p) {
    juce::AudioBuffer<float> buffer(p.getTotalNumInputChannels(), kBlock);
    juce::MidiBuffer midi;
    for (int block = 0; block < 4; ++block) {
        for (int c = 0; c < buffer.getNumChannels(); ++c)
            for (int i = 0; i < kBlock; ++i) buffer.setSample(c, i, std::sin(0.01f * static_cast<float>(i + c)));
        p.processBlock(buffer, midi);
        for (int c = 0; c < p.getTotalNumOutputChannels(); ++c)
            for (int i = 0; i < kBlock; ++i)
                if (!std::isfinite(buffer.getSample(c, i))) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Host host;
    auto first = host.make();
    first->setStateInformation(data, static_cast<int>(size));
    processSome(*first);
    juce::MemoryBlock once;
    first->getStateInformation(once);

    auto second = host.make();
    second->setStateInformation(once.getData(), static_cast<int>(once.getSize()));
    processSome(*second);
    juce::MemoryBlock twice;
    second->getStateInformation(twice);
    if (once != twice) __builtin_trap();
    return 0;
}
