// veltrane-align end to end: files written here, the real executable, its exit
// statuses, its document and its messages.
#include <limits>

#include "cli_fixture.h"
#include "document/result_document.h"

namespace vt::clitest {
namespace {

// Checks the command line's contract by running the executable and looking at its status, its two
// output streams and its JSON. Status 0 goes with usable results, 1 with an analysis that was
// refused or gave a target that is not ready, and 2 with bad arguments or unreadable input.
// Messages for people go to standard error, which leaves standard output free for help, version or
// the document. Inputs are written anew by the tests that need them, so the tests do not depend on
// one another.
TEST_F(Cli, HelpAndVersion) {
    CliRun r = run("--help");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("用法："), std::string::npos);
    EXPECT_NE(r.out.find("--max-delay-ms"), std::string::npos);
    r = run("--version");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "veltrane-align 0.2.1\n");
}

TEST_F(Cli, AnalyzesAPairAndWritesItsDocument) {
    writePair();
    const CliRun r = run("analyze --reference " + path("boom.wav") + " --target " + path("lav.wav") +
                         " --max-delay-ms 20 -o " + path("result.json"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("目标轨 lav.wav：可应用"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("48.6"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("极性 反相"), std::string::npos) << r.err;
    // With -o the document goes to the file, so nothing may appear on standard output.
    EXPECT_TRUE(r.out.empty());

    vt::AnalysisResult result;
    std::string error;
    ASSERT_TRUE(vt::fromJson(slurp(dir / "result.json"), result, error)) << error;
    ASSERT_EQ(result.tracks.size(), 1u);
    EXPECT_EQ(result.options.referenceId, "boom.wav");
    EXPECT_EQ(result.tracks[0].trackId, "lav.wav");
    // The delay of 48.6 samples is stored as the nearest whole number plus a signed remainder: 49
    // - 0.4. Code reading the document must add both parts.
    EXPECT_EQ(result.tracks[0].params.delaySamples, 49);
    EXPECT_NEAR(result.tracks[0].params.fractionalDelay, -0.4, 0.06);
    EXPECT_EQ(result.tracks[0].params.polarity, -1);
    EXPECT_EQ(result.options.maxDelayMs, 20);
    // No temporary file is left beside the document.
    for (const auto& entry : fs::directory_iterator(dir))
        EXPECT_NE(entry.path().filename().string()[0], '.') << entry.path();
}

// Also covers the --name=value spelling of options. Parsing the whole of standard output as JSON
// would fail if any message strayed into it.
TEST_F(Cli, DocumentGoesToStandardOutputWithoutAFile) {
    writePair();
    const CliRun r = run("analyze --reference=" + path("boom.wav") + " --target=" + path("lav.wav") +
                         " --max-delay-ms=20 --region 0:48000");
    EXPECT_EQ(r.status, 0) << r.err;
    vt::AnalysisResult result;
    std::string error;
    ASSERT_TRUE(vt::fromJson(r.out, result, error)) << error;
    EXPECT_EQ(result.regionEnd, 48000);
}

TEST_F(Cli, NotReadyTargetsExitWithOne) {
    // Two noise signals from different seeds have no common content, so there is no true delay to
    // find.
    auto ref = testing::whiteNoise(96000, 5, 0.2f);
    writeWav("boom.wav", {ref}, 48000);
    writeWav("other.wav", {testing::whiteNoise(96000, 6, 0.2f)}, 48000);
    const CliRun r = run("analyze --reference " + path("boom.wav") + " --target " + path("other.wav") +
                         " --max-delay-ms 20 -o " + path("r.json"));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("低置信度"), std::string::npos) << r.err;
    // Status 1 does not mean there is no document: a low-confidence result is still saved.
    EXPECT_TRUE(fs::exists(dir / "r.json"));
}

TEST_F(Cli, RefusedAnalysisExitsWithOne) {
    writePair();
    // The region is well formed but too short: 100 frames, where 0.1 s at 48 kHz takes 4800. The
    // analysis itself refuses it, hence status 1, while a reversed region such as 10:5 is an
    // argument error with status 2.
    const CliRun r =
        run("analyze --reference " + path("boom.wav") + " --target " + path("lav.wav") + " --region 0:100");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("分析失败：分析区域太短（至少 0.1 s）"), std::string::npos) << r.err;
}

TEST_F(Cli, BadInputExitsWithTwo) {
    writePair(48000, 44100);
    std::ofstream(path("empty.wav")).close();
    std::ofstream(path("junk.wav")) << "this is not audio";
    writeWav("b2.wav", {std::vector<float>(4800, 0.1f)}, 48000);
    std::vector<float> withNan(48000, 0.1f);
    // A single bad sample among 48000 must be enough to reject the file.
    withNan[100] = std::numeric_limits<float>::quiet_NaN();
    // Needs a float format, because integer PCM cannot store NaN.
    writeWav("nan.wav", {withNan}, 48000, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    fs::create_directories(dir / "sub");
    // The track name is the file name without its folder, so the same name in two folders clashes.
    fs::copy_file(dir / "b2.wav", dir / "sub" / "b2.wav");

    struct Case {
        std::string args, message;
    };
    // Cases that use a and b name files that are never created. Their option errors must therefore
    // be reported before any audio is opened, or the message would be about an unreadable file
    // instead.
    const std::vector<Case> cases = {
        {"analyze --reference " + path("boom.wav") + " --target " + path("lav.wav"),
         "采样率不一致：" + path("boom.wav") + " 为 48000 Hz，" + path("lav.wav") + " 为 44100 Hz"},
        {"analyze --reference " + path("boom.wav") + " --target " + path("missing.wav"), "无法读取音频文件"},
        {"analyze --reference " + path("boom.wav") + " --target " + path("empty.wav"), "无法读取音频文件"},
        {"analyze --reference " + path("junk.wav") + " --target " + path("boom.wav"), "无法读取音频文件"},
        {"analyze --reference " + path("b2.wav") + " --target " + path("sub/b2.wav"), "轨道名重复"},
        {"analyze --reference " + path("boom.wav") + " --target " + path("nan.wav"), "含有无效采样（NaN 或无穷大）"},
        {"analyze --reference " + path("boom.wav"), "至少需要一个 --target"},
        {"analyze --target " + path("boom.wav"), "缺少 --reference"},
        {"frobnicate", "未知命令"},
        {"analyze --reference a --target b --max-delay-ms -3", "--max-delay-ms 须为正数"},
        {"analyze --reference a --target b --max-delay-ms lots", "--max-delay-ms 须为正数"},
        {"analyze --reference a --target b --region 10:5", "--region"},
        {"analyze --reference a --target b --mode sideways", "--mode 须为 static 或 dynamic"},
        {"analyze --reference a --target b --bogus", "未知选项 --bogus"},
        {"analyze --reference a --target b --max-delay-ms", "缺少参数"},
        {"", "缺少命令"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const CliRun r = run(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty());
    }
}

TEST_F(Cli, SilentFramesAreAFileWithoutAudio) {
    writeWav("boom.wav", {testing::whiteNoise(48000, 1)}, 48000);
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    // Closing without writing leaves a valid header with zero frames. That differs from the
    // zero-byte file above, which cannot be read as audio at all, and it gets its own message.
    sf_close(sf_open(path("noframes.wav").c_str(), SFM_WRITE, &info));
    const CliRun r = run("analyze --reference " + path("boom.wav") + " --target " + path("noframes.wav"));
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("没有音频帧"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace vt::clitest
