// Offsets of seconds through the command line: a clip of speech cut from a longer
// recording and passed through a lossy codec (Ogg Vorbis, by Debian's sox), found in
// that recording; and material with nothing in common, never ready.
#include <cstdio>
#include <cstdlib>

#include "cli_fixture.h"
#include "document/result_document.h"

namespace vt::clitest {
namespace {

constexpr int kRate = 16000;

class CliCoarse : public Cli {
protected:
    // The analysis of boom.wav against lav.wav at +-5 s, read back.
    vt::AnalysisResult analyze(const std::string& extra = "") {
        const CliRun r = run("analyze --reference " + path("boom.wav") + " --target " + path("lav.wav") +
                             " --max-delay-ms 5000 " + extra + " -o " + path("result.json"));
        vt::AnalysisResult result;
        std::string error;
        EXPECT_TRUE(vt::fromJson(slurp(dir / "result.json"), result, error)) << error << r.err;
        return result;
    }
};

TEST_F(CliCoarse, FindsALossyClipInsideTheRecordingItWasCutFrom) {
    const auto whole = testing::speech(kRate, 12.0);
    if (whole.empty()) GTEST_SKIP() << "espeak-ng is not available";
    if (std::system("sox --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "sox is not available";
    // 6 s from 3.5 s on, 0.3 samples late: a delay of 0.3 - 56000 samples.
    const auto late = testing::delayed(whole, 0.3);
    const std::vector<float> clip(late.begin() + 3 * kRate + kRate / 2, late.begin() + 9 * kRate + kRate / 2);
    writeWav("boom.wav", {whole}, kRate);
    writeWav("clip.wav", {clip}, kRate);
    ASSERT_EQ(std::system(("sox " + path("clip.wav") + " -C 3 " + path("clip.ogg") + " && sox " + path("clip.ogg") +
                           " -b 24 " + path("lav.wav"))
                              .c_str()),
              0);
    for (const char* mode : {"static", "dynamic"}) {
        SCOPED_TRACE(mode);
        const vt::AnalysisResult result = analyze(std::string("--mode ") + mode);
        ASSERT_EQ(result.tracks.size(), 1u);
        const vt::TrackResult& t = result.tracks[0];
        std::printf("[figures] lossy clip (%s): status %d, error %.4f samples\n", mode, static_cast<int>(t.status),
                    t.measuredDelaySamples - (0.3 - 56000.0));
        EXPECT_EQ(t.status, vt::ResultStatus::Ready);
        // The codec's own phase changes leave a few hundredths of a sample.
        EXPECT_NEAR(t.measuredDelaySamples, 0.3 - 56000.0, 0.1);
        EXPECT_EQ(t.params.delaySamples, -56000);
        // The region is where the two overlap at that offset.
        EXPECT_EQ(result.regionStart, 56000);
        EXPECT_EQ(result.regionEnd, 56000 + 6 * kRate);
    }
}

TEST_F(CliCoarse, UnrelatedMaterialIsNeverReady) {
    writeWav("boom.wav", {testing::smoothNoise(8 * kRate, 31)}, kRate);
    writeWav("lav.wav", {testing::smoothNoise(8 * kRate, 32)}, kRate);
    for (const char* mode : {"static", "dynamic"}) {
        SCOPED_TRACE(mode);
        const vt::AnalysisResult result = analyze(std::string("--mode ") + mode);
        EXPECT_NE(result.status, vt::ResultStatus::Ready);
        for (const auto& t : result.tracks) EXPECT_NE(t.status, vt::ResultStatus::Ready);
    }
}

}  // namespace
}  // namespace vt::clitest
