// The processor without a host: shell, live audio path, the capture state machine with
// its messages, forcing and clearing, and saved state (good and bad).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "Parameters.h"
#include "PluginProcessor.h"
#include "document/result_document.h"
#include "processor_harness.h"
#include "support/test_signals.h"

namespace vt::plugintest {
namespace {

// The sign to expect follows from this direction. The reference lags, so the target has to be held
// back 240 samples to meet it, and both the detected and the hand-built alignments for this
// material carry `delaySamples` of -240. At other rates the same figure is another time, so the 8
// kHz test passes its own 40 samples, again 5 ms.
constexpr int kDelay = 240;  // the reference lags the target by 5 ms at 48 kHz

// Messages, byte for byte as the user sees them.
const char* const kNotReady = "插件尚未就绪，请先启动音频引擎";
const char* const kCapturing = "正在采集：请播放参考轨与本轨都有声音的段落，再次点击“检测”停止并分析";
// Also expected when the transport is stopped, however long the material: blocks that arrive while
// the play head says "not playing" are not collected, so two seconds of stopped playback count as
// too short.
const char* const kTooShort = "采集不足 1 秒（宿主需处于播放状态），请播放更长的段落后再检测";
// Covers two routings that look alike from inside: a side-chain that is enabled but carries zeros,
// and one the host has disabled.
const char* const kSilentSide = "侧链（参考轨）没有信号：请把参考轨发送到本插件的侧链输入后重新检测";
const char* const kApplied = "检测完成，已应用对齐";
// Differs from `kExceedsMaxDelay` in when it appears. This one is the answer to restoring a saved
// delay that the buffers do not hold; the other is left by a later prepare with a smaller range,
// which withdraws an alignment that was already applied.
const char* const kBeyondCapacity = "检测到的延迟超出当前已缓冲容量，请调大最大延迟并暂停/重启播放引擎后重试";
const char* const kForced = "已强制应用低置信度结果";
const char* const kUnforced = "已取消强制应用，保持原声";
const char* const kCleared = "已清除对齐，输出为原始音频";
const char* const kInterrupted = "采集已中断（音频设置改变），请重新检测";
const char* const kExceedsMaxDelay = "已应用的延迟超出当前“最大延迟”设置，已取消对齐，请调大后重新检测";

// Stereo target noise, and its reference: the target delayed by `delay` and inverted.
struct Material {
    Channels target, reference;
};

// Each channel gets its own noise, seeded `seed` and `seed + 1`, and its reference is made from
// that same channel. Left and right are therefore different signals, while one alignment fits
// both. The length is truncated to whole samples, so 0.25 s at 48 kHz is 12000. A test that wants
// audio other than what was captured passes another seed.
Material material(double seconds, double rate, double delay = kDelay, std::uint32_t seed = 1) {
    Material m;
    const auto n = static_cast<long long>(seconds * rate);
    for (std::uint32_t c = 0; c < 2; ++c) {
        m.target.push_back(testing::whiteNoise(n, seed + c));
        m.reference.push_back(testing::scaled(testing::delayed(m.target.back(), delay), -1.0f));
    }
    return m;
}

// Sets only the delay and the polarity; every other field keeps its default. For `material()` at
// 48 kHz, a delay of -240 with polarity -1 undoes both the lag and the inversion, which lets the
// residual checks demand less than 1e-6.
AlignParams alignment(long long delaySamples, int polarity) {
    AlignParams p;
    p.delaySamples = delaySamples;
    p.polarity = polarity;
    return p;
}

// Builds a one-track document as if a detection had produced it, so that tests can restore a known
// alignment without running an analysis. The ids are the same strings a live detection saves. The
// document's own status stays Ready even when the track is LowConfidence: only the track's status
// and confidence (0.9 or 0.3) vary. `maxDelayMs` is 50 whatever delay is passed in.
AnalysisResult resultWith(const AlignParams& params, ResultStatus trackStatus, bool outOfRange = false) {
    AnalysisResult r;
    r.status = ResultStatus::Ready;
    r.sampleRate = 48000.0;
    r.regionEnd = 48000;
    r.options.referenceId = "reference (side-chain)";
    r.options.targetIds = {"target (this track)"};
    r.options.maxDelayMs = 50.0;
    TrackResult t;
    t.trackId = "target (this track)";
    t.status = trackStatus;
    t.params = params;
    t.confidence = trackStatus == ResultStatus::Ready ? 0.9 : 0.3;
    t.outOfRange = outOfRange;
    r.tracks.push_back(t);
    return r;
}

// A saved state as another instance with the given parameters would write it.
std::unique_ptr<juce::XmlElement> stateWith(const AnalysisResult* result, const char* active, int maxDelayIndex = 1,
                                            bool phaseAlign = false, bool detectOn = false) {
    // A real processor supplies the parameter children, so their layout is what saving produces;
    // only the two attributes are then overwritten. The donor is never prepared. `maxDelayIndex`
    // runs from 0 to 2 and is halved into the normalised value: 0, 0.5 and 1 for 25, 50 and 150
    // ms. Without a result the document attribute is present but empty.
    auto donor = makeProcessor();
    setParameter(*donor, vtp::ParamId::maxDelay, static_cast<float>(maxDelayIndex) / 2.0f);
    setParameter(*donor, vtp::ParamId::phaseAlign, phaseAlign ? 1.0f : 0.0f);
    setParameter(*donor, vtp::ParamId::detect, detectOn ? 1.0f : 0.0f);
    auto xml = stateXml(*donor);
    xml->setAttribute("resultJson", result ? juce::String::fromUTF8(toJson(*result).c_str()) : juce::String());
    xml->setAttribute("active", active);
    return xml;
}

// Residual of the main output against the reference after the first few chunks.
double alignedResidual(VeltraneAlignProcessor& p, const Material& m, int block = 512) {
    const Channels y = process(p, m.target, m.reference, block);
    // The output is late by the latency, so the comparison starts after it, plus 4096 samples for
    // a change of alignment to settle. At a latency of 2952 that is sample 7048. The material has
    // to be longer than this; one second at 48 kHz leaves about 41000 samples to measure. Only the
    // first channel is compared.
    const std::size_t from = static_cast<std::size_t>(p.getLatencySamples()) + 4096;
    return residualAgainst(y[0], m.reference[0], p.getLatencySamples(), from, y[0].size());
}

// How far the output is from the plain input delayed by the reported latency, from
// output sample `skip` on (0 right after a prepare; later, past a cross-fade).
float worstAgainstDelayedInput(VeltraneAlignProcessor& p, const Material& m, std::size_t skip = 0) {
    // Blocks of 480 samples, not the 512 given to `prepare`, so the path also runs with blocks
    // shorter than the announced size. Expecting zeros before sample L holds only just after a
    // prepare, when the delay line is empty. Later calls must pass a `skip` beyond L, or they
    // would compare against audio left over from the previous run.
    const Channels y = process(p, m.target, m.reference, 480);
    const auto L = static_cast<std::size_t>(p.getLatencySamples());
    float worst = 0.0f;
    for (std::size_t c = 0; c < y.size(); ++c)
        for (std::size_t t = skip; t < y[c].size(); ++t)
            worst = std::max(worst, std::fabs(y[c][t] - (t >= L ? m.target[c][t - L] : 0.0f)));
    return worst;
}

//==============================================================================

TEST(ProcessorShell, IdentityAndOverrides) {
    // A new instance that nobody has prepared: there is no visual data, nothing is applied, the
    // capture is idle and the status line is empty. Later tests that look for a message rely on
    // starting from that empty line.
    auto p = makeProcessor();
    EXPECT_EQ(p->getName(), "Veltrane Align");
    EXPECT_EQ(p->getTailLengthSeconds(), 0.0);
    EXPECT_FALSE(p->acceptsMidi());
    EXPECT_FALSE(p->producesMidi());
    EXPECT_TRUE(p->hasEditor());
    EXPECT_EQ(p->getNumPrograms(), 1);
    EXPECT_EQ(p->getCurrentProgram(), 0);
    EXPECT_TRUE(p->getProgramName(0).isEmpty());
    EXPECT_EQ(p->visual(), nullptr);
    EXPECT_FALSE(p->isApplied());
    EXPECT_EQ(p->captureState(), CaptureState::Idle);
    EXPECT_TRUE(p->statusText().isEmpty());

    // Bus order matters to the rest of the tests: input bus 0 is the track itself and input bus 1
    // the side-chain, so in the one buffer given to `processBlock` the default stereo layout puts
    // the reference in channels 2 and 3.
    ASSERT_EQ(p->getBusCount(true), 2);
    ASSERT_EQ(p->getBusCount(false), 1);
    EXPECT_EQ(p->getBus(true, 0)->getName(), "Input");
    EXPECT_EQ(p->getBus(false, 0)->getName(), "Output");
    EXPECT_EQ(p->getBus(true, 1)->getName(), "Reference");
    for (auto* bus : {p->getBus(true, 0), p->getBus(false, 0), p->getBus(true, 1)}) {
        EXPECT_EQ(bus->getDefaultLayout(), juce::AudioChannelSet::stereo()) << bus->getName();
        EXPECT_TRUE(bus->isEnabledByDefault()) << bus->getName();
    }
}

TEST(ProcessorShell, AcceptedLayouts) {
    using Set = juce::AudioChannelSet;
    struct Row {
        const char* name;
        Set in, out;
        // Empty means that the layout has no second input bus at all. That is a separate case from
        // `disabled()`, where the bus is listed but has no channels, and both have to be accepted.
        std::optional<Set> side;
        bool accepted;
    };
    const Row rows[] = {
        {"mono, no side-chain", Set::mono(), Set::mono(), std::nullopt, true},
        {"stereo with stereo side-chain", Set::stereo(), Set::stereo(), Set::stereo(), true},
        {"mono with stereo side-chain", Set::mono(), Set::mono(), Set::stereo(), true},
        {"stereo in, mono out", Set::stereo(), Set::mono(), Set::stereo(), false},
        {"5.1 main bus", Set::create5point1(), Set::create5point1(), Set::stereo(), false},
        {"disabled main bus", Set::disabled(), Set::disabled(), Set::stereo(), false},
        {"stereo, disabled side-chain", Set::stereo(), Set::stereo(), Set::disabled(), true},
        {"stereo, quadraphonic side-chain", Set::stereo(), Set::stereo(), Set::quadraphonic(), false},
    };
    auto p = makeProcessor();
    for (const Row& r : rows) {
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add(r.in);
        layout.outputBuses.add(r.out);
        // The side-chain is added after the main input, because the position in `inputBuses` is
        // what makes it input bus 1.
        if (r.side) layout.inputBuses.add(*r.side);
        EXPECT_EQ(p->isBusesLayoutSupported(layout), r.accepted) << r.name;
    }
}

TEST(ProcessorShell, ParametersAsTheHostSeesThem) {
    struct Row {
        const char* id;
        const char* name;
        std::vector<const char*> choices;  // empty for a boolean
        // A choice spreads its indices evenly over 0 to 1, so the default of 0.5 for "maxDelay" is
        // index 1 of 0 to 2, that is "±50 ms".
        float defaultValue;                // normalised
    };
    const Row rows[] = {
        {"detect", "Detect", {}, 0.0f},
        {"compare", "Compare Original", {}, 0.0f},
        {"processMode", "Process Mode", {"动态", "静态"}, 0.0f},
        {"phaseAlign", "Phase Align", {}, 0.0f},
        {"maxDelay", "Max Delay", {"±25 ms", "±50 ms", "±150 ms"}, 0.5f},
    };
    auto p = makeProcessor();
    const auto& params = p->getParameters();
    // Rows are matched to parameters by position, so adding, removing or reordering a parameter
    // fails here even if each one is still correct by itself.
    ASSERT_EQ(params.size(), 5);
    for (int i = 0; i < 5; ++i) {
        const Row& r = rows[i];
        auto* param = dynamic_cast<juce::RangedAudioParameter*>(params[i]);
        ASSERT_NE(param, nullptr);
        EXPECT_EQ(param->getParameterID(), r.id);
        EXPECT_EQ(param->getName(100), r.name);
        EXPECT_EQ(param->getDefaultValue(), r.defaultValue) << r.id;
        EXPECT_EQ(param->getValue(), r.defaultValue) << r.id;
        // The parameter's class decides which check applies: a choice must offer exactly the
        // listed texts in order, and anything else must be a boolean whose row lists no choices.
        if (auto* choice = dynamic_cast<juce::AudioParameterChoice*>(param)) {
            ASSERT_EQ(choice->choices.size(), static_cast<int>(r.choices.size())) << r.id;
            for (int k = 0; k < choice->choices.size(); ++k)
                EXPECT_EQ(choice->choices[k], text(r.choices[static_cast<std::size_t>(k)]));
        } else {
            EXPECT_TRUE(r.choices.empty()) << r.id;
            EXPECT_NE(dynamic_cast<juce::AudioParameterBool*>(param), nullptr) << r.id;
        }
        EXPECT_EQ(params[i]->getVersionHint(), 1);
    }
}

TEST(ProcessorShell, AccessorsFollowTheChoices) {
    auto p = makeProcessor();
    EXPECT_EQ(p->selectedMaxDelayMs(), 50.0);
    // The shift capacity is the selected delay in samples plus 32: 50 ms at 48 kHz is 2400, giving
    // 2432. Further down, 150 ms at 44.1 kHz is 6615, giving 6647. It follows the rate passed in,
    // and no prepare is needed to ask for it.
    EXPECT_EQ(p->maxShiftFor(48000.0), 2432);
    EXPECT_EQ(p->selectedProcessMode(), vt::ProcessMode::Dynamic);
    EXPECT_FALSE(p->selectedPhaseEnabled());
    setParameter(*p, vtp::ParamId::maxDelay, 0.0f);
    EXPECT_EQ(p->selectedMaxDelayMs(), 25.0);
    setParameter(*p, vtp::ParamId::maxDelay, 1.0f);
    EXPECT_EQ(p->selectedMaxDelayMs(), 150.0);
    EXPECT_EQ(p->maxShiftFor(44100.0), 6647);
    setParameter(*p, vtp::ParamId::processMode, 1.0f);
    EXPECT_EQ(p->selectedProcessMode(), vt::ProcessMode::Static);
    setParameter(*p, vtp::ParamId::phaseAlign, 1.0f);
    EXPECT_TRUE(p->selectedPhaseEnabled());
    // The options mirror the three parameters, with the phase switch turned into
    // `AlignMode::Phase`. The ids are still empty at this stage; the names seen in a saved result
    // are not part of what this accessor returns.
    const AnalysisOptions o = p->analysisOptions();
    EXPECT_EQ(o.alignMode, AlignMode::Phase);
    EXPECT_EQ(o.processMode, ProcessMode::Static);
    EXPECT_EQ(o.maxDelayMs, 150.0);
    EXPECT_TRUE(o.referenceId.empty());
    EXPECT_TRUE(o.targetIds.empty());
}

//==============================================================================

TEST(LiveAudio, ReportedLatency) {
    struct Row {
        double rate;
        int maxDelayIndex;
        bool phase;
        // The sum of the maximum delay in samples, 32 and 520, with 2040 more when phase alignment
        // is on. At 48 kHz and 50 ms that is 2400 + 32 + 520 = 2952, and 4992 with phase. Only the
        // first term grows with the rate: 96 kHz at 25 ms is again 2400 samples and gives the same
        // 2952.
        int latency;
    };
    const Row rows[] = {
        {48000.0, 1, false, 2952}, {48000.0, 1, true, 4992},  {48000.0, 2, false, 7752},
        {44100.0, 1, false, 2757}, {96000.0, 0, false, 2952}, {96000.0, 2, true, 16992},
    };
    for (const Row& r : rows) {
        auto p = makeProcessor();
        setParameter(*p, vtp::ParamId::maxDelay, static_cast<float>(r.maxDelayIndex) / 2.0f);
        setParameter(*p, vtp::ParamId::phaseAlign, r.phase ? 1.0f : 0.0f);
        // The parameters are set first because the latency is worked out for the choices in force
        // at the prepare.
        prepare(*p, r.rate);
        EXPECT_EQ(p->getLatencySamples(), r.latency) << r.rate << " " << r.maxDelayIndex << " " << r.phase;
    }
}

TEST(LiveAudio, OutputIsTheInputAtTheLatencyUntilSomethingIsApplied) {
    const Material m = material(1.0, 48000.0);
    auto p = makeProcessor();
    prepare(*p, 48000.0);
    // The match is exact, not approximate: with nothing applied the samples pass through unaltered
    // and only arrive later. The check starts at sample 0, so it also covers the silence before
    // the first input emerges.
    EXPECT_EQ(worstAgainstDelayedInput(*p, m), 0.0f);

    // "compare" plays the unprocessed target even with an alignment applied.
    const AnalysisResult r = resultWith(alignment(-kDelay, -1), ResultStatus::Ready);
    // Restoring writes the parameters as well, "compare" among them, so the switch is turned on
    // after this call; set earlier, it would be overwritten by the saved value, off.
    restoreXml(*p, *stateWith(&r, "result"));
    ASSERT_TRUE(p->isApplied());
    setParameter(*p, vtp::ParamId::compare, 1.0f);
    // A second prepare empties the delay line, which the check from sample 0 needs. The alignment
    // has to survive it, since the last check of this test finds it still working once "compare"
    // is off.
    prepare(*p, 48000.0);
    EXPECT_EQ(worstAgainstDelayedInput(*p, m), 0.0f);
    setParameter(*p, vtp::ParamId::compare, 0.0f);
    EXPECT_LT(alignedResidual(*p, m), 1e-6);
}

TEST(LiveAudio, HostBuffersWithOtherChannelCounts) {
    auto p = makeProcessor();
    prepare(*p, 48000.0);
    juce::MidiBuffer midi;
    const std::vector<float> noise = testing::whiteNoise(512, 4);

    // Fewer channels than the buses: the one present is processed (delayed), nothing breaks.
    for (int channels : {0, 1, 3}) {
        juce::AudioBuffer<float> buffer(channels, 512);
        for (int c = 0; c < channels; ++c) buffer.copyFrom(c, 0, noise.data(), 512);
        p->processBlock(buffer, midi);
        // Zero is expected because the input has not come through yet: the three rounds together
        // feed at most 3 × 512 = 1536 samples, fewer than the latency of 2952. A non-zero value
        // here would mean that the channel had skipped the delay. With three channels, the third
        // belongs to the side-chain, hence the limit of two.
        for (int c = 0; c < std::min(channels, 2); ++c) EXPECT_EQ(buffer.getSample(c, 0), 0.0f) << channels;
        if (channels == 3) {
            EXPECT_EQ(buffer.getSample(2, 7), noise[7]);  // side-chain untouched
        }
    }
    // More channels than the buses: the extra ones come back as they went in.
    juce::AudioBuffer<float> wide(6, 512);
    // Channels 2 and 3 belong to the side-chain and 4 and 5 to no bus. All four must come back
    // unchanged; only the first two are output.
    for (int c = 0; c < 6; ++c) wide.copyFrom(c, 0, noise.data(), 512);
    p->processBlock(wide, midi);
    for (int c = 2; c < 6; ++c)
        for (int i = 0; i < 512; ++i) ASSERT_EQ(wide.getSample(c, i), noise[static_cast<std::size_t>(i)]) << c;
}

TEST(LiveAudio, OfflineHostModeLeavesAudioAlone) {
    auto p = makeProcessor(true);
    ASSERT_TRUE(p->isOfflineHost());
    prepare(*p, 48000.0);
    // No latency is reported in this mode, so the host has nothing to compensate, and the block
    // must come back sample for sample.
    EXPECT_EQ(p->getLatencySamples(), 0);
    juce::AudioBuffer<float> buffer(4, 256);
    const std::vector<float> noise = testing::whiteNoise(256, 8);
    for (int c = 0; c < 4; ++c) buffer.copyFrom(c, 0, noise.data(), 256);
    juce::MidiBuffer midi;
    p->processBlock(buffer, midi);
    for (int c = 0; c < 4; ++c)
        for (int i = 0; i < 256; ++i) ASSERT_EQ(buffer.getSample(c, i), noise[static_cast<std::size_t>(i)]);
    // Switching detection on has no effect here either: the tick that would start a capture leaves
    // the state idle.
    setParameter(*p, vtp::ParamId::detect, 1.0f);
    p->timerCallback();
    EXPECT_EQ(p->captureState(), CaptureState::Idle);
}

//==============================================================================

TEST(LiveCapture, DetectBeforePrepareWaitsForTheHost) {
    auto p = makeProcessor();
    setParameter(*p, vtp::ParamId::detect, 1.0f);
    p->timerCallback();
    EXPECT_EQ(p->captureState(), CaptureState::Idle);
    EXPECT_EQ(p->statusText(), text(kNotReady));
    // The same text is expected as status and as error. The error must go away once the capture
    // starts, while the status moves on to the capturing message.
    EXPECT_EQ(p->errorText(), text(kNotReady));
    EXPECT_EQ(parameterValue(*p, vtp::ParamId::detect), 1.0f);  // still on: retried on each tick
    prepare(*p, 48000.0);
    p->timerCallback();
    EXPECT_EQ(p->captureState(), CaptureState::Capturing);
    EXPECT_EQ(p->statusText(), text(kCapturing));
    EXPECT_TRUE(p->errorText().isEmpty());
}

TEST(LiveCapture, CapturesThatCannotBeAnalysed) {
    struct Row {
        const char* name;
        double seconds;
        bool playing;
        bool sideChainEnabled;
        bool referenceSilent;
        const char* message;
    };
    // Rows about the side-chain last 1.5 s so that they get past the one-second minimum; otherwise
    // the "too short" message would hide the one they are after.
    const Row rows[] = {
        {"shorter than a second", 0.5, true, true, false, kTooShort},
        {"transport stopped", 2.0, false, true, false, kTooShort},
        {"silent side-chain", 1.5, true, true, true, kSilentSide},
        {"side-chain disabled", 1.5, true, false, false, kSilentSide},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        auto p = makeProcessor();
        TestPlayHead head;
        head.playing = r.playing;
        p->setPlayHead(&head);
        if (!r.sideChainEnabled) {
            // The bus is switched off before the prepare, since a layout is settled while the
            // processor is not running. The reference is still handed to `detect` but has no
            // channels left to travel on.
            ASSERT_TRUE(p->getBus(true, 1)->enable(false));
        }
        prepare(*p, 48000.0);
        Material m = material(r.seconds, 48000.0);
        if (r.referenceSilent)
            for (auto& c : m.reference) std::fill(c.begin(), c.end(), 0.0f);
        // `detect` returning true means only that the cycle came to an end. A refused capture ends
        // it too, so the outcome is read from the messages and from `isApplied`.
        ASSERT_TRUE(detect(*p, m.target, m.reference));
        EXPECT_EQ(p->captureState(), CaptureState::Idle);
        EXPECT_EQ(p->statusText(), text(r.message));
        EXPECT_EQ(p->errorText(), text(r.message));
        EXPECT_FALSE(p->isApplied());
        // `head` is declared after `p` and is therefore destroyed first. Detaching it keeps the
        // processor from holding a pointer to a play head that no longer exists.
        p->setPlayHead(nullptr);
    }
}

// Routing is checked while detecting: a second of silent side-chain is said in the
// guide's line at once, and the line clears as soon as signal arrives.
TEST(LiveCapture, SilentSideChainIsSaidWhileDetecting) {
    const char* const kSilentNow = "侧链没有信号：请检查发送";
    auto p = makeProcessor();
    prepare(*p, 48000.0);
    setParameter(*p, vtp::ParamId::detect, 1.0f);
    p->timerCallback();
    ASSERT_EQ(p->captureState(), CaptureState::Capturing);
    const Material m = material(3.0, 48000.0);
    Channels silent = m.reference;
    for (auto& c : silent) std::fill(c.begin(), c.end(), 0.0f);

    // The cut points are whole blocks of 512: 84 blocks make 43008 samples (0.896 s) and 96 make
    // 49152 (1.024 s). They lie on either side of the one second after which silence is reported,
    // and the capture never sees a shortened block in between.
    process(*p, slice(m.target, 0, 43008), slice(silent, 0, 43008), 512);  // 0.9 s
    p->timerCallback();
    EXPECT_TRUE(p->errorText().isEmpty()) << "too early to tell";
    process(*p, slice(m.target, 43008, 49152), slice(silent, 43008, 49152), 512);  // past 1 s
    p->timerCallback();
    EXPECT_EQ(p->errorText(), text(kSilentNow));
    EXPECT_EQ(p->captureState(), CaptureState::Capturing);  // detection goes on

    process(*p, slice(m.target, 49152, 49664), slice(m.reference, 49152, 49664), 512);  // one block of signal
    p->timerCallback();
    EXPECT_TRUE(p->errorText().isEmpty());
    process(*p, slice(m.target, 49664, 144000), slice(m.reference, 49664, 144000), 512);
    setParameter(*p, vtp::ParamId::detect, 0.0f);
    ASSERT_TRUE(waitForAnalysis(*p));
    // The warning is advice only. The capture kept its silent first second, and the rest of the
    // three seconds is still enough to find and apply the alignment.
    EXPECT_TRUE(p->isApplied());
}

TEST(LiveCapture, WithoutPositionInformationEverythingIsCaptured) {
    auto p = makeProcessor();
    TestPlayHead head;
    // A play head that returns no position is not the same as one that says "stopped": with
    // nothing to go by, the blocks are collected, all 0.25 s of them.
    head.hasPosition = false;
    p->setPlayHead(&head);
    prepare(*p, 48000.0);
    setParameter(*p, vtp::ParamId::detect, 1.0f);
    p->timerCallback();
    const Material m = material(0.25, 48000.0);
    process(*p, m.target, m.reference, 512);
    EXPECT_DOUBLE_EQ(p->capturedSeconds(), 0.25);
    p->setPlayHead(nullptr);
}

// The Standalone's own player: only the main bus left on, and a position that never says
// playing. Device inputs 3-4 must still reach the side-chain and be captured.
TEST(LiveCapture, TheStandaloneDetectsWithoutATransport) {
    // JUCE hands this type to the next processor constructed, which is how the new instance learns
    // its wrapper. It is set back straight after the construction so that processors made by later
    // tests are not taken for standalone ones.
    juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_Standalone);
    std::unique_ptr<VeltraneAlignProcessor> p(dynamic_cast<VeltraneAlignProcessor*>(createPluginFilter()));
    juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_Undefined);
    ASSERT_NE(p, nullptr);
    // Leaves the side-chain off, as the player would. The prepare below has to bring it back,
    // which is what the checks for an enabled bus and four input channels establish.
    p->disableNonMainBuses();
    TestPlayHead head;
    head.playing = false;
    p->setPlayHead(&head);
    prepare(*p, 48000.0);
    EXPECT_TRUE(p->getBus(true, 1)->isEnabled());
    EXPECT_EQ(p->getTotalNumInputChannels(), 4);

    const Material m = material(3.0, 48000.0);
    ASSERT_TRUE(detect(*p, m.target, m.reference));
    EXPECT_EQ(p->statusText(), text(kApplied));
    const auto r = savedResult(*p);
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->tracks.size(), 1u);
    EXPECT_EQ(r->tracks[0].params.delaySamples, -kDelay);
    p->setPlayHead(nullptr);
}

TEST(LiveCapture, DetectionAppliesTheAlignment) {
    auto p = makeProcessor();
    prepare(*p, 48000.0);
    const Material m = material(3.0, 48000.0);
    ASSERT_TRUE(detect(*p, m.target, m.reference));
    EXPECT_EQ(p->statusText(), text(kApplied));
    EXPECT_TRUE(p->isApplied());
    EXPECT_EQ(p->captureState(), CaptureState::Idle);
    // Measured on other noise than was captured (seed 9 instead of 1), so the alignment must hold
    // for new audio with the same lag. The limit is looser than the 1e-6 used for hand-built
    // alignments, because this one was estimated from the signal.
    EXPECT_LT(alignedResidual(*p, material(1.0, 48000.0, kDelay, 9)), 1e-3);

    // "Process Mode" says dynamic, yet the live analysis is static.
    const auto r = savedResult(*p);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->options.processMode, ProcessMode::Static);
    EXPECT_EQ(r->options.referenceId, "reference (side-chain)");
    ASSERT_EQ(r->tracks.size(), 1u);
    EXPECT_EQ(r->tracks[0].trackId, "target (this track)");
    EXPECT_EQ(r->tracks[0].params.delaySamples, -kDelay);
    EXPECT_EQ(r->tracks[0].params.polarity, -1);

    p->clearAlignment();
    EXPECT_EQ(p->statusText(), text(kCleared));
    EXPECT_FALSE(p->isApplied());
    // No prepare comes before this check, so the delay line still holds older audio and the change
    // back may be faded. Skipping the latency of 2952 plus 2048 samples passes both; from there on
    // the output has to be the exact delayed input.
    EXPECT_EQ(worstAgainstDelayedInput(*p, material(1.0, 48000.0), 2952 + 2048), 0.0f);
}

TEST(LiveCapture, FailedAndLowConfidenceResults) {
    auto p = makeProcessor();
    prepare(*p, 48000.0);
    const Material m = material(2.0, 48000.0);
    ASSERT_TRUE(detect(*p, m.target, m.reference));
    ASSERT_TRUE(p->isApplied());

    // A silent target fails in its own analysis: reported, and the alignment stays.
    const Channels silence(2, std::vector<float>(m.target[0].size(), 0.0f));
    // The two bad outcomes are treated differently. A failed analysis says nothing about the
    // material, so the alignment from the first detection stays in force. The low-confidence
    // result further down is an answer, and it withdraws that alignment.
    ASSERT_TRUE(detect(*p, silence, m.reference));
    EXPECT_TRUE(p->statusText().startsWith(text("分析失败：")));
    // The message must be longer than its prefix, so that a reason follows the words for "analysis
    // failed".
    EXPECT_GT(p->statusText().length(), text("分析失败：").length());
    EXPECT_TRUE(p->isApplied());

    // A reference unrelated to the target: low confidence, and the alignment is withdrawn.
    const Channels unrelated = {testing::whiteNoise(96000, 50), testing::whiteNoise(96000, 51)};
    ASSERT_TRUE(detect(*p, m.target, unrelated));
    EXPECT_EQ(p->statusText(), text("置信度不足，未自动应用（可点击「强制应用」或扩大范围重试）"));
    EXPECT_FALSE(p->isApplied());
    EXPECT_EQ(savedResult(*p)->tracks[0].status, ResultStatus::LowConfidence);
}

TEST(LiveCapture, SearchRangeNeverExceedsThePreparedCapacity) {
    auto p = makeProcessor();
    prepare(*p, 48000.0);                            // capacity 2432 for "±50 ms"
    setParameter(*p, vtp::ParamId::maxDelay, 1.0f);  // "±150 ms", not yet prepared
    ASSERT_TRUE(detect(*p, material(2.0, 48000.0).target, material(2.0, 48000.0).reference));
    const auto r = savedResult(*p);
    ASSERT_TRUE(r.has_value());
    // The saved range shows what was really searched. The parameter asks for 150 ms, but the
    // buffers were sized for 50, and a delay found beyond them could not be played. The options
    // are therefore cut to what the capacity of 2432 allows: 2400 / 48000 = 50 ms.
    EXPECT_DOUBLE_EQ(r->options.maxDelayMs, 50.0);  // (2432 - 32) samples at 48 kHz
}

TEST(LiveCapture, FullMemoryStopsByItselfAndAnalysisRefusesANewCapture) {
    const double rate = 8000.0;  // 30 s of capture memory is 240000 samples here
    auto p = makeProcessor();
    prepare(*p, rate);
    setParameter(*p, vtp::ParamId::detect, 1.0f);
    p->timerCallback();
    // One second more than fits: 248000 samples against 240000. The limit falls inside the 59th
    // block of 4096 (58 blocks are 237568 samples), so the capture has to take part of a block to
    // arrive at exactly 30.0 s.
    const Material m = material(31.0, rate, 40.0);
    process(*p, m.target, m.reference, 4096);
    EXPECT_DOUBLE_EQ(p->capturedSeconds(), 30.0);
    // Filling up does not change the state by itself, since the audio path only stops collecting.
    // The next timer tick notices it, turns "detect" off and starts the analysis.
    EXPECT_EQ(p->captureState(), CaptureState::Capturing);
    p->timerCallback();
    EXPECT_EQ(parameterValue(*p, vtp::ParamId::detect), 0.0f);  // switched off through the host
    EXPECT_EQ(p->captureState(), CaptureState::Analyzing);
    EXPECT_EQ(p->statusText(), text("分析中（30.0 秒素材）…"));
    EXPECT_TRUE(p->errorText().isEmpty());

    setParameter(*p, vtp::ParamId::detect, 1.0f);
    p->timerCallback();
    // The analysis runs alongside the test and may have finished before this tick, in which case
    // the request is not refused. Only while it is still running must the switch fall back to off.
    if (p->captureState() == CaptureState::Analyzing) {
        EXPECT_EQ(parameterValue(*p, vtp::ParamId::detect), 0.0f);
    }
    ASSERT_TRUE(waitForAnalysis(*p));
}

TEST(LiveCapture, ReprepareInterruptsACapture) {
    auto p = makeProcessor();
    prepare(*p, 48000.0);
    setParameter(*p, vtp::ParamId::detect, 1.0f);
    p->timerCallback();
    const Material m = material(0.5, 48000.0);
    process(*p, m.target, m.reference, 512);
    // The samples collected so far were taken at 48 kHz and would be misread at 44.1 kHz, so the
    // prepare drops them instead of keeping a mixed capture. The counter returns to zero and the
    // message asks for a new detection.
    prepare(*p, 44100.0);
    EXPECT_EQ(p->captureState(), CaptureState::Idle);
    EXPECT_EQ(p->statusText(), text(kInterrupted));
    EXPECT_EQ(p->capturedSeconds(), 0.0);
    p->timerCallback();  // "detect" is still on: a fresh capture starts
    EXPECT_EQ(p->captureState(), CaptureState::Capturing);
}

TEST(LiveCapture, ForcingALowConfidenceResult) {
    auto p = makeProcessor();
    prepare(*p, 48000.0);
    const AnalysisResult low = resultWith(alignment(-kDelay, -1), ResultStatus::LowConfidence);
    restoreXml(*p, *stateWith(&low, "none"));
    EXPECT_FALSE(p->isApplied());

    p->setForceLowConfidence(true);
    EXPECT_EQ(p->statusText(), text(kForced));
    EXPECT_TRUE(p->isApplied());
    EXPECT_LT(alignedResidual(*p, material(1.0, 48000.0)), 1e-6);
    // Saved as "forced" and not "result", so that a later restore can tell an alignment the user
    // insisted on from one that was applied on its own merit.
    EXPECT_EQ(stateXml(*p)->getStringAttribute("active"), "forced");

    p->setForceLowConfidence(false);
    EXPECT_EQ(p->statusText(), text(kUnforced));
    EXPECT_FALSE(p->isApplied());
    EXPECT_EQ(stateXml(*p)->getStringAttribute("active"), "none");

    // Results that may not be forced, and forcing a ready result, change nothing.
    for (const AnalysisResult& r : {resultWith(alignment(-kDelay, -1), ResultStatus::LowConfidence, true),
                                    resultWith(alignment(-kDelay, -1), ResultStatus::Ready)}) {
        restoreXml(*p, *stateWith(&r, "none"));
        // Clearing first puts a known text in the status line. If the force request were acted on,
        // or even answered, the text would change; finding it untouched afterwards shows that the
        // request had no effect.
        p->clearAlignment();
        p->setForceLowConfidence(true);
        EXPECT_FALSE(p->isApplied());
        EXPECT_EQ(p->statusText(), text(kCleared));
    }
}

TEST(LiveCapture, SmallerMaxDelayWithdrawsTheAppliedAlignment) {
    auto p = makeProcessor();
    setParameter(*p, vtp::ParamId::maxDelay, 1.0f);
    prepare(*p, 48000.0);
    // A shift of 5000 samples is about 104 ms at 48 kHz. It fits the 7232 samples held for "±150
    // ms" but not the 2432 for "±50 ms", so the second prepare has to withdraw it.
    const AnalysisResult r = resultWith(alignment(-5000, 1), ResultStatus::Ready);
    restoreXml(*p, *stateWith(&r, "result", 2));
    ASSERT_TRUE(p->isApplied());
    setParameter(*p, vtp::ParamId::maxDelay, 0.5f);
    prepare(*p, 48000.0);
    EXPECT_FALSE(p->isApplied());
    EXPECT_EQ(p->statusText(), text(kExceedsMaxDelay));
}

//==============================================================================

TEST(SavedState, WithoutAResult) {
    auto p = makeProcessor();
    const auto xml = stateXml(*p);
    ASSERT_NE(xml, nullptr);
    EXPECT_TRUE(xml->hasTagName("PARAMS"));
    // The attribute must exist even though it is empty, so a state without a result has the same
    // shape as one with a result.
    EXPECT_TRUE(xml->hasAttribute("resultJson"));
    EXPECT_EQ(xml->getStringAttribute("resultJson"), "");
    EXPECT_EQ(xml->getStringAttribute("active"), "none");
    EXPECT_EQ(xml->getNumChildElements(), 5);

    auto q = makeProcessor();
    prepare(*q, 48000.0);
    restoreXml(*q, *xml);
    EXPECT_FALSE(q->isApplied());
    EXPECT_FALSE(savedResult(*q).has_value());
}

TEST(SavedState, ResultAndParametersComeBack) {
    auto p = makeProcessor();
    prepare(*p, 48000.0);
    const AnalysisResult r = resultWith(alignment(-kDelay, -1), ResultStatus::Ready);
    restoreXml(*p, *stateWith(&r, "result", 0, false, true));
    EXPECT_TRUE(p->isApplied());
    EXPECT_EQ(parameterValue(*p, vtp::ParamId::detect), 0.0f);  // saved on, restored off
    EXPECT_EQ(p->selectedMaxDelayMs(), 25.0);
    // The instance was prepared for 50 ms and the saved state asks for 25, so the latency falls
    // from 2952 to 1752. The alignment is applied after that change and fits, as 240 is well
    // within 1200 + 32.
    EXPECT_EQ(p->getLatencySamples(), 1200 + 32 + 520);  // re-prepared for the restored range
    EXPECT_LT(alignedResidual(*p, material(1.0, 48000.0)), 1e-6);

    // Cleared: the document stays, nothing is applied, before and after a round trip.
    p->clearAlignment();
    auto cleared = stateXml(*p);
    EXPECT_EQ(cleared->getStringAttribute("active"), "none");
    // Clearing only stops the alignment from being played. The document is kept and saved, so
    // "active" alone decides whether a restore applies it.
    EXPECT_FALSE(cleared->getStringAttribute("resultJson").isEmpty());
    auto q = makeProcessor();
    prepare(*q, 48000.0);
    restoreXml(*q, *cleared);
    EXPECT_FALSE(q->isApplied());
    ASSERT_TRUE(savedResult(*q).has_value());
    EXPECT_EQ(savedResult(*q)->tracks[0].params.delaySamples, -kDelay);

    // Forced: applied again and still marked forced.
    const AnalysisResult low = resultWith(alignment(-kDelay, -1), ResultStatus::LowConfidence);
    restoreXml(*q, *stateWith(&low, "forced"));
    EXPECT_TRUE(q->isApplied());
    EXPECT_EQ(stateXml(*q)->getStringAttribute("active"), "forced");
}

TEST(SavedState, DataThatIsNotOursChangesNothing) {
    auto p = makeProcessor();
    prepare(*p, 48000.0);
    const AnalysisResult r = resultWith(alignment(-kDelay, -1), ResultStatus::Ready);
    // Uses "±150 ms" because it is not the default. A rejected block that still reset the
    // parameters would show up as 50 ms.
    restoreXml(*p, *stateWith(&r, "result", 2));
    ASSERT_TRUE(p->isApplied());
    const juce::MemoryBlock before = saveState(*p);

    juce::MemoryBlock garbage;
    // The length is given because the literal contains a zero byte, at which a string function
    // would stop.
    for (int i = 0; i < 300; ++i) garbage.append("\x13\x37\xff\x00", 4);
    juce::XmlElement foreign("OTHER_PLUGIN");
    foreign.setAttribute("resultJson", stateWith(&r, "none")->getStringAttribute("resultJson"));
    // Wrapped exactly as the framework does it, and carrying a usable document, so the root
    // element's name is what has to give it away. The third block is the reverse: the right root
    // element without the binary wrapper.
    juce::MemoryBlock foreignBlock;
    juce::AudioProcessor::copyXmlToBinary(foreign, foreignBlock);
    juce::MemoryBlock plainXml;
    plainXml.append("<PARAMS active=\"none\"/>", 23);

    for (const juce::MemoryBlock* data : {&garbage, &foreignBlock, &plainXml}) {
        p->setStateInformation(data->getData(), static_cast<int>(data->getSize()));
        EXPECT_TRUE(p->isApplied());
        EXPECT_EQ(p->selectedMaxDelayMs(), 150.0);
        EXPECT_EQ(saveState(*p), before);
    }
    p->setStateInformation(nullptr, 0);
    EXPECT_EQ(saveState(*p), before);
}

TEST(SavedState, UnreadableResultDocumentRestoresOnlyTheParameters) {
    auto p = makeProcessor();
    prepare(*p, 48000.0);
    const AnalysisResult r = resultWith(alignment(-kDelay, -1), ResultStatus::Ready);
    restoreXml(*p, *stateWith(&r, "result"));
    ASSERT_TRUE(p->isApplied());

    // Range index 0 differs from the one in force, so reading back 25 ms proves that the
    // parameters were taken even though the document was refused. The old alignment goes as well:
    // it belongs to a state that has just been replaced.
    auto xml = stateWith(&r, "result", 0);
    const juce::String doc = xml->getStringAttribute("resultJson");
    for (const juce::String& bad : {doc.replace("veltrane-align-result/1", "veltrane-align-result/9"),
                                    doc.substring(0, doc.length() / 2), juce::String("not json")}) {
        xml->setAttribute("resultJson", bad);
        restoreXml(*p, *xml);
        EXPECT_FALSE(p->isApplied());
        EXPECT_EQ(p->selectedMaxDelayMs(), 25.0);
        EXPECT_FALSE(savedResult(*p).has_value());
        restoreXml(*p, *stateWith(&r, "result"));  // back to an applied alignment for the next row
    }
}

TEST(SavedState, RestoredAlignmentBeyondTheCapacity) {
    // Saved with "±50 ms" but a delay only "±150 ms" can hold: refused, nothing plays.
    auto p = makeProcessor();
    prepare(*p, 48000.0);
    const AnalysisResult previous = resultWith(alignment(-kDelay, -1), ResultStatus::Ready);
    restoreXml(*p, *stateWith(&previous, "result"));
    ASSERT_TRUE(p->isApplied());
    const AnalysisResult far = resultWith(alignment(-5000, -1), ResultStatus::Ready);
    restoreXml(*p, *stateWith(&far, "result"));
    EXPECT_FALSE(p->isApplied());
    EXPECT_EQ(p->statusText(), text(kBeyondCapacity));
    EXPECT_EQ(p->getLatencySamples(), 2952);
    // Without a prepare in between, the previous alignment might still be sounding inside the
    // delay line, so the check begins past the latency and a possible fade.
    EXPECT_EQ(worstAgainstDelayedInput(*p, material(1.0, 48000.0), 2952 + 2048), 0.0f);  // the previous one is gone

    // Saved with "±150 ms": the restore re-prepares (new latency) and applies it.
    restoreXml(*p, *stateWith(&far, "result", 2));
    EXPECT_TRUE(p->isApplied());
    EXPECT_EQ(p->getLatencySamples(), 7752);
    EXPECT_LT(alignedResidual(*p, material(1.0, 48000.0, 5000)), 1e-6);
}

TEST(SavedState, RestoredPhaseAlignmentGetsItsLookahead) {
    auto p = makeProcessor();
    prepare(*p, 48000.0);
    ASSERT_EQ(p->getLatencySamples(), 2952);
    AlignParams withPhase = alignment(-kDelay, -1);
    withPhase.phase.enabled = true;
    // One section is enough to make the result need the extra 2040 samples of latency, 2952 + 2040
    // = 4992. The need comes from the restored result itself, as the parameter that would normally
    // ask for it is off.
    withPhase.phase.sections = {{0.5, 1000.0, 1}};
    const AnalysisResult r = resultWith(withPhase, ResultStatus::Ready);
    restoreXml(*p, *stateWith(&r, "result"));  // "Phase Align" itself stays off
    EXPECT_TRUE(p->isApplied());
    EXPECT_EQ(p->getLatencySamples(), 4992);
    // Applied whole after the re-prepare: no "time only" message is left behind.
    EXPECT_EQ(p->statusText(), juce::String());
    EXPECT_EQ(p->errorText(), juce::String());
    // Phase sections active: the output is no longer the plain aligned target.
    EXPECT_GT(alignedResidual(*p, material(1.0, 48000.0)), 1e-2);
}

// The framework's binary wrapping around `text`, with its own length field unless given.
juce::MemoryBlock wrapped(std::string_view text, std::optional<std::uint32_t> length = std::nullopt) {
    juce::MemoryBlock block;
    // Layout: four bytes of magic, four bytes of text length, the text, and one zero byte that the
    // length does not count. With a length passed in, the closing zero is left out, so the block
    // ends on the last byte of the text and a reader that runs past it leaves the data.
    const std::uint32_t magic = 0x21324356;  // "VC2!"
    const std::uint32_t n = length.value_or(static_cast<std::uint32_t>(text.size()));
    block.append(&magic, 4);
    block.append(&n, 4);
    block.append(text.data(), text.size());
    if (!length) block.append("", 1);
    return block;
}

// Blobs that hung or overran the framework's XML parser, and others not shaped as we write
// them: each is ignored before any parser sees it, promptly, and changes nothing.
TEST(SavedState, MalformedBlobsAreIgnoredBeforeTheParser) {
    auto p = makeProcessor();
    prepare(*p, 48000.0);
    const AnalysisResult r = resultWith(alignment(-kDelay, -1), ResultStatus::Ready);
    restoreXml(*p, *stateWith(&r, "result", 2));
    ASSERT_TRUE(p->isApplied());
    const juce::MemoryBlock before = saveState(*p);

    // The parser looped for minutes on this one (a stray declaration inside an element).
    const std::string_view loops("<?xml v engTF?>\n<S><e=\"0F-8\"RA\x01<?xml\xc3\xdd\xaa?>e=", 43);
    const std::string deep = std::string(200, '<').append("PARAMS>");
    std::string nested;
    for (int i = 0; i < 100; ++i) nested += "<a>";
    for (int i = 0; i < 100; ++i) nested += "</a>";
    struct Row {
        const char* name;
        juce::MemoryBlock blob;
    };
    const Row rows[] = {
        {"parser loop, as found", wrapped(loops, 0xe4)},
        {"parser loop, honest length", wrapped(loops)},
        {"lone UTF-8 lead byte at the end", wrapped("<PARAMS a=\"\xe5", 12)},
        {"length beyond the data", wrapped("<PARAMS/>", 4000)},
        {"empty text", wrapped("", 0)},
        {"NUL inside the text", wrapped(std::string_view("<PARAMS/>\0<x", 12))},
        {"overlong UTF-8", wrapped("<PARAMS a=\"\xc0\xaf\"/>")},
        {"encoded surrogate", wrapped("<PARAMS a=\"\xed\xa0\x80\"/>")},
        {"unterminated comment", wrapped("<PARAMS><!-- <PARAM/></PARAMS>")},
        {"declaration without end", wrapped("<?xml version=\"1.0\" <PARAMS/>")},
        {"mismatched closing tag", wrapped("<PARAMS><PARAM id=\"x\"></PARAMX></PARAMS>")},
        {"unquoted attribute", wrapped("<PARAMS active=none/>")},
        {"bad entity", wrapped("<PARAMS active=\"&bogus;\"/>")},
        {"reference to NUL", wrapped("<PARAMS active=\"&#0;\"/>")},
        {"text content", wrapped("<PARAMS>text</PARAMS>")},
        {"trailing element", wrapped("<PARAMS/><PARAMS/>")},
        {"nested too deep", wrapped(nested)},
        {"many opening brackets", wrapped(deep)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        p->setStateInformation(row.blob.getData(), static_cast<int>(row.blob.getSize()));
        // Both checks are needed: the first finds the alignment still playing, and the second,
        // byte for byte, finds that neither the parameters nor the document moved.
        EXPECT_TRUE(p->isApplied());
        EXPECT_EQ(saveState(*p), before);
    }

    // What the gate lets through: the shapes the framework writes, quotes of either kind,
    // entities and character references, line breaks between elements.
    const std::string_view fine =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PARAMS active='none' note=\"a&amp;b &#x4E2D;&#25991;\">\n"
        "  <PARAM id=\"maxDelay\" value=\"0.0\"/>\n</PARAMS>\n";
    const juce::MemoryBlock good = wrapped(fine);
    p->setStateInformation(good.getData(), static_cast<int>(good.getSize()));
    // These two values differ from the state before it, which was applied at 150 ms, so they show
    // that the text was really read and not ignored like the rows above.
    EXPECT_FALSE(p->isApplied());
    EXPECT_EQ(p->selectedMaxDelayMs(), 25.0);
}

// Only the two values we write apply an alignment on restore.
TEST(SavedState, OnlyKnownActiveValuesApply) {
    const AnalysisResult r = resultWith(alignment(-kDelay, -1), ResultStatus::Ready);
    // The comparison is exact, including case. An unknown or empty value counts as "none", so a
    // damaged attribute leads to unprocessed sound and not to an unexpected shift.
    const std::pair<const char*, bool> rows[] = {{"result", true}, {"forced", true},  {"none", false},
                                                 {"", false},      {"RESULT", false}, {"applied", false}};
    for (const auto& [active, applied] : rows) {
        SCOPED_TRACE(active);
        auto p = makeProcessor();
        prepare(*p, 48000.0);
        restoreXml(*p, *stateWith(&r, active));
        EXPECT_EQ(p->isApplied(), applied);
        EXPECT_TRUE(savedResult(*p).has_value());  // the document itself is kept either way
    }
}

// Saving what was just restored gives the same bytes as saving it again after another
// restore, whatever the restored document held.
TEST(SavedState, SavingARestoredStateIsAFixedPoint) {
    // Low confidence together with "forced" in the states below makes the restore do the most
    // work: the document is read, the alignment applied, and the marker written back.
    AnalysisResult r = resultWith(alignment(-kDelay, -1), ResultStatus::LowConfidence);
    r.tracks[0].warnings = {"极性由相位拟合确定"};
    const std::string document = toJson(r);
    // A damaged project: a warning in its document cut inside a multi-byte character.
    juce::MemoryBlock damaged;
    ASSERT_TRUE(juce::File(VT_PLUGIN_TEST_DATA "/invalid-utf8-result.state").loadFileAsData(damaged));
    // A lone surrogate written as a JSON escape: valid text that reads back as invalid UTF-8.
    std::string escaped = document;
    // Relies on the document holding these characters unescaped; if they were not found, `replace`
    // would throw. The doubled backslash leaves the six characters of a JSON escape in the text,
    // so the bytes are valid until the JSON reader turns them into a character.
    escaped.replace(escaped.find("极性"), std::string("极性").size(), "\\ud800");
    auto xmlEscaped = stateWith(nullptr, "forced");
    xmlEscaped->setAttribute("resultJson", juce::String::fromUTF8(escaped.c_str()));
    juce::MemoryBlock escapedBlob;
    juce::AudioProcessor::copyXmlToBinary(*xmlEscaped, escapedBlob);
    const juce::MemoryBlock plainBlob = [&] {
        juce::MemoryBlock b;
        juce::AudioProcessor::copyXmlToBinary(*stateWith(&r, "forced"), b);
        return b;
    }();

    const std::pair<const char*, juce::MemoryBlock> rows[] = {
        {"damaged project", damaged}, {"escaped surrogate", escapedBlob}, {"plain", plainBlob}};
    for (const auto& [name, blob] : rows) {
        SCOPED_TRACE(name);
        auto first = makeProcessor();
        prepare(*first, 48000.0);
        first->setStateInformation(blob.getData(), static_cast<int>(blob.getSize()));
        // This first save may differ from the blob, since a damaged warning can be repaired on the
        // way in. What must hold is that the repair happens once: restoring `once` elsewhere and
        // saving it again yields the same bytes, so a project does not drift with each load.
        const juce::MemoryBlock once = saveState(*first);
        auto second = makeProcessor();
        prepare(*second, 48000.0);
        second->setStateInformation(once.getData(), static_cast<int>(once.getSize()));
        EXPECT_EQ(saveState(*second), once);
    }
}

// A host's state as written, value by value: each is kept as the parameter would hold it
// (snapped to its steps, clamped, the default where there is no number), whatever the
// restoring instance held before, and saves back the same from a fresh instance or not.
TEST(SavedState, RestoredParametersAreNormalised) {
    struct Param {
        const char* id;
        const char* value;  // nullptr: a child without a value
    };
    struct Row {
        const char* name;
        std::vector<Param> children;
        // Expected after the restore, in the parameters' own units (indices, 0 or 1).
        float compare, maxDelay, phaseAlign, processMode;
    };
    const std::vector<Param> plain = {
        {"compare", "0.0"}, {"detect", "0.0"}, {"maxDelay", "1.0"}, {"phaseAlign", "0.0"}, {"processMode", "0.0"}};
    // Starts from the plain children, leaves out `drop`, then replaces each changed id in place or
    // appends it if it is not there. The "misspelt" row uses both: "phaseAlign" is dropped and
    // "vhaseAlign" added at the end.
    const auto with = [&](std::vector<Param> changes, const char* drop = nullptr) {
        std::vector<Param> out;
        for (const Param& p : plain)
            if (drop == nullptr || std::string_view(p.id) != drop) out.push_back(p);
        for (const Param& c : changes) {
            const auto at =
                std::find_if(out.begin(), out.end(), [&](const Param& p) { return std::string_view(p.id) == c.id; });
            if (at != out.end()) *at = c;
            else out.push_back(c);
        }
        return out;
    };
    // `with` replaces by id and so cannot produce a duplicate; the second "maxDelay" is appended
    // by hand. The first, 0.0, has to win over 2.0.
    std::vector<Param> twice = with({{"maxDelay", "0.0"}});
    twice.push_back({"maxDelay", "2.0"});
    // Numbers out of range and text that is no number part ways here. "1e30" is a number and is
    // clamped to the top index, 1; "1e400" does not fit a double and gives the default, 0. "2abc"
    // likewise gives the default index 1 and not 2: a valid beginning is not enough.
    const Row rows[] = {
        {"as written", plain, 0, 1, 0, 0},
        // A choice rounds half to even, as the parameter itself does.
        {"between steps, down", with({{"maxDelay", "1.4"}, {"processMode", "0.5"}}), 0, 1, 0, 0},
        {"between steps, up", with({{"maxDelay", "1.6"}, {"processMode", "0.7"}}), 0, 2, 0, 1},
        {"bool between steps", with({{"phaseAlign", "0.6"}, {"compare", "0.4"}}), 0, 1, 1, 0},
        {"above the range", with({{"maxDelay", "7"}, {"compare", "3.5"}, {"processMode", "1e30"}}), 1, 2, 0, 1},
        {"below the range", with({{"maxDelay", "-3"}, {"phaseAlign", "-1"}}), 0, 0, 0, 0},
        {"infinite", with({{"maxDelay", "inf"}, {"processMode", "-inf"}}), 0, 2, 0, 0},
        {"missing parameter", with({}, "phaseAlign"), 0, 1, 0, 0},
        {"misspelt id, not a parameter", with({{"vhaseAlign", "1.0"}}, "phaseAlign"), 0, 1, 0, 0},
        {"child without a value", with({{"phaseAlign", nullptr}, {"maxDelay", nullptr}}), 0, 1, 0, 0},
        {"not a number", with({{"maxDelay", "nan"}, {"phaseAlign", "NaN"}, {"compare", "yes"}}), 0, 1, 0, 0},
        {"numbers that are not quite", with({{"maxDelay", "2abc"}, {"processMode", ""}, {"compare", "1e400"}}), 0, 1, 0,
         0},
        {"no parameters at all", {}, 0, 1, 0, 0},
        {"duplicate: the first counts", twice, 0, 0, 0, 0},
    };

    // What the second instance held before: nothing at its default, and an alignment applied.
    const AnalysisResult r = resultWith(alignment(-kDelay, -1), ResultStatus::Ready);
    // The second instance starts with 150 ms, phase on, "compare" on and the static mode. If the
    // restore skipped a missing or unreadable value instead of setting the default, that older
    // value would remain and the two saves would differ.
    auto otherState = stateWith(&r, "result", 2, true);
    for (auto* child : otherState->getChildIterator())
        if (child->getStringAttribute("id") == "compare" || child->getStringAttribute("id") == "processMode")
            child->setAttribute("value", 1.0);

    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        juce::XmlElement xml("PARAMS");
        xml.setAttribute("resultJson", juce::String());
        xml.setAttribute("active", "none");
        xml.setAttribute("stray", "kept nowhere");
        for (const Param& p : row.children) {
            auto* child = xml.createNewChildElement("PARAM");
            child->setAttribute("id", p.id);
            if (p.value != nullptr) child->setAttribute("value", p.value);
        }

        auto fresh = makeProcessor();
        prepare(*fresh, 48000.0);
        restoreXml(*fresh, xml);
        auto other = makeProcessor();
        prepare(*other, 48000.0);
        restoreXml(*other, *otherState);
        ASSERT_TRUE(other->isApplied());
        ASSERT_TRUE(other->selectedPhaseEnabled());
        restoreXml(*other, xml);

        const juce::MemoryBlock saved = saveState(*fresh);
        EXPECT_EQ(saveState(*other), saved)
            << stateXml(*other)->toString(juce::XmlElement::TextFormat().withoutHeader())
            << stateXml(*fresh)->toString(juce::XmlElement::TextFormat().withoutHeader());
        EXPECT_EQ(other->getLatencySamples(), fresh->getLatencySamples());  // prepared for the same choices
        // The saved tree holds every parameter once, with its value, and nothing else.
        const auto savedXml = stateXml(*fresh);
        EXPECT_FALSE(savedXml->hasAttribute("stray"));
        ASSERT_EQ(savedXml->getNumChildElements(), 5);
        const std::pair<const char*, float> expected[] = {{vtp::ParamId::compare, row.compare},
                                                          {vtp::ParamId::detect, 0.0f},
                                                          {vtp::ParamId::maxDelay, row.maxDelay},
                                                          {vtp::ParamId::phaseAlign, row.phaseAlign},
                                                          {vtp::ParamId::processMode, row.processMode}};
        // Children are checked by position as well as by id: the save writes them in this fixed
        // order, which the byte comparisons of whole states depend on.
        int index = 0;
        for (const auto& [id, value] : expected) {
            SCOPED_TRACE(id);
            const auto* child = savedXml->getChildElement(index++);
            EXPECT_EQ(child->getStringAttribute("id"), id);
            ASSERT_TRUE(child->hasAttribute("value"));
            EXPECT_EQ(child->getDoubleAttribute("value"), static_cast<double>(value));
        }

        // What the processor goes by is the snapped value, in both instances.
        for (VeltraneAlignProcessor* p : {fresh.get(), other.get()}) {
            EXPECT_EQ(p->selectedMaxDelayMs(), vtp::maxDelayMsForIndex(static_cast<int>(row.maxDelay)));
            EXPECT_EQ(p->selectedPhaseEnabled(), row.phaseAlign > 0.5f);
            EXPECT_EQ(p->selectedProcessMode(), row.processMode > 0.5f ? ProcessMode::Static : ProcessMode::Dynamic);
            for (const auto& [id, value] : expected) {
                SCOPED_TRACE(id);
                // Checked on both scales: the raw value is the index itself, for example 1 for
                // "±50 ms", while the host sees it normalised as 0.5.
                EXPECT_EQ(p->parameters.getRawParameterValue(id)->load(), value);
                EXPECT_EQ(parameterValue(*p, id), p->parameters.getParameter(id)->convertTo0to1(value));
            }
            EXPECT_FALSE(p->isApplied());
        }
    }

    // A state without parameters restores as a fresh instance saves.
    auto untouched = makeProcessor();
    auto restored = makeProcessor();
    // Given a result and changed parameters first, so there is something to undo. The empty root
    // has neither children nor the two attributes, and it must still remove the document along
    // with the parameters.
    restoreXml(*restored, *otherState);
    juce::XmlElement empty("PARAMS");
    restoreXml(*restored, empty);
    EXPECT_EQ(saveState(*restored), saveState(*untouched));
}

//==============================================================================

TEST(Lifecycle, DestroyingDuringAnalysisReturnsPromptly) {
    auto p = makeProcessor();
    prepare(*p, 48000.0);
    setParameter(*p, vtp::ParamId::detect, 1.0f);
    p->timerCallback();
    // Exactly the 30 s that fill the memory, 1440000 samples. The tick after it therefore starts
    // the analysis by itself, with "detect" still on, and on the longest material a capture can
    // hold.
    const Material m = material(30.0, 48000.0);
    process(*p, m.target, m.reference, 4096);
    p->timerCallback();  // memory full: the analysis starts
    ASSERT_EQ(p->captureState(), CaptureState::Analyzing);
    const auto start = std::chrono::steady_clock::now();
    // The analysis is still running at this point, so the destructor has to cancel it and wait for
    // it to stop. Returning without waiting would leave it working on a processor that is gone.
    p.reset();
    // A hang guard, not a speed test: an uncancelled 30 s analysis takes far longer.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 10.0);
}

}  // namespace
}  // namespace vt::plugintest
