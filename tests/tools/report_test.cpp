// The alignment report: where its zoom and its close-up go, what its correlation plot
// marks, how a band's summation is read from its residual phase, which stretches it
// shades as bypassed, that what it draws reduced from the tracks (and from a render) is
// what the full waveform visual gives, what each target's drawing holds (names
// escaped), and that analyze, align and batch write it.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "analysis/analyze.h"
#include "cli_fixture.h"
#include "json/utf8_text.h"
#include "phase/phase_decision.h"
#include "render/track_render.h"
#include "report.h"
#include "support/test_signals.h"
#include "visual/waveform_visual.h"

namespace vtcli {
namespace {

using vt::clitest::Cli;
using vt::clitest::CliRun;
using vt::clitest::slurp;
namespace fs = std::filesystem;

TEST(ReportLayout, ZoomGoesToTheLoudestSecondOfTheRegion) {
    constexpr double rate = 1000;
    std::vector<float> signal(8000, 0.01f);
    for (int i = 3200; i < 4200; ++i) signal[i] = 0.5f;  // the loud second
    for (int i = 6000; i < 8000; ++i)
        signal[i] = 0.9f;  // louder: outside the first regions, the earliest loud second of the whole
    struct Case {
        long long start, end, expected;
    };
    for (const Case& c : {Case{0, 6000, 3200}, Case{1000, 6000, 3200}, Case{4100, 4900, 4100}, Case{0, 8000, 6000}}) {
        SCOPED_TRACE(std::to_string(c.start) + ":" + std::to_string(c.end));
        EXPECT_EQ(loudestSecond(signal, rate, c.start, c.end), c.expected);
    }
}

TEST(ReportLayout, BandSummationFollowsTheResidualPhase) {
    EXPECT_NEAR(bandSummationDb(0.0), 0.0, 1e-12);
    EXPECT_NEAR(bandSummationDb(std::numbers::pi / 2), 20.0 * std::log10(std::sqrt(0.5)), 1e-9);
    EXPECT_NEAR(bandSummationDb(-std::numbers::pi / 2), bandSummationDb(std::numbers::pi / 2), 1e-12);
    EXPECT_LT(bandSummationDb(std::numbers::pi), -100.0);
}

TEST(ReportLayout, BypassedNodesShadeHalfwayToTheirNeighbours) {
    std::vector<vt::DelayPoint> curve(5);
    for (int i = 0; i < 5; ++i) curve[i].pos = 100 * i;
    curve[1].bypassed = curve[2].bypassed = curve[4].bypassed = true;
    const auto stretches = bypassedStretches(curve, -20, 480);
    EXPECT_EQ(stretches, (std::vector<std::pair<long long, long long>>{{50, 250}, {350, 480}}));
    curve[0].bypassed = true;
    EXPECT_EQ(bypassedStretches(curve, -20, 480).front(), (std::pair<long long, long long>{-20, 250}));
}

TEST(ReportLayout, CloseUpFindsTheSharpestJumpInLevel) {
    constexpr double rate = 48000;
    struct Case {
        const char* name;
        std::vector<float> signal;
        long long first, end, onset;
    };
    std::vector<Case> cases;
    {
        // Silence, then a burst that starts off the millisecond grid.
        std::vector<float> s(48000, 0.0f);
        const auto burst = vt::testing::whiteNoise(9000, 3, 0.5f);
        std::copy(burst.begin(), burst.end(), s.begin() + 20011);
        cases.push_back({"burst after silence", s, 0, 48000, 20011});
        cases.push_back({"searched from a later start", s, 4800, 48000, 20011});
    }
    {
        // Steady noise throughout, and a loud click in it: the click, not the noise's start.
        auto s = vt::testing::whiteNoise(48000, 4, 0.05f);
        for (int i = 33300; i < 33340; ++i) s[i] = 0.9f * (i % 2 ? 1.0f : -1.0f);
        cases.push_back({"click in noise", s, 0, 48000, 33300});
    }
    {
        // A soft onset that grows loud: where it starts, not where it is loudest.
        std::vector<float> s(48000, 0.0f);
        const auto noise = vt::testing::whiteNoise(20000, 5, 1.0f);
        for (int i = 0; i < 20000; ++i) s[10000 + i] = noise[i] * (i < 2000 ? 0.2f : 0.9f);
        cases.push_back({"soft then loud", s, 0, 48000, 10000});
    }
    cases.push_back({"silence", std::vector<float>(48000, 0.0f), 100, 48000, 100});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const long long found = clearestOnset(c.signal, rate, c.first, c.end);
        // To the millisecond.
        EXPECT_LT(std::llabs(found - c.onset), 48);
    }
}

TEST(ReportLayout, CloseUpComesFromTheWindowOfTheSharpestPeak) {
    vt::TrackResult track;
    const auto window = [](long long start, bool valid, double rho, bool bypassed) {
        vt::WindowResult w;
        w.start = start;
        w.length = 1000;
        w.valid = valid;
        w.rho = rho;
        w.bypassed = bypassed;
        return w;
    };
    EXPECT_FALSE(clearestWindow(track).has_value());
    track.windows = {window(0, true, 0.5, false), window(500, false, 0.99, false), window(1000, true, 0.97, true),
                     window(1500, true, 0.8, false), window(2000, true, 0.8, false)};
    EXPECT_EQ(clearestWindow(track), std::optional<std::size_t>(3));

    // The close-up is 30 ms around the transient of that window, kept within the region.
    std::vector<float> ref(48000, 0.0f);
    for (int i = 0; i < 480; ++i) ref[1600 + i] = 0.5f;  // in window 3
    for (int i = 0; i < 480; ++i) ref[100 + i] = 0.9f;   // louder, but in window 0
    vt::AnalysisResult result;
    result.sampleRate = 48000;
    result.regionStart = 0;
    result.regionEnd = 48000;
    const CloseUpSpan span = closeUpSpan(ref, &track, result);
    EXPECT_EQ(span.window, std::optional<std::size_t>(3));
    EXPECT_LT(std::llabs(span.onset - 1600), 48);
    EXPECT_EQ(span.start, span.onset - 480);
    EXPECT_EQ(span.end, span.onset + 960);
    EXPECT_EQ(span.correlationStart, 1500);
    EXPECT_EQ(span.correlationLength, 1000);
    result.regionStart = 1300;
    const CloseUpSpan cut = closeUpSpan(ref, &track, result);
    EXPECT_EQ(cut.start, 1300);
    EXPECT_EQ(cut.end, 1300 + 1440);
}

TEST(ReportLayout, CorrelationMarksThePeakAndTheRunnerUpOutsideItsLobe) {
    constexpr double rate = 48000;
    const auto ref = vt::testing::whiteNoise(48000, 7, 0.3f);
    // The lav 37 samples late, with an echo 300 samples after that at half the level.
    const auto echoed =
        vt::testing::mixed(vt::testing::delayed(ref, 37), vt::testing::scaled(vt::testing::delayed(ref, 337), 0.5f));
    std::vector<float> early(ref.size(), 0.0f);
    std::copy(ref.begin() + 20, ref.end(), early.begin());
    struct Case {
        const char* name;
        std::vector<float> target;
        long long peak;
        bool negative;
        std::optional<long long> runnerUp;
    };
    const Case cases[] = {
        {"echo", echoed, 37, false, 337},
        {"inverted echo", vt::testing::scaled(echoed, -1.0f), 37, true, 337},
        {"early, no echo", early, -20, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CorrelationView view = correlationView(ref, c.target, rate, 12000, 9600, 480, 0, 48000);
        ASSERT_EQ(view.rho.size(), 2u * 480 + 1);
        EXPECT_EQ(view.maxLag, 480);
        EXPECT_EQ(view.peakLag, c.peak);
        EXPECT_EQ(view.rho[static_cast<std::size_t>(view.peakLag + 480)] < 0, c.negative);
        ASSERT_TRUE(view.runnerUpLag.has_value());
        // Never the flank of the peak itself.
        EXPECT_GE(std::llabs(*view.runnerUpLag - view.peakLag), 48);
        if (c.runnerUp) EXPECT_EQ(*view.runnerUpLag, *c.runnerUp);
        else EXPECT_LT(std::fabs(view.rho[static_cast<std::size_t>(*view.runnerUpLag + 480)]), 0.2f);
    }
}

// What the report draws, reduced from the tracks, is what the full waveform visual gives,
// to the byte of the drawing: ready and forced targets, static and dynamic, a two-channel
// target, one shorter than the reference, a region inside the takes, and with a render to
// take the aligned audio from (also one made with other options, which it must not use).
TEST(ReportData, DrawsWhatTheFullVisualShows) {
    const auto boom = vt::testing::whiteNoise(48000 * 3, 21, 0.2f);
    const auto near = vt::testing::scaled(vt::testing::delayed(boom, 24.5), -0.8f);
    const auto weak = vt::testing::mixed(vt::testing::scaled(vt::testing::delayed(boom, 40.0), 0.05f),
                                         vt::testing::whiteNoise(48000 * 3, 22, 0.3f));
    const std::vector<float> shorter(near.begin(), near.begin() + 48000 * 2);
    struct Case {
        const char* name;
        vt::ProcessMode mode;
        bool force;
        bool region;
        vt::EdgeMode edge;
    };
    const Case cases[] = {{"static", vt::ProcessMode::Static, false, false, vt::EdgeMode::UseHandles},
                          {"static forced, region", vt::ProcessMode::Static, true, true, vt::EdgeMode::UseHandles},
                          {"dynamic", vt::ProcessMode::Dynamic, false, false, vt::EdgeMode::UseHandles},
                          {"dynamic forced, zero edges", vt::ProcessMode::Dynamic, true, false, vt::EdgeMode::ZeroPad},
                          {"static, zero edges", vt::ProcessMode::Static, false, true, vt::EdgeMode::ZeroPad}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vt::AudioSet set;
        set.sampleRate = 48000;
        set.tracks = {{"boom.wav", {{boom}}},
                      {"near.wav", {{near}}},
                      {"pair.wav", {{near, vt::testing::scaled(near, 0.5f)}}},
                      {"weak.wav", {{weak}}},
                      {"short.wav", {{shorter}}}};
        vt::AnalysisOptions options;
        options.referenceId = "boom.wav";
        options.targetIds = {"near.wav", "pair.wav", "weak.wav", "short.wav"};
        options.maxDelayMs = 5;
        options.processMode = c.mode;
        if (c.region) {
            options.regionStart = 12000;
            options.regionEnd = 48000 * 2 - 5000;
        }
        const vt::AnalysisResult result = vt::Analyze(set, options, nullptr);
        ASSERT_NE(result.status, vt::ResultStatus::Failed) << result.error;
        const auto visual = vt::makeVisual(set, result, c.force);
        const ReportData fromVisual = reportData(*visual);
        vt::RenderOptions renderOptions;
        renderOptions.forceLowConfidence = c.force;
        renderOptions.edgeMode = c.edge;
        const vt::RenderResult rendered = vt::Render(set, result, renderOptions, nullptr);
        ASSERT_TRUE(rendered.ok) << rendered.error;
        const std::string expected = reportSvg(fromVisual);
        EXPECT_EQ(reportSvg(reportData(set, result, c.force)), expected);
        const ReportData reused = reportData(set, result, c.force, &rendered, renderOptions);
        EXPECT_EQ(reportSvg(reused), expected);
        ASSERT_EQ(reused.targets.size(), fromVisual.targets.size());
        for (std::size_t t = 0; t < reused.targets.size(); ++t) {
            SCOPED_TRACE(reused.targets[t].trackId);
            EXPECT_EQ(reused.targets[t].applied, fromVisual.targets[t].applied);
            EXPECT_EQ(reused.targets[t].sumBefore.meanDb, fromVisual.targets[t].sumBefore.meanDb);
            EXPECT_EQ(reused.targets[t].sumAfter.meanDb, fromVisual.targets[t].sumAfter.meanDb);
            // Measured on frames of its own (half as many over these three seconds), the
            // report's figure stays near the window's.
            EXPECT_NEAR(reused.targets[t].sumBefore.meanDb, visual->targets[t].sumBefore.meanDb, 0.15);
            EXPECT_NEAR(reused.targets[t].sumAfter.meanDb, visual->targets[t].sumAfter.meanDb, 0.15);
            EXPECT_EQ(reused.targets[t].aligned.whole.lo, fromVisual.targets[t].aligned.whole.lo);
            EXPECT_EQ(reused.targets[t].aligned.second.hi, fromVisual.targets[t].aligned.second.hi);
            EXPECT_EQ(reused.targets[t].alignedCloseUp, fromVisual.targets[t].alignedCloseUp);
        }
    }
}

// Each target's drawing: the panels it must have, the plug-in's colours, a page that scales,
// and names from outside escaped (also when they are not UTF-8 or hold control characters).
TEST(ReportDrawing, EveryTargetHasItsPanelsAndNamesAreEscaped) {
    const auto boom = vt::testing::whiteNoise(48000, 3, 0.2f);
    const auto lav = vt::testing::scaled(vt::testing::delayed(boom, 12.0), -0.7f);
    const std::string hostile = "<b>&\"x'.wav", notUtf8 = "lav\xff\x01.wav";
    for (const auto mode : {vt::ProcessMode::Static, vt::ProcessMode::Dynamic}) {
        SCOPED_TRACE(mode == vt::ProcessMode::Static ? "static" : "dynamic");
        vt::AudioSet set;
        set.tracks = {{"boom.wav", {{boom}}}, {hostile, {{lav}}}, {notUtf8, {{lav}}}};
        vt::AnalysisOptions options;
        options.referenceId = "boom.wav";
        options.targetIds = {hostile, notUtf8};
        options.maxDelayMs = 5;
        options.processMode = mode;
        const vt::AnalysisResult result = vt::Analyze(set, options, nullptr);
        const std::string svg = reportSvg(reportData(set, result, false));
        const auto count = [&](const std::string& what) {
            std::size_t n = 0;
            for (auto at = svg.find(what); at != std::string::npos; at = svg.find(what, at + 1)) ++n;
            return n;
        };
        EXPECT_TRUE(vt::json::isValidUtf8(svg));
        EXPECT_EQ(svg.find("\x01"), std::string::npos);
        EXPECT_NE(svg.find("viewBox=\"0 0 1200 "), std::string::npos);
        EXPECT_NE(svg.find("width=\"100%\""), std::string::npos);
        EXPECT_EQ(svg.find("px"), std::string::npos);
        EXPECT_EQ(count("<g class=\"target\""), 2u);
        EXPECT_EQ(count("<g class=\"panel waves\""), 8u);
        EXPECT_EQ(count("<g class=\"panel closeup\""), 4u);
        EXPECT_EQ(count("<g class=\"panel correlation\""), 2u);
        EXPECT_EQ(count("<g class=\"panel bands\""), 2u);
        EXPECT_EQ(count("<g class=\"panel curve\""), mode == vt::ProcessMode::Dynamic ? 2u : 0u);
        EXPECT_EQ(count("class=\"reference\" points="), 4u);
        EXPECT_EQ(count("class=\"target\" points="), 4u);
        EXPECT_EQ(count("class=\"peak\""), 2u);
        EXPECT_EQ(count("<g class=\"inset\""), 2u);
        // Orange the reference, blue the target, as in the plug-in window.
        EXPECT_NE(svg.find("class=\"reference\" points=\""), std::string::npos);
        EXPECT_EQ(count("stroke=\"#f2a541\" stroke-width=\"3\""), 4u);
        EXPECT_EQ(count("stroke=\"#7f9cff\" stroke-width=\"1.3\""), 4u);
        EXPECT_EQ(svg.find("<b>"), std::string::npos);
        EXPECT_NE(svg.find("data-track=\"&lt;b&gt;&amp;&quot;x&#39;.wav\""), std::string::npos);
        EXPECT_NE(svg.find("目标轨 &lt;b&gt;&amp;&quot;x&#39;.wav："), std::string::npos);
        EXPECT_NE(svg.find("目标轨 lav\\xff\\x01.wav："), std::string::npos);
        EXPECT_EQ(reportThumbnails(set, result, false).size(), 2u);
    }
}

TEST_F(Cli, ReportsAreWrittenByAnalyzeAlignAndBatch) {
    writePair();
    const std::string pair = "--reference " + path("boom.wav") + " --target " + path("lav.wav") + " --max-delay-ms 5";
    ASSERT_EQ(run("analyze " + pair + " --report " + path("a.svg") + " -o " + path("a.json")).status, 0);
    ASSERT_EQ(run("align " + pair + " --mode dynamic --report " + path("b.SVG") + " -o " + path("al")).status, 0);
    fs::create_directories(dir / "takes" / "t");
    fs::copy_file(dir / "boom.wav", dir / "takes" / "t" / "boom.wav");
    fs::copy_file(dir / "lav.wav", dir / "takes" / "t" / "lav.wav");
    const CliRun b = run("batch --takes-dir " + path("takes") + " --reference-pattern boom.wav --max-delay-ms 5 -o " +
                         path("out") + " --report picture.svg");
    ASSERT_EQ(b.status, 0) << b.err;
    for (const auto& file : {dir / "a.svg", dir / "b.SVG", dir / "out" / "t" / "picture.svg"}) {
        SCOPED_TRACE(file.string());
        const std::string svg = slurp(file);
        EXPECT_EQ(svg.rfind("<?xml", 0), 0u);
        EXPECT_NE(svg.find("<svg"), std::string::npos);
        EXPECT_NE(svg.find("</svg>"), std::string::npos);
        EXPECT_GT(svg.size(), 10000u);  // waveforms and text, not an empty page
        EXPECT_NE(svg.find("class=\"panel closeup\""), std::string::npos);
    }
    // A take that lacks its report is not complete: asking for one makes it again.
    fs::remove(dir / "out" / "t" / "picture.svg");
    const CliRun again =
        run("batch --takes-dir " + path("takes") + " --reference-pattern boom.wav --max-delay-ms 5 -o " + path("out") +
            " --report picture.svg");
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(fs::exists(dir / "out" / "t" / "picture.svg"));

    // --report-dir: every take's report in one folder of its own, linked from the index page.
    const std::string toDir = "batch --takes-dir " + path("takes") +
                              " --reference-pattern boom.wav --max-delay-ms 5 -o " + path("out2") + " --report-dir " +
                              path("reports");
    const CliRun d = run(toDir);
    ASSERT_EQ(d.status, 0) << d.err;
    EXPECT_NE(slurp(dir / "reports" / "t.svg").find("class=\"panel closeup\""), std::string::npos);
    EXPECT_FALSE(fs::exists(dir / "out2" / "t" / "t.svg"));
    EXPECT_NE(slurp(dir / "out2" / "index.html").find("href=\"../reports/t.svg\""), std::string::npos);
    // The folder is no part of what makes a take up to date: a take skipped still gets its report.
    fs::remove(dir / "reports" / "t.svg");
    EXPECT_EQ(run(toDir).status, 0);
    EXPECT_TRUE(fs::exists(dir / "reports" / "t.svg"));
    // With --report the index links each take to the report in its folder.
    EXPECT_NE(slurp(dir / "out" / "index.html").find("href=\"t/picture.svg\""), std::string::npos);

    const CliRun refused = run("analyze " + pair + " --report " + path("boom.wav"));
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("--report 须为 .svg 文件"), std::string::npos);
    EXPECT_EQ(run("batch --takes-dir " + path("takes") + " --reference-pattern x -o o --report a/b.svg").status, 2);
    const CliRun notBatch = run("analyze " + pair + " --report-dir " + path("reports"));
    EXPECT_EQ(notBatch.status, 2);
    EXPECT_NE(notBatch.err.find("--report-dir 只用于 batch"), std::string::npos);
}

}  // namespace
}  // namespace vtcli
