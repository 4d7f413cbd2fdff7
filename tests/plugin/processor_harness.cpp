/*
 * Drives the plug-in from the calling thread, so blocks and timer ticks come in a fixed order.
 * Capture follows the "detect" parameter when timerCallback runs, which is why detect ticks after
 * switching it on and waitForAnalysis ticks after it is switched off. Audio goes through process,
 * which puts main and side-chain channels into one buffer and collects what processBlock leaves in
 * the main ones. The state helpers build on each other: saveState yields the blob, stateXml
 * decodes it and savedResult parses the document inside. prepare has to come before detect, or no
 * capture starts.
 */
#include "processor_harness.h"

#include <chrono>
#include <thread>

#include "Parameters.h"
#include "document/result_document.h"

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter();

namespace vt::plugintest {

juce::Optional<juce::AudioPlayHead::PositionInfo> TestPlayHead::getPosition() const {
    if (!hasPosition.load()) return {};
    PositionInfo info;
    info.setIsPlaying(playing.load());
    return info;
}

std::unique_ptr<VeltraneAlignProcessor> makeProcessor(bool offlineHost) {
    // The AudioProcessor constructor reads this setting, so it must be in place before the factory
    // call. Resetting it afterwards keeps the next processor from being created as an offline one.
    juce::AudioProcessor::setTypeOfNextNewPlugin(offlineHost ? juce::AudioProcessor::wrapperType_AAX
                                                             : juce::AudioProcessor::wrapperType_Undefined);
    std::unique_ptr<VeltraneAlignProcessor> p(dynamic_cast<VeltraneAlignProcessor*>(createPluginFilter()));
    juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_Undefined);
    return p;
}

void prepare(VeltraneAlignProcessor& p, double rate, int block) {
    // prepareToPlay alone does not change what getSampleRate() and getBlockSize() return, so the
    // base class is told first.
    p.setRateAndBufferSizeDetails(rate, block);
    p.prepareToPlay(rate, block);
}

void setParameter(VeltraneAlignProcessor& p, const char* id, float normalised) {
    auto* param = p.parameters.getParameter(id);
    param->setValueNotifyingHost(normalised);
}

float parameterValue(const VeltraneAlignProcessor& p, const char* id) {
    return p.parameters.getParameter(id)->getValue();
}

Channels process(VeltraneAlignProcessor& p, const Channels& target, const Channels& reference, int block) {
    const int mainChannels = p.getChannelCountOfBus(true, 0);
    const bool side = p.getBusCount(true) > 1 && p.getBus(true, 1)->isEnabled();
    const int sideChannels = side ? p.getChannelCountOfBus(true, 1) : 0;
    // Input and output share one buffer, so it needs the larger count: stereo plus a stereo
    // side-chain gives max(4, 2) = 4.
    const int total = std::max(mainChannels + sideChannels, p.getTotalNumOutputChannels());
    const std::size_t length = target.front().size();

    Channels out(static_cast<std::size_t>(mainChannels), std::vector<float>(length));
    juce::AudioBuffer<float> buffer(total, block);
    juce::MidiBuffer midi;
    for (std::size_t at = 0; at < length; at += static_cast<std::size_t>(block)) {
        // The last block may be short: 24000 samples in blocks of 512 make 46 full blocks and one
        // of 448.
        const int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(block), length - at));
        buffer.setSize(total, n, false, false, true);
        buffer.clear();
        for (int c = 0; c < mainChannels; ++c)
            buffer.copyFrom(c, 0, target[static_cast<std::size_t>(c) % target.size()].data() + at, n);
        // An empty reference leaves the side-chain at the zeros written by clear().
        for (int c = 0; c < sideChannels && !reference.empty(); ++c)
            buffer.copyFrom(mainChannels + c, 0, reference[static_cast<std::size_t>(c) % reference.size()].data() + at,
                            n);
        p.processBlock(buffer, midi);
        for (int c = 0; c < mainChannels; ++c)
            std::copy(buffer.getReadPointer(c), buffer.getReadPointer(c) + n,
                      out[static_cast<std::size_t>(c)].data() + at);
    }
    return out;
}

bool waitForAnalysis(VeltraneAlignProcessor& p, double timeoutSeconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    // This first tick acts on "detect" having been switched off. Without it the state would still
    // be Capturing and the loop would end at once. True means only that no analysis is running,
    // also when the capture was refused.
    p.timerCallback();
    while (p.captureState() == CaptureState::Analyzing) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        p.timerCallback();
    }
    return true;
}

bool detect(VeltraneAlignProcessor& p, const Channels& target, const Channels& reference, int block,
            std::size_t leadIn) {
    const std::size_t length = target.front().size();
    leadIn = std::min(leadIn, length);
    if (leadIn > 0) process(p, slice(target, 0, leadIn), slice(reference, 0, leadIn), block);
    setParameter(p, vtp::ParamId::detect, 1.0f);
    p.timerCallback();
    if (p.captureState() != CaptureState::Capturing) return false;
    if (leadIn == 0) process(p, target, reference, block);
    else if (leadIn < length) process(p, slice(target, leadIn, length), slice(reference, leadIn, length), block);
    setParameter(p, vtp::ParamId::detect, 0.0f);
    return waitForAnalysis(p);
}

Channels slice(const Channels& channels, std::size_t from, std::size_t to) {
    Channels out;
    for (const auto& c : channels) {
        const std::size_t end = std::min(to, c.size());
        // Both ends are clamped to the channel, so a range past its end gives an empty channel.
        const std::size_t begin = std::min(from, end);
        out.emplace_back(c.begin() + static_cast<std::ptrdiff_t>(begin), c.begin() + static_cast<std::ptrdiff_t>(end));
    }
    return out;
}

std::optional<AnalysisResult> savedResult(VeltraneAlignProcessor& p) {
    const auto xml = stateXml(p);
    const std::string json = xml->getStringAttribute("resultJson").toStdString();
    if (json.empty()) return std::nullopt;
    AnalysisResult r;
    std::string error;
    if (!fromJson(json, r, error)) return std::nullopt;
    return r;
}

juce::MemoryBlock saveState(VeltraneAlignProcessor& p) {
    juce::MemoryBlock block;
    p.getStateInformation(block);
    return block;
}

std::unique_ptr<juce::XmlElement> stateXml(VeltraneAlignProcessor& p) {
    const juce::MemoryBlock block = saveState(p);
    return juce::AudioProcessor::getXmlFromBinary(block.getData(), static_cast<int>(block.getSize()));
}

void restoreXml(VeltraneAlignProcessor& p, const juce::XmlElement& xml) {
    juce::MemoryBlock block;
    juce::AudioProcessor::copyXmlToBinary(xml, block);
    p.setStateInformation(block.getData(), static_cast<int>(block.getSize()));
}

double residualAgainst(const std::vector<float>& y, const std::vector<float>& reference, int latency, std::size_t from,
                       std::size_t to) {
    double diff = 0.0, energy = 0.0;
    for (std::size_t t = from; t < to && t < y.size(); ++t) {
        // The first `latency` outputs have no reference sample yet; the unsigned index would wrap
        // around.
        if (t < static_cast<std::size_t>(latency)) continue;
        const double r = reference[t - static_cast<std::size_t>(latency)];
        diff += (y[t] - r) * (y[t] - r);
        energy += r * r;
    }
    // An empty range or a silent reference counts as 1.0, so it cannot pass for a good alignment.
    return energy > 0.0 ? diff / energy : 1.0;
}

juce::String text(const char* utf8) { return juce::String::fromUTF8(utf8); }

}  // namespace vt::plugintest
