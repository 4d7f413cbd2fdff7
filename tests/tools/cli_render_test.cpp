// render and align through the tool: aligned files like their sources, the sum with
// the reference, what stays untouched, and every refusal that must write nothing.
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "cli_fixture.h"
#include "document/result_document.h"
#include "dsp/real_fft.h"
#include "render/track_render.h"

namespace vt::clitest {
namespace {

// Runs the real tool on generated recordings and checks the audio, JSON and messages it leaves.
// The fixture writes a mono reference and a two-channel target derived from it, and tests that
// need an unrelated or near-silent target add their own. A test either aligns in one step or runs
// analyze and hands the saved document to render, sometimes after altering it. Results are then
// judged by reopening the files: float samples for band energies, integer samples for exact
// equality. Commands within a test share one folder, so their order matters wherever an earlier
// run's output should block or be replaced by a later one.
constexpr int kRate = 48000;
// In samples: 57.3 / 48000 is about 1.19 ms, well inside the 10 ms (480 samples) search range the
// tests pass. The fraction matters, since a whole-sample answer of 57 would miss the 0.1 sample
// tolerance checked further down.
constexpr double kDelay = 57.3;

// A lavalier-like copy of the boom: a known delay, inverted polarity, a little hiss.
std::vector<float> lavalier(const std::vector<float>& boom) {
    return testing::lavalier(boom, kRate, kDelay, -1, 0.001f, 77);
}

// Energy of x in octave bands from 100 Hz to 8 kHz.
std::vector<double> octaveEnergies(const std::vector<float>& x) {
    // The transform length depends on the signal's length and the energies are not normalised, so
    // compare results only between signals of equal length.
    const int n = RealFft::nextPow2(static_cast<long long>(x.size()));
    RealFft fft(n);
    std::vector<float> in(static_cast<size_t>(n), 0.0f), re(n / 2 + 1), im(n / 2 + 1);
    std::copy(x.begin(), x.end(), in.begin());
    fft.forward(in.data(), re.data(), im.data());
    std::vector<double> bands;
    // Seven bands start at 100, 200, 400 and so on up to 6400 Hz; the last one is cut at 8000 Hz
    // and is therefore narrower than an octave.
    for (double lo = 100.0; lo < 8000.0; lo *= 2.0) {
        const double hi = std::min(2.0 * lo, 8000.0);
        double e = 0.0;
        // The upper bin is excluded, so neighbouring bands share no bin. With n = 262144 the first
        // band runs from bin 546 (100 * 262144 / 48000 = 546.1) to bin 1091.
        for (int k = static_cast<int>(lo * n / kRate); k < static_cast<int>(hi * n / kRate); ++k)
            e += static_cast<double>(re[k]) * re[k] + static_cast<double>(im[k]) * im[k];
        bands.push_back(e);
    }
    return bands;
}

// Returns one channel of the file and leaves its header in info, so the caller can check rate,
// format and channel count as well. The channel index must be below the file's channel count. A
// file that cannot be opened gives an empty vector.
std::vector<float> readMono(const std::string& path, SF_INFO& info, int channel = 0) {
    info = {};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) return {};
    // sf_readf_float counts frames, not samples, so the buffer has to hold frames times channels.
    std::vector<float> all(static_cast<size_t>(info.frames * info.channels));
    sf_readf_float(f, all.data(), info.frames);
    sf_close(f);
    std::vector<float> out(static_cast<size_t>(info.frames));
    for (size_t i = 0; i < out.size(); ++i) out[i] = all[i * info.channels + channel];
    return out;
}

// Returns all channels interleaved as integers. libsndfile places 24-bit PCM in the upper bits of
// an int without rounding, so two files compare equal exactly when their stored samples do. A file
// that cannot be opened gives an empty vector.
std::vector<int> readInts(const std::string& path) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) return {};
    std::vector<int> all(static_cast<size_t>(info.frames * info.channels));
    sf_readf_int(f, all.data(), info.frames);
    sf_close(f);
    return all;
}

class CliRender : public Cli {
protected:
    void SetUp() override {
        Cli::SetUp();
        boom = testing::speech(kRate, 4.0);
        // If no speech signal is available, four seconds of white noise (192000 samples) take its
        // place, so the tests still have a broadband reference.
        if (boom.empty()) boom = testing::whiteNoise(4 * kRate, 8, 0.2f);
        // Derived after the fallback above, so the target is a copy of whichever reference was
        // chosen.
        lav = lavalier(boom);
        writeWav("boom.wav", {boom}, kRate);
        // The second channel is the first at half level, which makes the target a two-channel file
        // against a mono reference.
        writeWavWithBext("lav.wav", {lav, testing::scaled(lav, 0.5f)}, 123456789);
    }

    // Channels must be non-empty and as long as the first one, whose length sets the frame count.
    // The ASSERT below leaves just this helper, not the test that called it.
    void writeWavWithBext(const std::string& name, const std::vector<std::vector<float>>& channels,
                          unsigned timeReference) {
        SF_INFO info{};
        info.samplerate = kRate;
        info.channels = static_cast<int>(channels.size());
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
        SNDFILE* f = sf_open(path(name).c_str(), SFM_WRITE, &info);
        ASSERT_NE(f, nullptr);
        SF_BROADCAST_INFO bext{};
        std::strcpy(bext.description, "scene 12 take 3");
        bext.time_reference_low = timeReference;
        // libsndfile accepts the broadcast chunk only before audio data is written, so this must
        // stay ahead of sf_writef_float.
        sf_command(f, SFC_SET_BROADCAST_INFO, &bext, sizeof bext);
        std::vector<float> interleaved(channels[0].size() * channels.size());
        for (size_t i = 0; i < channels[0].size(); ++i)
            for (size_t c = 0; c < channels.size(); ++c) interleaved[i * channels.size() + c] = channels[c][i];
        sf_writef_float(f, interleaved.data(), static_cast<sf_count_t>(channels[0].size()));
        sf_close(f);
    }

    // Has no trailing space: whatever is appended must begin with one.
    std::string inputs() const { return "--reference " + path("boom.wav") + " --target " + path("lav.wav"); }

    std::vector<float> boom, lav;
};

TEST_F(CliRender, AlignedTargetSumsLikeTheIdealAlignment) {
    const CliRun r = run("align " + inputs() + " --max-delay-ms 10 -o " + path("out"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("lav.wav：已对齐"), std::string::npos) << r.err;

    SF_INFO info{};
    const auto aligned = readMono(path("out/lav.wav"), info);
    ASSERT_EQ(info.channels, 2);
    EXPECT_EQ(info.samplerate, kRate);
    EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_24);
    // The output keeps the source's length although its content has been shifted.
    EXPECT_EQ(static_cast<size_t>(info.frames), lav.size());

    // The ideal: the lav moved back by its true delay and turned the right way up.
    const auto ideal = testing::scaled(testing::delayed(lav, -kDelay), -1.0f);
    // Comparing the sums with the reference, not the files themselves, tests what alignment is
    // for: leftover delay or wrong polarity shows up as lost energy in some band.
    const auto got = octaveEnergies(testing::mixed(boom, aligned));
    const auto want = octaveEnergies(testing::mixed(boom, ideal));
    const auto before = octaveEnergies(testing::mixed(boom, lav));
    for (size_t b = 0; b < got.size(); ++b) {
        // Labels a failure with the lower edge of its band in Hz: 100, 200, 400 and so on.
        SCOPED_TRACE(100 << (b));
        // These are energies, hence 10 * log10; 0.5 dB allows about 12 % difference in a band.
        EXPECT_NEAR(10 * std::log10(got[b] / want[b]), 0.0, 0.5);
    }
    // Unaligned, the inverted lav cancels the boom: alignment must have changed that a lot.
    EXPECT_GT(10 * std::log10(got[0] / before[0]), 4.0);

    // The broadcast-wave timecode travels with the file.
    SNDFILE* f = sf_open(path("out/lav.wav").c_str(), SFM_READ, &info);
    SF_BROADCAST_INFO bext{};
    ASSERT_EQ(sf_command(f, SFC_GET_BROADCAST_INFO, &bext, sizeof bext), SF_TRUE);
    sf_close(f);
    EXPECT_EQ(bext.time_reference_low, 123456789u);
    EXPECT_STREQ(bext.description, "scene 12 take 3");

    // The document beside it reads back and names the same alignment.
    AnalysisResult doc;
    std::string error;
    ASSERT_TRUE(fromJson(slurp(dir / "out" / "result.json"), doc, error)) << error;
    EXPECT_EQ(doc.tracks.at(0).params.polarity, -1);
    EXPECT_NEAR(doc.tracks.at(0).measuredDelaySamples, kDelay, 0.1);
}

TEST_F(CliRender, SamplesOutsideTheRegionStayBitForBit) {
    // The region is seconds one to three of the four-second files, with the end frame excluded.
    ASSERT_EQ(run("analyze " + inputs() + " --max-delay-ms 10 --region 48000:144000 -o " + path("r.json")).status, 0);
    const CliRun r = run("render " + inputs() + " --result " + path("r.json") + " -o " + path("out"));
    ASSERT_EQ(r.status, 0) << r.err;
    const auto source = readInts(path("lav.wav"));
    const auto rendered = readInts(path("out/lav.wav"));
    ASSERT_EQ(source.size(), rendered.size());
    size_t changedInside = 0;
    for (size_t frame = 0; frame < source.size() / 2; ++frame) {
        for (size_t c = 0; c < 2; ++c) {
            const size_t i = frame * 2 + c;
            // ASSERT stops at the first differing sample, which keeps a broken render from
            // printing thousands of failures.
            if (frame < 48000 || frame >= 144000) ASSERT_EQ(source[i], rendered[i]) << "frame " << frame;
            else changedInside += source[i] != rendered[i];
        }
    }
    // The region holds 96000 frames of two channels, 192000 samples. Asking for somewhat under
    // half to change leaves room for samples that happen to come out equal, yet rules out an
    // untouched copy.
    EXPECT_GT(changedInside, 90000u);
}

TEST_F(CliRender, LowConfidenceTargetsPassUnchangedUnlessForced) {
    // Noise from its own seed shares nothing with the boom, so no delay can be found with
    // confidence.
    writeWav("other.wav", {testing::whiteNoise(static_cast<long long>(boom.size()), 9, 0.1f)}, kRate);
    const std::string in = "--reference " + path("boom.wav") + " --target " + path("other.wav");
    CliRun r = run("align " + in + " --max-delay-ms 10 -o " + path("out"));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("other.wav：结果为低置信度，未应用，保留原音频"), std::string::npos) << r.err;
    // Kept apart from the aligned files, so that nothing unaligned looks aligned.
    EXPECT_FALSE(fs::exists(path("out/other.wav")));
    EXPECT_EQ(readInts(path("out/not-aligned/other.wav")), readInts(path("other.wav")));

    // Renders from the document the align run saved, without a new analysis; --force applies the
    // low-confidence result that was held back above.
    r = run("render " + in + " --result " + path("out/result.json") + " --force -o " + path("forced"));
    EXPECT_NE(r.err.find("other.wav：已对齐"), std::string::npos) << r.err;
    EXPECT_NE(readInts(path("forced/other.wav")), readInts(path("other.wav")));
    EXPECT_FALSE(fs::exists(path("forced/not-aligned")));
}

// Each run leaves one file per target, in the place that says what was done: a later run
// that aligns a target removes its earlier unaligned copy (and the other way round), and
// --skip-unaligned writes none.
TEST_F(CliRender, UnalignedTargetsGoApartOrNowhere) {
    writeWav("other.wav", {testing::whiteNoise(static_cast<long long>(boom.size()), 9, 0.1f)}, kRate);
    const std::string in = "--reference " + path("boom.wav") + " --target " + path("other.wav");
    CliRun r = run("align " + in + " --max-delay-ms 10 --skip-unaligned -o " + path("out"));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("--skip-unaligned 不写出"), std::string::npos) << r.err;
    // Skipping suppresses the audio copy but not the document, and the status is still 1.
    EXPECT_FALSE(fs::exists(path("out/other.wav")));
    EXPECT_FALSE(fs::exists(path("out/not-aligned")));
    EXPECT_TRUE(fs::exists(path("out/result.json")));

    r = run("align " + in + " --max-delay-ms 10 -o " + path("out"));
    EXPECT_EQ(r.status, 2) << r.err;  // result.json is there
    r = run("align " + in + " --max-delay-ms 10 --overwrite -o " + path("out"));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(fs::exists(path("out/not-aligned/other.wav")));
    r = run("align " + in + " --max-delay-ms 10 --force -o " + path("out"));
    // The aligned file would go elsewhere, but the earlier unaligned copy must be removed too, and
    // that needs --overwrite.
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("not-aligned/other.wav 已存在"), std::string::npos) << r.err;
    r = run("align " + in + " --max-delay-ms 10 --force --overwrite -o " + path("out"));
    EXPECT_TRUE(fs::exists(path("out/other.wav"))) << r.err;
    EXPECT_FALSE(fs::exists(path("out/not-aligned")));
}

// What the terminal shows names no internal step, and a dropped-out lav is named as one.
TEST_F(CliRender, MessagesSpeakToTheUser) {
    // Hiss near −78 dBFS, as a lav that fell off records.
    writeWav("dropped.wav", {testing::whiteNoise(static_cast<long long>(boom.size()), 4, 0.0002f)}, kRate);
    const CliRun r =
        run("align " + inputs() + " --target " + path("dropped.wav") + " --max-delay-ms 10 -o " + path("out"));
    // One target that could not be aligned is enough for status 1, even though the other one is
    // aligned and written.
    EXPECT_EQ(r.status, 1) << r.err;
    // The text stops after the first digit, so any level in the minus seventies matches. The sign
    // is the typographic minus, not a hyphen.
    EXPECT_NE(r.err.find("dropped.wav：目标轨几乎无信号（−7"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("领夹麦"), std::string::npos) << r.err;
    for (const char* internal : {"UseHandles", "ZeroPad", "边界补零", "边界策略", "参数区块", "点击", "共同内容"})
        EXPECT_EQ(r.err.find(internal), std::string::npos) << internal << "\n" << r.err;
    EXPECT_TRUE(fs::exists(path("out/lav.wav")));
    EXPECT_TRUE(fs::exists(path("out/not-aligned/dropped.wav")));
}

TEST_F(CliRender, RefusesDocumentsThatDoNotMatchAndWritesNothing) {
    ASSERT_EQ(run("analyze " + inputs() + " --max-delay-ms 10 -o " + path("r.json")).status, 0);
    AnalysisResult good;
    std::string error;
    ASSERT_TRUE(fromJson(slurp(dir / "r.json"), good, error));

    struct Case {
        const char* name;
        std::function<void(AnalysisResult&)> change;
        std::string message;
    };
    // Each entry spoils one field of a good document and names the message expected for it. For
    // instance, maxDelayMs goes from 10 to 11, which no longer fits the digest, and a region end
    // of 10,000,000 lies far beyond four seconds at 48 kHz.
    const std::vector<Case> cases = {
        {"rate", [](AnalysisResult& d) { d.sampleRate = 44100; }, "采样率（44100 Hz）与音频文件（48000 Hz）不一致"},
        {"missingTarget", [](AnalysisResult& d) { d.tracks[0].trackId = "lav2.wav"; }, "结果文档中没有目标轨 lav.wav"},
        {"stale", [](AnalysisResult& d) { d.inputVersion = "0123456789abcdef"; },
         "输入音频已变化，分析结果已过期，请重新分析"},
        {"digest", [](AnalysisResult& d) { d.options.maxDelayMs = 11; }, "分析结果与其选项摘要不一致，请重新分析"},
        {"region", [](AnalysisResult& d) { d.regionEnd = 10'000'000; }, "超出音频文件的长度"},
        {"failed", [](AnalysisResult& d) { d.status = ResultStatus::Failed; }, "没有可渲染的分析结果（分析失败）"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AnalysisResult doc = good;
        c.change(doc);
        // The temporary stream closes at the end of this statement, so the document is complete on
        // disk before the tool starts.
        std::ofstream(path("bad.json")) << toJson(doc);
        const CliRun r = run("render " + inputs() + " --result " + path("bad.json") + " -o " + path("out"));
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(dir / "out"));  // not even an empty folder
    }

    std::ofstream(path("junk.json")) << "{\"format\":\"something-else\"}";
    CliRun r = run("render " + inputs() + " --result " + path("junk.json") + " -o " + path("out"));
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("不支持的结果格式"), std::string::npos) << r.err;
}

// render reads the reference only for its fingerprint: a polyphonic one renders what align
// renders, and a change to any sample of any of its channels still makes the document stale.
TEST_F(CliRender, PolyphonicReferenceIsCheckedInFull) {
    writeWav("poly.wav", {boom, testing::scaled(boom, 0.7f), testing::scaled(boom, -0.2f)}, kRate);
    const std::string poly = "--reference " + path("poly.wav") + " --target " + path("lav.wav");
    ASSERT_EQ(run("align " + poly + " --max-delay-ms 10 -o " + path("aligned")).status, 0);
    const CliRun r = run("render " + poly + " --result " + path("aligned/result.json") + " -o " + path("out"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readInts(path("out/lav.wav")), readInts(path("aligned/lav.wav")));

    std::vector<float> last = testing::scaled(boom, -0.2f);
    last.back() += 0.25f;
    writeWav("poly.wav", {boom, testing::scaled(boom, 0.7f), last}, kRate);
    const CliRun stale = run("render " + poly + " --result " + path("aligned/result.json") + " -o " + path("again"));
    EXPECT_NE(stale.status, 0);
    EXPECT_NE(stale.err.find("输入音频已变化，分析结果已过期，请重新分析"), std::string::npos) << stale.err;
    EXPECT_FALSE(fs::exists(dir / "again"));
}

TEST_F(CliRender, NeverReplacesInputsOrExistingOutputsSilently) {
    ASSERT_EQ(run("align " + inputs() + " --max-delay-ms 10 -o " + path("out")).status, 0);
    const auto first = readInts(path("out/lav.wav"));

    CliRun r = run("align " + inputs() + " --max-delay-ms 10 -o " + path("out"));
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("已存在；使用 --overwrite 允许替换"), std::string::npos) << r.err;
    r = run("align " + inputs() + " --max-delay-ms 10 --overwrite -o " + path("out"));
    EXPECT_EQ(r.status, 0) << r.err;
    // Running the same alignment again must give identical samples, so the result has to be
    // deterministic.
    EXPECT_EQ(readInts(path("out/lav.wav")), first);

    const auto original = readInts(path("lav.wav"));
    // The output folder is the inputs' own folder, so the rendered lav.wav would land on its
    // source. --overwrite must not permit that.
    r = run("render " + inputs() + " --result " + path("out/result.json") + " --overwrite -o " + dir.string());
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("就是输入文件"), std::string::npos) << r.err;
    EXPECT_EQ(readInts(path("lav.wav")), original);

    // No partial files are ever left in the output folder.
    for (const auto& entry : fs::directory_iterator(dir / "out"))
        EXPECT_NE(entry.path().filename().string()[0], '.') << entry.path();
}

// The limit is set in the shell that then execs the tool. Ignoring XFSZ survives the exec, so an
// oversized write returns an error the tool can report instead of killing it. Analysis runs
// beforehand without the limit.
TEST_F(CliRender, FailedWriteLeavesNothingBehind) {
    ASSERT_EQ(run("analyze " + inputs() + " --max-delay-ms 10 -o " + path("r.json")).status, 0);
    // A file-size limit far below the output's size stands in for a full disk.
    const CliRun r = run("render " + inputs() + " --result " + path("r.json") + " -o " + path("out"),
                         "ulimit -f 64; trap '' XFSZ; exec ");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("无法写入"), std::string::npos) << r.err;
    // Unlike a refused document, a failed write may leave the output folder itself, but neither
    // finished nor partial files in it.
    EXPECT_TRUE(fs::is_empty(dir / "out"));
}

// render checks its inputs without holding their samples: every refusal is the analysis's, word for word.
TEST_F(CliRender, RefusesInputsAsTheAnalysisDoes) {
    std::vector<float> withNan = testing::whiteNoise(static_cast<long long>(boom.size()), 5);
    withNan[700] = std::numeric_limits<float>::quiet_NaN();
    writeWav("take.wav", {boom, withNan, testing::scaled(boom, 0.5f)}, kRate, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    writeWav("slow.wav", {boom}, 44100);
    fs::create_directories(dir / "sub");
    fs::copy_file(dir / "lav.wav", dir / "sub" / "lav.wav");
    ASSERT_EQ(run("analyze " + inputs() + " --max-delay-ms 10 -o " + path("r.json")).status, 0);
    const std::string take = path("take.wav");
    const std::string cases[] = {
        "--reference " + path("boom.wav") + " --target " + path("slow.wav"),
        "--reference " + path("boom.wav") + " --target " + path("missing.wav"),
        "--reference " + path("lav.wav") + " --target " + path("sub/lav.wav"),
        "--reference " + path("boom.wav") + " --target " + take,
        "--reference " + take + ":1 --target " + take + ":2",
        "--reference " + take + ":1 --target " + take + ":3," + "1",
        "--reference " + take + ":1 --target " + take + ":9",
        "--reference " + take + ":3 --target " + take + ":1 --target " + path("lav.wav") + " --region 999999:",
    };
    for (const std::string& in : cases) {
        SCOPED_TRACE(in);
        const CliRun analyzed = run("analyze " + in + " -o " + path("again.json"));
        const CliRun rendered = run("render " + in + " --result " + path("r.json") + " -o " + path("out"));
        EXPECT_EQ(analyzed.status, 2);
        EXPECT_EQ(rendered.status, 2);
        EXPECT_EQ(rendered.err, analyzed.err);
        EXPECT_FALSE(fs::exists(dir / "out"));
    }
}

// The tool renders each target from its file a block at a time: across the writer's and the
// reader's blocks, for a static chain, a dynamic curve and channels picked from a polyphonic
// file, the files hold the samples the engine renders from the whole audio.
TEST_F(CliRender, StreamedFromTheFilesAsTheWholeBufferRenderer) {
    const long long frames = 7 * kRate + 333;  // past the reader's window and many writer blocks
    const std::vector<float> ref = testing::whiteNoise(frames, 21, 0.4f);
    std::vector<float> moving = testing::delayed(ref, 12.4);
    writeWav("long_ref.wav", {ref}, kRate, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    writeWav("long_lav.wav", {moving, testing::whiteNoise(frames, 22, 0.3f), testing::scaled(ref, -0.5f)}, kRate,
             SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    struct Row {
        const char* name;
        std::string targets;
        std::string mode;
        std::function<void(AnalysisResult&)> edit;
    };
    const Row rows[] = {
        {"staticChain", " --target " + path("long_lav.wav"), "static",
         [](AnalysisResult& r) {
             TrackResult& t = r.tracks[0];
             t.status = ResultStatus::Ready;
             AlignParams p;
             p.delaySamples = 12;
             p.fractionalDelay = 0.4;
             p.polarity = -1;
             p.phase.enabled = true;
             p.phase.bulkShift = 2;
             p.phase.sections = {{0.9, 300.0, 1}, {0.8, 2500.0, 1}};
             t.params = p;
             t.segments = {{r.regionStart, 100000, p}, {100000, r.regionEnd, p}};
             t.segments[1].params.delaySamples = 13;
         }},
        {"dynamicCurve", " --target " + path("long_lav.wav"), "dynamic",
         [](AnalysisResult& r) {
             TrackResult& t = r.tracks[0];
             t.status = ResultStatus::Ready;
             t.delayCurve.clear();
             for (long long p = 0; p < r.regionEnd; p += 12000) {
                 DelayPoint n;
                 n.pos = p;
                 n.delaySamples = 12.4 + 0.5 * std::sin(static_cast<double>(p) * 1e-5);
                 n.valid = true;
                 n.bypassed = p > 150000 && p < 200000;
                 t.delayCurve.push_back(n);
             }
         }},
        {"pickedChannels", " --target " + path("long_lav.wav") + ":1 --target " + path("long_lav.wav") + ":3", "static",
         [](AnalysisResult& r) {
             for (TrackResult& t : r.tracks) {
                 t.status = ResultStatus::Ready;
                 t.params.fractionalDelay = 0.25;
                 t.segments = {{r.regionStart, r.regionEnd, t.params}};
             }
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string in = "--reference " + path("long_ref.wav") + row.targets;
        ASSERT_EQ(run("analyze " + in + " --mode " + row.mode + " --max-delay-ms 5 -o " + path("r.json")).status, 0);
        std::string error;
        AnalysisResult result;
        ASSERT_TRUE(fromJson(slurp(dir / "r.json"), result, error)) << error;
        row.edit(result);
        std::ofstream(path("r.json")) << toJson(result);
        fs::remove_all(dir / "out");
        const CliRun r = run("render " + in + " --result " + path("r.json") + " -o " + path("out"));
        ASSERT_EQ(r.status, 0) << r.err;

        AudioSet set;
        set.sampleRate = kRate;
        set.tracks.push_back({result.options.referenceId, {{ref}}});
        SF_INFO info{};
        std::vector<std::vector<float>> lavs;
        for (int c = 0; c < 3; ++c) lavs.push_back(readMono(path("long_lav.wav"), info, c));
        if (result.tracks.size() == 1) {
            set.tracks.push_back({result.tracks[0].trackId, {lavs}});
        } else {
            set.tracks.push_back({result.tracks[0].trackId, {{lavs[0]}}});
            set.tracks.push_back({result.tracks[1].trackId, {{lavs[2]}}});
        }
        const RenderResult want = Render(set, result, RenderOptions{}, nullptr);
        ASSERT_TRUE(want.ok) << want.error;
        const std::string written = (dir / "out" / "long_lav.wav").string();
        for (int c = 0; c < 3; ++c) {
            std::vector<float> expect = lavs[static_cast<size_t>(c)];
            const size_t track = result.tracks.size() == 1 ? 0 : c == 0 ? 0 : c == 2 ? 1 : 9;
            if (track != 9) {
                const auto& rendered = want.tracks[track].channels[result.tracks.size() == 1 ? c : 0];
                std::copy(rendered.begin(), rendered.end(), expect.begin() + result.regionStart);
            }
            const std::vector<float> got = readMono(written, info, c);
            ASSERT_EQ(got.size(), expect.size()) << c;
            EXPECT_EQ(std::memcmp(got.data(), expect.data(), got.size() * sizeof(float)), 0) << c;
        }
    }
}

}  // namespace
}  // namespace vt::clitest
