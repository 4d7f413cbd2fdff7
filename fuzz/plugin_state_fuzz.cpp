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

// Two instances kept for the whole run (a fresh one per input spends its time preparing
// buffers): the restore replaces everything a save writes, so earlier inputs leave
// nothing behind that the check below could see. Never destroyed: the framework's own
// statics go first at exit.
struct Host {
    juce::ScopedJuceInitialiser_GUI juce;
    std::unique_ptr<VeltraneAlignProcessor> first = make(), second = make();
    static std::unique_ptr<VeltraneAlignProcessor> make() {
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
    static Host* host = new Host;
    host->first->setStateInformation(data, static_cast<int>(size));
    processSome(*host->first);
    juce::MemoryBlock once;
    host->first->getStateInformation(once);

    host->second->setStateInformation(once.getData(), static_cast<int>(once.getSize()));
    processSome(*host->second);
    juce::MemoryBlock twice;
    host->second->getStateInformation(twice);
    if (once != twice) __builtin_trap();
    return 0;
}
