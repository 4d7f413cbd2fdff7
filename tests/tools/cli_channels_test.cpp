// Polyphonic recorder takes through the tool: channels chosen by number or by the
// recorder's track names, one file as reference and targets at once, and the file
// written back with the reference bit for bit, the targets aligned and every chunk kept.
#include <cmath>
#include <cstring>
#include <map>
#include <regex>

#include "cli_fixture.h"
#include "commands.h"

namespace vt::clitest {
namespace {

constexpr int kFrames = 96000;
constexpr double kLav1Delay = 37.0;   // inverted
constexpr double kLav2Delay = -21.0;  // normal

std::vector<std::vector<float>> takeChannels() {
    const auto boom = testing::whiteNoise(kFrames, 21, 0.3f);
    return {boom, testing::scaled(testing::delayed(boom, kLav1Delay), -0.7f),
            testing::scaled(testing::delayed(boom, kLav2Delay), 0.6f)};
}

std::vector<std::vector<float>> readChannels(const std::string& path) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (f == nullptr) return {};
    std::vector<float> all(static_cast<size_t>(info.frames * info.channels));
    sf_readf_float(f, all.data(), info.frames);
    sf_close(f);
    std::vector<std::vector<float>> channels(static_cast<size_t>(info.channels));
    for (size_t i = 0; i < static_cast<size_t>(info.frames); ++i)
        for (size_t c = 0; c < channels.size(); ++c) channels[c].push_back(all[i * channels.size() + c]);
    return channels;
}

// The lag in [-3, 3] at which `x` best matches `ref`; an inverted match shows as -100 - lag.
int bestSignedLag(const std::vector<float>& x, const std::vector<float>& ref) {
    int best = 0;
    double bestValue = 0.0;
    for (int lag = -3; lag <= 3; ++lag) {
        double sum = 0.0;
        for (size_t n = 2000; n + 2000 < ref.size(); ++n)
            sum += static_cast<double>(x[n]) * ref[static_cast<size_t>(static_cast<long long>(n) + lag)];
        if (std::abs(sum) > std::abs(bestValue)) bestValue = sum, best = lag;
    }
    return bestValue < 0 ? -100 - best : best;
}

// The RIFF chunks of a WAV file, by id.
std::map<std::string, std::string> riffChunks(const std::string& bytes) {
    std::map<std::string, std::string> chunks;
    for (size_t at = 12; at + 8 <= bytes.size();) {
        std::uint32_t size = 0;
        std::memcpy(&size, bytes.data() + at + 4, 4);
        chunks[bytes.substr(at, 4)] = bytes.substr(at + 8, size);
        at += 8 + size + (size & 1);
    }
    return chunks;
}

std::string codingHistory(const std::string& bext) {
    constexpr size_t kHistoryAt = 602;  // after the fixed fields of a version 1/2 bext
    const std::string history = bext.size() > kHistoryAt ? bext.substr(kHistoryAt) : "";
    return history.substr(0, history.find('\0'));
}

struct Format {
    const char* name;
    int format;
    int bits;
};

void PrintTo(const Format& f, std::ostream* os) { *os << f.name; }

class CliChannels : public Cli, public ::testing::WithParamInterface<Format> {};

// One file as reference and two targets, selected by upper- or lower-case track names
// and by number: the reference channel comes back bit for bit, each target aligned to the
// sample, and every chunk as it was but for our one coding-history line.
TEST_P(CliChannels, PolyphonicTakeComesBackAlignedWithItsChunks) {
    const Format fmt = GetParam();
    writePolyWav("12A_T1.WAV", takeChannels(), {"BOOM", "LAV1", "LAV2"}, SF_FORMAT_WAV | fmt.format);
    const std::string take = path("12A_T1.WAV");
    const CliRun r = run("align --reference " + take + ":boom --target " + take + ":Lav1 --target " + take +
                         ":3 --max-delay-ms 5 -o " + path("out"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("12A_T1.WAV:LAV1"), std::string::npos) << r.err;
    const std::string document = slurp(path("out/result.json"));
    EXPECT_NE(document.find("\"12A_T1.WAV:LAV2\""), std::string::npos);
    EXPECT_NE(document.find("\"12A_T1.WAV:BOOM\""), std::string::npos);

    const auto source = readChannels(take);
    const auto aligned = readChannels(path("out/12A_T1.WAV"));
    ASSERT_EQ(aligned.size(), 3u);
    ASSERT_EQ(aligned[0].size(), source[0].size());
    EXPECT_EQ(std::memcmp(aligned[0].data(), source[0].data(), source[0].size() * sizeof(float)), 0);
    EXPECT_EQ(bestSignedLag(aligned[1], source[0]), 0) << "LAV1 aligned and inverted back";
    EXPECT_EQ(bestSignedLag(aligned[2], source[0]), 0) << "LAV2 aligned";

    auto in = riffChunks(slurp(take));
    auto out = riffChunks(slurp(path("out/12A_T1.WAV")));
    ASSERT_TRUE(in.count("bext") && in.count("iXML"));
    const std::string line = std::string("A=PCM,F=48000,W=") + std::to_string(fmt.bits) + ",M=3ch,T=veltrane-align " +
                             vtcli::kVersion +
                             "; LAV1 delay 37.00 smp, polarity inverted; LAV2 delay -21.00 smp, polarity normal\r\n";
    EXPECT_EQ(codingHistory(out["bext"]), codingHistory(in["bext"]) + line);
    EXPECT_EQ(out["bext"].substr(0, 602), in["bext"].substr(0, 602));
    // The peak chunk describes the new samples (and when it was written); the data differ by design.
    for (const char* changed : {"data", "PEAK", "bext"}) in.erase(changed), out.erase(changed);
    EXPECT_EQ(out, in);
    EXPECT_EQ(slurp(path("out/12A_T1.WAV")).find("libsndfile"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Formats, CliChannels,
                         ::testing::Values(Format{"pcm24", SF_FORMAT_PCM_24, 24},
                                           Format{"float32", SF_FORMAT_FLOAT, 32}),
                         [](const auto& info) { return std::string(info.param.name); });

// --split: one mono file per target channel, named after its track, the same samples as
// in the polyphonic output, with a single-channel coding-history line.
TEST_F(Cli, SplitWritesOneMonoFilePerTargetChannel) {
    writePolyWav("12A_T1.WAV", takeChannels(), {"BOOM", "LAV1", "LAV2"});
    const std::string take = path("12A_T1.WAV");
    const CliRun r =
        run("align --split --reference " + take + ":1 --target " + take + ":2,3 --max-delay-ms 5 -o " + path("out"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(fs::exists(path("out/12A_T1.WAV")));
    const auto boom = readChannels(take)[0];
    const auto lav1 = readChannels(path("out/12A_T1_LAV1.WAV"));
    const auto lav2 = readChannels(path("out/12A_T1_LAV2.WAV"));
    ASSERT_EQ(lav1.size(), 1u);
    ASSERT_EQ(lav2.size(), 1u);
    EXPECT_EQ(bestSignedLag(lav1[0], boom), 0);
    EXPECT_EQ(bestSignedLag(lav2[0], boom), 0);
    const std::string history = codingHistory(riffChunks(slurp(path("out/12A_T1_LAV1.WAV")))["bext"]);
    EXPECT_NE(history.find(std::string("A=PCM,F=48000,W=24,M=mono,T=veltrane-align ") + vtcli::kVersion +
                           "; delay 37.00 smp; polarity inverted\r\n"),
              std::string::npos)
        << history;
    EXPECT_EQ(history.find("libsndfile"), std::string::npos) << history;
}

// A polyphonic file named whole is still one track, but not without a word about its channels.
TEST_F(Cli, WholePolyphonicReferenceIsNamedAsSuch) {
    const auto channels = takeChannels();
    writePolyWav("12A_T1.WAV", channels, {"BOOM", "LAV1", "LAV2"});
    writeWav("lav.wav", {channels[1]}, 48000);
    const CliRun r = run("analyze --reference " + path("12A_T1.WAV") + " --target " + path("lav.wav") +
                         " --max-delay-ms 5 -o " + path("r.json"));
    EXPECT_NE(r.err.find("12A_T1.WAV 有 3 个声道，整个文件作为一条轨道"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("12A_T1.WAV:轨名"), std::string::npos) << r.err;
}

// A shooting day as recorded: a folder per take holding one polyphonic file with
// upper-case names; --reference-track picks the boom, the other channels are targets,
// and a second run finds every take done. A manifest names channels the same way.
TEST_F(Cli, BatchTakesOnePolyphonicFilePerFolder) {
    for (const char* take : {"12A", "12B"}) {
        fs::create_directories(path(take));
        writePolyWav(std::string(take) + "/" + take + "_T1.WAV", takeChannels(), {"LAV1", "BOOM", "LAV2"});
    }
    const std::string args =
        "batch --takes-dir " + dir.string() + " --reference-track 'boom*' --max-delay-ms 5 -o " + path("out");
    CliRun r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto aligned = readChannels(path("out/12A/12A_T1.WAV"));
    ASSERT_EQ(aligned.size(), 3u);
    const auto source = readChannels(path("12A/12A_T1.WAV"));
    EXPECT_EQ(std::memcmp(aligned[1].data(), source[1].data(), source[1].size() * sizeof(float)), 0);
    // BOOM is channel 2 here: it is the one copied bit for bit.
    const std::string summary = slurp(path("out/summary.csv"));
    for (const char* id : {"12A_T1.WAV:LAV1", "12A_T1.WAV:LAV2", "12B_T1.WAV:LAV1"})
        EXPECT_NE(summary.find(id), std::string::npos) << summary;
    r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("跳过"), std::string::npos) << r.err;

    std::ofstream(path("day.csv")) << "take,reference,target\nC,12A/12A_T1.WAV:BOOM,12A/12A_T1.WAV:lav2\n";
    r = run("batch --manifest " + path("day.csv") + " --max-delay-ms 5 -o " + path("out2"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(slurp(path("out2/summary.csv")).find("12A_T1.WAV:LAV2"), std::string::npos);
    EXPECT_EQ(readChannels(path("out2/C/12A_T1.WAV")).size(), 3u);
}

}  // namespace
// Where a polyphonic file goes is decided by the file: with one of its lavs aligned it is an
// aligned file (the other lav inside it unchanged); with none, it goes to not-aligned/.
TEST_F(Cli, PolyphonicFilesGoToTheNotAlignedFolderOnlyWhenNothingInThemWasAligned) {
    auto channels = takeChannels();
    const auto unrelated = testing::whiteNoise(kFrames, 77, 0.3f);
    fs::create_directories(path("A"));
    fs::create_directories(path("B"));
    writePolyWav("A/A.WAV", {channels[0], channels[1], unrelated}, {"BOOM", "LAV1", "LAV2"});
    writePolyWav("B/B.WAV", {channels[0], unrelated, testing::whiteNoise(kFrames, 78, 0.3f)}, {"BOOM", "LAV1", "LAV2"});
    const CliRun r =
        run("batch --takes-dir " + dir.string() + " --reference-track boom --max-delay-ms 5 -o " + path("out"));
    ASSERT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(fs::is_regular_file(path("out/A/A.WAV")));
    EXPECT_FALSE(fs::exists(path("out/A/not-aligned")));
    EXPECT_TRUE(fs::is_regular_file(path("out/B/not-aligned/B.WAV")));
    EXPECT_FALSE(fs::exists(path("out/B/B.WAV")));
    const auto a = readChannels(path("out/A/A.WAV"));
    ASSERT_EQ(a.size(), 3u);
    EXPECT_EQ(bestSignedLag(a[1], channels[0]), 0) << "LAV1 aligned and inverted back";
    EXPECT_EQ(std::memcmp(a[2].data(), readChannels(path("A/A.WAV"))[2].data(), a[2].size() * sizeof(float)), 0);
    const std::string summary = slurp(path("out/summary.csv"));
    const std::pair<const char*, const char*> rows[] = {{"A,A.WAV:LAV1,done,ready,", "aligned"},
                                                        {"A,A.WAV:LAV2,done,low_confidence,", "unchanged"},
                                                        {"B,B.WAV:LAV1,done,", "not-aligned"}};
    for (const auto& [row, expected] : rows) {
        const auto at = summary.find(row);
        ASSERT_NE(at, std::string::npos) << row << "\n" << summary;
        const std::string line = summary.substr(at, summary.find('\n', at) - at);
        EXPECT_EQ(line.substr(line.rfind(',') + 1), expected) << line;
    }
    // A resume finds both folders complete.
    const CliRun again =
        run("batch --takes-dir " + dir.string() + " --reference-track boom --max-delay-ms 5 -o " + path("out"));
    EXPECT_NE(again.err.find("已是最新，跳过"), std::string::npos) << again.err;
    EXPECT_EQ(again.err.find("错误"), std::string::npos) << again.err;
}

}  // namespace vt::clitest
