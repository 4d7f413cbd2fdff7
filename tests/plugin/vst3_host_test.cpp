// A console host of our own: loads the built VST3 bundle through JUCE's VST3 hosting,
// the way a DAW does, and checks what the host sees and hears. The plug-in runs its own
// message thread inside the bundle; this process's message loop is pumped wherever the
// host side waits for the plug-in (latency reports, parameter edits, state).
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>

#include <juce_audio_processors/juce_audio_processors.h>

#include "support/test_signals.h"

namespace vt::plugintest {
namespace {

constexpr double kRate = 48000.0;
constexpr int kBlock = 512;
constexpr int kDelay = 240;  // the side-chain copy lags the main input by 5 ms

juce::String text(const char* utf8) { return juce::String::fromUTF8(utf8); }

void pump(int ms) { juce::MessageManager::getInstance()->runDispatchLoopUntil(ms); }

class PlayingHead : public juce::AudioPlayHead {
public:
    juce::Optional<PositionInfo> getPosition() const override {
        PositionInfo info;
        info.setIsPlaying(true);
        return info;
    }
};

struct Hosted {
    juce::PluginDescription description;
    std::unique_ptr<juce::AudioPluginInstance> instance;
};

// The bundle under test: the build's, or another copy of it (the package test points this
// at the bundle unpacked from the .deb).
std::string bundlePath() {
    const char* other = std::getenv("VT_TEST_VST3_BUNDLE");
    return other != nullptr && other[0] != '\0' ? other : VT_VST3_BUNDLE;
}

// Under LeakSanitizer the bundle stays mapped after the host unloads it: its globals are
// the roots of what it keeps until exit, and an unmapped module would make all of that
// look leaked. Real leaks (unreachable while it is still mapped) are still reported.
void keepBundleMappedUnderLeakCheck() {
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VT_KEEP_BUNDLE 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(VT_KEEP_BUNDLE)
    static void* const kept = dlopen((bundlePath() + "/Contents/x86_64-linux/Veltrane Align.so").c_str(),
                                     RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    (void)kept;
#endif
}

Hosted load() {
    keepBundleMappedUnderLeakCheck();
    Hosted h;
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> found;
    format.findAllTypesForFile(found, juce::String(bundlePath()));
    if (found.size() != 1) {
        ADD_FAILURE() << "bundle not found or not one plug-in: " << bundlePath();
        return h;
    }
    h.description = *found[0];
    juce::String error;
    h.instance = format.createInstanceFromDescription(h.description, kRate, kBlock, error);
    if (h.instance == nullptr) ADD_FAILURE() << "instantiation failed: " << error;
    return h;
}

void prepare(juce::AudioPluginInstance& p) {
    p.releaseResources();
    p.prepareToPlay(kRate, kBlock);
    pump(300);  // the latency reaches the host through the message loop
}

juce::AudioProcessorParameter* parameterNamed(juce::AudioPluginInstance& p, const char* name) {
    for (auto* param : p.getParameters())
        if (param->getName(100) == name) return param;
    ADD_FAILURE() << "no parameter " << name;
    return nullptr;
}

void setParameter(juce::AudioPluginInstance& p, const char* name, float normalised) {
    auto* param = parameterNamed(p, name);
    if (param == nullptr) return;
    param->beginChangeGesture();
    param->setValueNotifyingHost(normalised);
    param->endChangeGesture();
}

// The main input and its delayed, inverted copy on the side-chain, as one loop of
// `period` samples (a multiple of the block size), so any stretch can be played.
class Stream {
public:
    explicit Stream(std::size_t blocks)
        : period(blocks * kBlock), main(testing::whiteNoise(static_cast<long long>(period), 31)) {
        side.resize(period);
        for (std::size_t t = 0; t < period; ++t) side[t] = -main[(t + period - kDelay) % period];
    }

    // Plays stream positions [from, from + n) through the plug-in; returns main output channel 0.
    std::vector<float> play(juce::AudioPluginInstance& p, std::size_t from, std::size_t n) const {
        std::vector<float> out;
        juce::AudioBuffer<float> buffer(4, kBlock);
        juce::MidiBuffer midi;
        for (std::size_t at = from; at < from + n; at += kBlock) {
            const std::size_t k = at % period;
            for (int c = 0; c < 4; ++c) buffer.copyFrom(c, 0, (c < 2 ? main : side).data() + k, kBlock);
            p.processBlock(buffer, midi);
            out.insert(out.end(), buffer.getReadPointer(0), buffer.getReadPointer(0) + kBlock);
        }
        return out;
    }

    // Residual of the output against the side-chain delayed by `latency`, over the second
    // half of a stretch played from `from`: small when the two sum cleanly.
    double residual(const std::vector<float>& y, std::size_t from, int latency) const {
        double diff = 0.0, energy = 0.0;
        for (std::size_t i = y.size() / 2; i < y.size(); ++i) {
            const std::size_t t = (from + i + period - static_cast<std::size_t>(latency)) % period;
            diff += (y[i] - side[t]) * (y[i] - side[t]);
            energy += static_cast<double>(side[t]) * side[t];
        }
        return diff / energy;
    }

    std::size_t period;
    std::vector<float> main, side;
};

class Vst3Host : public ::testing::Test {
protected:
    void SetUp() override {
        hosted = load();
        ASSERT_NE(hosted.instance, nullptr);
        hosted.instance->setPlayHead(&head);
    }
    void TearDown() override {
        if (hosted.instance) hosted.instance->releaseResources();
        hosted.instance.reset();
        pump(50);
    }
    juce::AudioPluginInstance& plugin() { return *hosted.instance; }

    Hosted hosted;
    PlayingHead head;
};

TEST_F(Vst3Host, IdentityBusesAndParameters) {
    EXPECT_EQ(plugin().getName(), "Veltrane Align");
    EXPECT_EQ(hosted.description.name, "Veltrane Align");
    EXPECT_EQ(hosted.description.manufacturerName, "Veltrane");
    EXPECT_EQ(hosted.description.version, "0.2.1");
    EXPECT_EQ(hosted.description.category, "Fx|Tools");

    ASSERT_EQ(plugin().getBusCount(true), 2);
    ASSERT_EQ(plugin().getBusCount(false), 1);
    EXPECT_EQ(plugin().getBus(true, 0)->getName(), "Input");
    EXPECT_EQ(plugin().getBus(false, 0)->getName(), "Output");
    EXPECT_EQ(plugin().getBus(true, 1)->getName(), "Reference");
    EXPECT_EQ(plugin().getBus(true, 0)->getCurrentLayout(), juce::AudioChannelSet::stereo());
    EXPECT_EQ(plugin().getBus(false, 0)->getCurrentLayout(), juce::AudioChannelSet::stereo());
    EXPECT_EQ(plugin().getBus(true, 1)->getCurrentLayout(), juce::AudioChannelSet::stereo());
    EXPECT_TRUE(plugin().getBus(true, 1)->isEnabled());

    struct Row {
        const char* name;
        std::vector<const char*> choices;
        float defaultValue;
    };
    const Row rows[] = {
        {"Detect", {}, 0.0f},
        {"Compare Original", {}, 0.0f},
        {"Process Mode", {"动态", "静态"}, 0.0f},
        {"Phase Align", {}, 0.0f},
        {"Max Delay", {"±25 ms", "±50 ms", "±150 ms"}, 0.5f},
    };
    // The wrapper adds its own bypass parameter after ours.
    std::vector<juce::AudioProcessorParameter*> ours;
    for (auto* param : plugin().getParameters())
        if (param != plugin().getBypassParameter()) ours.push_back(param);
    ASSERT_EQ(ours.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) {
        const Row& r = rows[i];
        auto* param = ours[i];
        EXPECT_EQ(param->getName(100), r.name);
        EXPECT_FLOAT_EQ(param->getDefaultValue(), r.defaultValue) << r.name;
        EXPECT_FLOAT_EQ(param->getValue(), r.defaultValue) << r.name;
        if (r.choices.empty()) {
            EXPECT_EQ(param->getNumSteps(), 2) << r.name;
            continue;
        }
        const int n = static_cast<int>(r.choices.size());
        EXPECT_EQ(param->getNumSteps(), n) << r.name;
        for (int k = 0; k < n; ++k)
            EXPECT_EQ(param->getText(static_cast<float>(k) / static_cast<float>(n - 1), 100),
                      text(r.choices[static_cast<std::size_t>(k)]))
                << r.name;
    }
}

TEST_F(Vst3Host, ReportedLatencyFollowsTheParameters) {
    prepare(plugin());
    EXPECT_EQ(plugin().getLatencySamples(), 2952);
    setParameter(plugin(), "Phase Align", 1.0f);
    prepare(plugin());
    EXPECT_EQ(plugin().getLatencySamples(), 4992);
    setParameter(plugin(), "Phase Align", 0.0f);
    setParameter(plugin(), "Max Delay", 1.0f);
    prepare(plugin());
    EXPECT_EQ(plugin().getLatencySamples(), 7752);
}

TEST_F(Vst3Host, DetectionCycleAlignsAndStateReappliesIt) {
    prepare(plugin());
    const int latency = plugin().getLatencySamples();
    ASSERT_EQ(latency, 2952);
    const Stream stream(940);  // about 10 s

    // Unaligned: the main input comes out at the latency, not summing with the reference.
    std::size_t at = 0;
    auto y = stream.play(plugin(), at, 24 * kBlock);
    EXPECT_GT(stream.residual(y, at, latency), 1.0);
    at += y.size();

    // "detect" on, three seconds of material, "detect" off; the plug-in's own timer
    // captures, analyses on its worker and applies the result.
    setParameter(plugin(), "Detect", 1.0f);
    for (int i = 0; i < 10; ++i) {  // the new value travels with the next blocks
        at += stream.play(plugin(), at, kBlock).size();
        pump(20);
    }
    for (int i = 0; i < 3 * 94; ++i) at += stream.play(plugin(), at, kBlock).size();
    setParameter(plugin(), "Detect", 0.0f);

    bool aligned = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!aligned && std::chrono::steady_clock::now() < deadline) {
        pump(50);
        y = stream.play(plugin(), at, 16 * kBlock);
        aligned = stream.residual(y, at, latency) < 1e-3;
        at += y.size();
    }
    ASSERT_TRUE(aligned) << "the alignment was never applied";
    EXPECT_LT(parameterNamed(plugin(), "Detect")->getValue(), 0.5f);

    // Saved with the project, restored into a fresh instance: applied again at once.
    juce::MemoryBlock state;
    plugin().getStateInformation(state);
    ASSERT_GT(state.getSize(), 0u);

    Hosted second = load();
    ASSERT_NE(second.instance, nullptr);
    second.instance->setPlayHead(&head);
    prepare(*second.instance);
    second.instance->setStateInformation(state.getData(), static_cast<int>(state.getSize()));
    pump(200);
    EXPECT_EQ(second.instance->getLatencySamples(), 2952);
    y = stream.play(*second.instance, 0, 32 * kBlock);
    EXPECT_LT(stream.residual(y, 0, latency), 1e-3);
    second.instance->releaseResources();
}

}  // namespace
}  // namespace vt::plugintest
