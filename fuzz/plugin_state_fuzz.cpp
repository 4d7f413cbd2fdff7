// Host state as a host hands it over: setStateInformation with arbitrary bytes, a few
// blocks processed, then a save. A restored state must save the same bytes whatever the
// instance held before, and save back unchanged when restored again.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <juce_audio_processors/juce_audio_processors.h>

#include "PluginProcessor.h"
#include "StateIO.h"
#include "document/result_document.h"

namespace {

constexpr int kBlock = 256;

// A state unlike the defaults: every parameter changed, a phase alignment applied.
juce::MemoryBlock otherState() {
    vt::AnalysisResult result;
    result.status = vt::ResultStatus::Ready;
    result.sampleRate = 48000.0;
    result.regionEnd = 48000;
    vt::TrackResult track;
    track.trackId = "t";
    track.status = vt::ResultStatus::Ready;
    track.params.delaySamples = -240;
    track.params.polarity = -1;
    track.params.phase.enabled = true;
    track.params.phase.sections = {{0.5, 1000.0, 1}};
    result.tracks.push_back(track);
    juce::XmlElement xml("PARAMS");
    xml.setAttribute("resultJson", juce::String::fromUTF8(vt::toJson(result).c_str()));
    xml.setAttribute("active", "forced");
    for (const auto& [id, value] : {std::pair{"compare", "1.0"},
                                    {"detect", "1.0"},
                                    {"maxDelay", "2.0"},
                                    {"phaseAlign", "1.0"},
                                    {"processMode", "1.0"}}) {
        auto* child = xml.createNewChildElement("PARAM");
        child->setAttribute("id", id);
        child->setAttribute("value", value);
    }
    juce::MemoryBlock block;
    juce::AudioProcessor::copyXmlToBinary(xml, block);
    return block;
}

// Two instances kept for the whole run (a fresh one per input spends its time preparing
// buffers). Never destroyed: the framework's own statics go first at exit.
struct Host {
    juce::ScopedJuceInitialiser_GUI juce;
    std::unique_ptr<VeltraneAlignProcessor> first = make(), second = make();
    juce::MemoryBlock other = otherState();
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

void restore(VeltraneAlignProcessor& p, const void* data, std::size_t size) {
    p.setStateInformation(data, static_cast<int>(size));
    processSome(p);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Host* host = new Host;
    // The first instance holds what the previous input left.
    restore(*host->first, data, size);
    juce::MemoryBlock once;
    host->first->getStateInformation(once);

    // A state the processor takes saves alike from an instance that held another one.
    if (vtp::readState(data, static_cast<int>(size), vtp::kStateType)) {
        restore(*host->second, host->other.getData(), host->other.getSize());
        restore(*host->second, data, size);
        juce::MemoryBlock elsewhere;
        host->second->getStateInformation(elsewhere);
        if (once != elsewhere) __builtin_trap();
    }

    restore(*host->second, once.getData(), once.getSize());
    juce::MemoryBlock twice;
    host->second->getStateInformation(twice);
    if (once != twice) __builtin_trap();
    return 0;
}
