// The alignment report: where its zoom goes, how a band's summation is read from its
// residual phase, which stretches it shades as bypassed, and that analyze, align and
// batch write it as an SVG document.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <regex>

#include "analysis/analyze.h"
#include "cli_fixture.h"
#include "report.h"

namespace vtcli {
namespace {

using vt::clitest::Cli;
using vt::clitest::CliRun;
using vt::clitest::slurp;
namespace fs = std::filesystem;

// Drawing in this process loads fontconfig's caches, which last as long as the process
// does: free them at the end as the tool does, so that leak checking sees only our own.
class ReportFonts : public ::testing::Environment {
public:
    void TearDown() override { releaseReportResources(); }
};
const auto* const kReportFonts = ::testing::AddGlobalTestEnvironment(new ReportFonts);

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

// cairo stops drawing at the first text that is not UTF-8, leaving a short but valid SVG: a name
// that is not must be drawn like any other, the picture whole.
TEST(ReportDrawing, NamesThatAreNotUtf8AreDrawnWhole) {
    const auto boom = vt::testing::whiteNoise(48000, 3, 0.2f);
    const auto lav = vt::testing::delayed(boom, 12.0);
    const auto draw = [&](const std::string& refId, const std::string& targetId, std::string& svg) {
        vt::AudioSet set;
        set.tracks = {{refId, {{boom}}}, {targetId, {{lav}}}};
        vt::AnalysisOptions options;
        options.referenceId = refId;
        options.targetIds = {targetId};
        options.maxDelayMs = 5;
        const vt::AnalysisResult result = vt::Analyze(set, options, nullptr);
        EXPECT_EQ(result.status, vt::ResultStatus::Ready);
        std::string error;
        EXPECT_TRUE(reportSvg(set, result, svg, error)) << error;
    };
    const auto paths = [](const std::string& svg) {
        std::size_t n = 0;
        for (auto at = svg.find("<path"); at != std::string::npos; at = svg.find("<path", at + 1)) ++n;
        return n;
    };
    // Drawn as the text \xNN: the same picture as for names that are that text.
    std::string escaped, raw;
    draw("boom\\xfe.wav", "lav\\xff.wav", escaped);
    draw("boom\xfe.wav", "lav\xff.wav", raw);
    EXPECT_GT(paths(escaped), 100u);
    // cairo numbers its surfaces per process.
    const std::regex surface("id=\"surface[0-9]+\"");
    EXPECT_TRUE(std::regex_replace(raw, surface, "") == std::regex_replace(escaped, surface, ""))
        << raw.size() << " bytes drawn for the raw names, " << escaped.size() << " for their escaped text";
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
    }
    // A take that lacks its report is not complete: asking for one makes it again.
    fs::remove(dir / "out" / "t" / "picture.svg");
    const CliRun again =
        run("batch --takes-dir " + path("takes") + " --reference-pattern boom.wav --max-delay-ms 5 -o " + path("out") +
            " --report picture.svg");
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(fs::exists(dir / "out" / "t" / "picture.svg"));

    const CliRun refused = run("analyze " + pair + " --report " + path("boom.wav"));
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("--report 须为 .svg 文件"), std::string::npos);
    EXPECT_EQ(run("batch --takes-dir " + path("takes") + " --reference-pattern x -o o --report a/b.svg").status, 2);
}

}  // namespace
}  // namespace vtcli
