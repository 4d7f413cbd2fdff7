// A console host of our own: loads the built VST3 bundle through JUCE's VST3 hosting,
// the way a DAW does, and checks what the host sees and hears; the LV2 bundle likewise
// through JUCE's LV2 hosting, which must show the same and take the same state. The plug-in runs its own
// message thread inside the bundle; this process's message loop is pumped wherever the
// host side waits for the plug-in (latency reports, parameter edits, state).
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <regex>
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

constexpr const char* kLv2Uri = "https://www.veltrane.com/plugins/align";

// The framework's LV2 host turns each byte of a label into a character of its own; the
// plug-in's UTF-8 ("动态", "±50 ms") comes back from the bytes.
juce::String asReadByLv2Host(const juce::String& text) {
    std::string bytes;
    for (auto c : text) {
        if (c > 0xff) return text;  // read as UTF-8 after all
        bytes.push_back(static_cast<char>(c));
    }
    return juce::String::fromUTF8(bytes.data(), static_cast<int>(bytes.size()));
}

// The framework's LV2 host looks in the standard folders only, ~/.lv2 among them. It is
// made with a home of its own (in the test's state folder, removed at the end) whose .lv2
// links to the built bundle: the real home is not read, and its search path is set once
// (lilv leaks the first one when it is set again).
juce::LV2PluginFormat& lv2Format() {
    static const std::unique_ptr<juce::LV2PluginFormat> format = [] {
        const juce::File home = juce::File(juce::String(std::getenv("XDG_STATE_HOME"))).getChildFile("lv2-home");
        const juce::File bundle(VT_LV2_BUNDLE);
        home.getChildFile(".lv2").createDirectory();
        bundle.createSymbolicLink(home.getChildFile(".lv2").getChildFile(bundle.getFileName()), true);
        const std::string realHome = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "";
        ::setenv("HOME", home.getFullPathName().toRawUTF8(), 1);
        auto made = std::make_unique<juce::LV2PluginFormat>();
        ::setenv("HOME", realHome.c_str(), 1);
        return made;
    }();
    return *format;
}

Hosted loadLv2() {
    Hosted h;
    juce::LV2PluginFormat& format = lv2Format();
    juce::OwnedArray<juce::PluginDescription> found;
    format.findAllTypesForFile(found, kLv2Uri);
    if (found.size() != 1) {
        ADD_FAILURE() << "LV2 plug-in not found: " << kLv2Uri << " in " << VT_LV2_BUNDLE;
        return h;
    }
    h.description = *found[0];
    juce::String error;
    h.instance = format.createInstanceFromDescription(h.description, kRate, kBlock, error);
    if (h.instance == nullptr) ADD_FAILURE() << "LV2 instantiation failed: " << error;
    return h;
}

void prepare(juce::AudioPluginInstance& p) {
    p.releaseResources();
    p.prepareToPlay(kRate, kBlock);
    pump(300);  // the latency reaches the host through the message loop
}

// The LV2 host hands parameter changes over with the next block it processes, and reads
// the latency from the latency port the plug-in writes while processing: a block of silence
// before and after the host prepares it.
void prepareLv2(juce::AudioPluginInstance& p) {
    juce::AudioBuffer<float> silence(4, kBlock);
    juce::MidiBuffer midi;
    const auto block = [&] {
        silence.clear();
        p.processBlock(silence, midi);
        pump(100);
    };
    block();
    prepare(p);
    block();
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

// "detect" on, three seconds of material, "detect" off; the plug-in's own timer captures,
// analyses on its worker and applies the result. True once the output sums cleanly.
bool detectAndAlign(juce::AudioPluginInstance& p, const Stream& stream, std::size_t& at, int latency) {
    setParameter(p, "Detect", 1.0f);
    for (int i = 0; i < 10; ++i) {  // the new value travels with the next blocks
        at += stream.play(p, at, kBlock).size();
        pump(20);
    }
    for (int i = 0; i < 3 * 94; ++i) at += stream.play(p, at, kBlock).size();
    setParameter(p, "Detect", 0.0f);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
        pump(50);
        const auto y = stream.play(p, at, 16 * kBlock);
        const bool aligned = stream.residual(y, at, latency) < 1e-3;
        at += y.size();
        if (aligned) return true;
    }
    return false;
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

    ASSERT_TRUE(detectAndAlign(plugin(), stream, at, latency)) << "the alignment was never applied";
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

// The names, ranges and texts a host shows, and the latency it must make up for, are the
// same whichever format it loads.
TEST_F(Vst3Host, Lv2ShowsTheSameParametersAndLatency) {
    Hosted lv2 = loadLv2();
    ASSERT_NE(lv2.instance, nullptr);
    juce::AudioPluginInstance& other = *lv2.instance;
    EXPECT_EQ(other.getName(), plugin().getName());
    EXPECT_EQ(other.getTotalNumInputChannels(), 4);  // "Input" and the "Reference" side-chain
    EXPECT_EQ(other.getTotalNumOutputChannels(), 2);
    for (const char* name : {"Detect", "Compare Original", "Process Mode", "Phase Align", "Max Delay"}) {
        auto* a = parameterNamed(plugin(), name);
        auto* b = parameterNamed(other, name);
        if (a == nullptr || b == nullptr) continue;
        EXPECT_FLOAT_EQ(b->getDefaultValue(), a->getDefaultValue()) << name;
        EXPECT_EQ(b->getNumSteps(), a->getNumSteps()) << name;
        const int steps = a->getNumSteps();
        for (int k = 0; k < steps; ++k) {
            const float v = static_cast<float>(k) / static_cast<float>(steps - 1);
            EXPECT_EQ(asReadByLv2Host(b->getText(v, 100)), a->getText(v, 100)) << name << " " << v;
        }
    }
    struct Setting {
        const char* name;
        float value;
        int latency;
    };
    for (const Setting& s : {Setting{"Max Delay", 0.5f, 2952}, Setting{"Phase Align", 1.0f, 4992},
                             Setting{"Phase Align", 0.0f, 0}, Setting{"Max Delay", 1.0f, 7752}}) {
        setParameter(plugin(), s.name, s.value);
        setParameter(other, s.name, s.value);
        pump(50);
        prepare(plugin());
        prepareLv2(other);
        if (s.latency == 0) continue;
        EXPECT_EQ(plugin().getLatencySamples(), s.latency) << s.name;
        EXPECT_EQ(other.getLatencySamples(), s.latency) << s.name << " (LV2)";
    }
    other.releaseResources();
}

// The processor's own state (what each format's host stores) from the VST3's project
// restores in the LV2 and back: same alignment, applied at once.
TEST_F(Vst3Host, StateCrossesBetweenTheFormats) {
    prepare(plugin());
    const int latency = plugin().getLatencySamples();
    const Stream stream(940);
    std::size_t at = 0;
    ASSERT_TRUE(detectAndAlign(plugin(), stream, at, latency)) << "the alignment was never applied";

    // The VST3 host keeps the processor's state as the component's state.
    juce::MemoryBlock vst3State;
    plugin().getStateInformation(vst3State);
    auto vst3Xml = juce::AudioProcessor::getXmlFromBinary(vst3State.getData(), static_cast<int>(vst3State.getSize()));
    ASSERT_NE(vst3Xml, nullptr);
    auto* component = vst3Xml->getChildByName("IComponent");
    ASSERT_NE(component, nullptr);
    juce::MemoryBlock processorState;
    ASSERT_TRUE(processorState.fromBase64Encoding(component->getAllSubText().trim()));

    // The LV2 host keeps it as the plug-in's state string in its own state document.
    Hosted lv2 = loadLv2();
    ASSERT_NE(lv2.instance, nullptr);
    lv2.instance->setPlayHead(&head);
    prepareLv2(*lv2.instance);
    EXPECT_EQ(lv2.instance->getLatencySamples(), latency);
    juce::MemoryBlock emptyLv2State;
    lv2.instance->getStateInformation(emptyLv2State);
    const std::string document = emptyLv2State.toString().toStdString();
    // Our state string in place of the fresh instance's.
    const std::regex stateString(R"re(:StateString>\s*"([^"]*)")re");
    std::smatch fresh;
    ASSERT_TRUE(std::regex_search(document, fresh, stateString)) << document;
    const std::string restored = document.substr(0, static_cast<std::size_t>(fresh.position(1))) +
                                 processorState.toBase64Encoding().toStdString() +
                                 document.substr(static_cast<std::size_t>(fresh.position(1) + fresh.length(1)));
    lv2.instance->setStateInformation(restored.data(), static_cast<int>(restored.size()));
    pump(200);
    auto y = stream.play(*lv2.instance, 0, 32 * kBlock);
    EXPECT_LT(stream.residual(y, 0, latency), 1e-3) << "the LV2 did not apply the VST3's alignment";

    // And back: what the LV2 now saves restores in a fresh VST3.
    juce::MemoryBlock lv2State;
    lv2.instance->getStateInformation(lv2State);
    const std::string saved = lv2State.toString().toStdString();
    std::smatch found;
    ASSERT_TRUE(std::regex_search(saved, found, stateString));
    juce::MemoryBlock fromLv2;
    ASSERT_TRUE(fromLv2.fromBase64Encoding(juce::String(found[1].str())));
    component->deleteAllTextElements();
    component->addTextElement(fromLv2.toBase64Encoding());
    juce::MemoryBlock backToVst3;
    juce::AudioProcessor::copyXmlToBinary(*vst3Xml, backToVst3);

    Hosted second = load();
    ASSERT_NE(second.instance, nullptr);
    second.instance->setPlayHead(&head);
    prepare(*second.instance);
    second.instance->setStateInformation(backToVst3.getData(), static_cast<int>(backToVst3.getSize()));
    pump(200);
    y = stream.play(*second.instance, 0, 32 * kBlock);
    EXPECT_LT(stream.residual(y, 0, latency), 1e-3) << "the VST3 did not apply the LV2's alignment";
    second.instance->releaseResources();
    lv2.instance->releaseResources();
}

}  // namespace
}  // namespace vt::plugintest
