// Files read in blocks for the analysis give the analysis, the levels and the report of
// the same files held whole, whatever their format and whichever channels make a track.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <thread>

#include "analysis/analyze.h"
#include "cli_fixture.h"
#include "document/result_document.h"
#include "input_set.h"
#include "report.h"
#include "summary.h"
#include "track_reader.h"

namespace vt::clitest {
namespace {

// A polyphonic take (boom on its channels 1 and 3, a lav on 2 and 4, hiss on 5) and a
// stereo lav 1.2 s late in FLAC, which the reader decodes from its start rather than seeks in.
class BlockReadInput : public Cli {
protected:
    void writeTakes() {
        constexpr int kRate = 16000;
        // 80003 frames: the odd length cannot be a multiple of an even block size, so the end
        // falls inside a block.
        const long long n = 5 * kRate + 3;
        // The 19200 extra frames are the 1.2 s of lag at 16 kHz. boom starts that far into the
        // source and `late` at its beginning, so a sound at boom[i] comes at late[i + 19200].
        const auto source = testing::smoothNoise(n + 19200, 4);
        const std::vector<float> boom(source.begin() + 19200, source.end());
        // A fractional delay, lower gain and inverted polarity, so the analysis has all three to
        // find.
        const auto lav = testing::scaled(testing::delayed(boom, 17.25), -0.6f);
        auto loud = testing::scaled(lav, 3.0f);
        // The copy has up to 1.8 times the level of boom and may pass full scale, so it is clipped
        // before it is stored as PCM.
        for (float& v : loud) v = std::clamp(v, -1.0f, 1.0f);
        writeWav("take.wav", {boom, lav, testing::scaled(boom, 0.8f), loud, testing::whiteNoise(n, 9, 0.01f)}, kRate,
                 SF_FORMAT_WAV | SF_FORMAT_PCM_24);
        const std::vector<float> late(source.begin(), source.begin() + n);
        // The second channel is the first one inverted, so taking the wrong channel would show in
        // the result.
        writeWav("late.flac", {late, testing::scaled(late, -1.0f)}, kRate, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    }
};

// Each row loads the same arguments twice, once held whole and once for reading in blocks, and
// compares the outputs as text.
TEST_F(BlockReadInput, GivesTheDocumentLevelsAndReportOfTheHeldFiles) {
    struct Row {
        const char* name;
        std::string reference;
        std::vector<std::string> targets;
        std::optional<double> maxDelayMs;
        std::string mode;
    };
    writeTakes();
    // The numbers after a file name are channels counted from 1. Rows that use late.flac raise the
    // delay limit to 2000 ms to cover its 1200 ms. The last row names channel 2 before channel 1,
    // so the order of the targets is tested too.
    const Row rows[] = {
        {"channels of one take",
         path("take.wav") + ":1,3",
         {path("take.wav") + ":2", path("take.wav") + ":4"},
         {},
         "static"},
        {"whole files, coarse stage", path("take.wav") + ":1,3", {path("late.flac")}, 2000.0, "static"},
        {"dynamic", path("take.wav") + ":1,3", {path("take.wav") + ":2,4,5"}, {}, "dynamic"},
        {"single channels of a file read whole",
         path("take.wav") + ":1,3",
         {path("late.flac") + ":2", path("late.flac") + ":1"},
         2000.0,
         "static"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        vtcli::CliArgs args;
        args.command = "analyze";
        args.reference = row.reference;
        args.targets = row.targets;
        args.maxDelayMs = row.maxDelayMs;
        args.mode = row.mode;
        args.jobs = 2;
        vtcli::InputSet held, streamed;
        std::string error;
        ASSERT_TRUE(vtcli::loadInputSet(args, held, error)) << error;
        ASSERT_TRUE(vtcli::loadAnalysisInput(args, streamed, error)) << error;
        // Taken from the held set and used for both runs, so a difference can come only from how
        // the samples were read.
        const vt::AnalysisOptions options = vtcli::optionsFor(args, held);
        const vt::AnalysisResult a = vt::Analyze(held.set, options, nullptr);
        const vt::AnalysisResult b = vt::Analyze(streamed.analysis, options, nullptr, {});
        // Two failed results could be equal and pass the comparisons below.
        ASSERT_NE(a.status, vt::ResultStatus::Failed) << a.error;
        EXPECT_EQ(vt::toJson(a), vt::toJson(b));
        EXPECT_EQ(vtcli::targetLevels(held.set, a), vtcli::targetLevels(streamed.analysis, b));
        EXPECT_EQ(vtcli::reportSvg(vtcli::reportData(held.set, a, false)),
                  vtcli::reportSvg(vtcli::reportData(streamed.analysis, b, false)));
    }
}

TEST_F(BlockReadInput, RefusesWhatTheHeldReadRefuses) {
    writePair();
    std::vector<float> bad(2 * 48000, 0.1f);
    // About 1.46 s into the file, so the bad sample is met only by reading well past the start.
    bad[70000] = std::numeric_limits<float>::quiet_NaN();
    // Float samples are needed, since PCM cannot hold a NaN.
    writeWav("bad.wav", {bad, bad}, 48000, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    vtcli::CliArgs args;
    args.reference = path("boom.wav");
    args.targets = {path("bad.wav")};
    vtcli::InputSet held, streamed;
    std::string heldError, streamedError;
    EXPECT_FALSE(vtcli::loadInputSet(args, held, heldError));
    EXPECT_FALSE(vtcli::loadAnalysisInput(args, streamed, streamedError));
    // Both ways of loading must give the very same message, not merely fail alike.
    EXPECT_EQ(heldError, streamedError);
    EXPECT_NE(streamedError.find("bad.wav"), std::string::npos);
}

// One channel read on its own is the very channel read with the others, in every format,
// from any frame, after reads of either kind.
TEST_F(BlockReadInput, OneChannelReadsAsAllChannelsDo) {
    const long long n = 3 * 65536 + 11;
    std::vector<std::vector<float>> channels = {testing::whiteNoise(n, 1, 0.9f), testing::whiteNoise(n, 2, 0.9f),
                                                testing::whiteNoise(n, 3, 0.9f)};
    const float extremes[] = {-1.0f, 1.0f, 0.99999f, -0.99999f, 1e-7f, -1e-7f, 0.0f};
    // Full scale, values next to it and values of 1e-7, which is less than one step even at 24
    // bits (about 1.19e-7): the places where two conversions would most easily disagree.
    for (std::size_t i = 0; i < std::size(extremes); ++i) channels[1][i] = extremes[i];
    const int formats[] = {SF_FORMAT_WAV | SF_FORMAT_PCM_16,
                           SF_FORMAT_WAV | SF_FORMAT_PCM_24,
                           SF_FORMAT_WAV | SF_FORMAT_PCM_24 | SF_ENDIAN_BIG,
                           SF_FORMAT_RF64 | SF_FORMAT_PCM_16,
                           SF_FORMAT_AIFF | SF_FORMAT_PCM_24,
                           SF_FORMAT_FLAC | SF_FORMAT_PCM_24};
    for (int format : formats) {
        SCOPED_TRACE(format);
        writeWav("x.any", channels, 48000, format);
        // {2, 1} counts from 0 and orders the track: its channel 0 is the file's channel 2, and
        // its channel 1 is the file's channel 1.
        const vtcli::FileTrackReader reader(path("x.any"), 3, {2, 1}, n);
        // The whole file, a short piece from the middle, a long one from near the start and the
        // last three frames. Their starts jump forwards and back, so no read can rely on where the
        // one before it ended.
        const long long spans[][2] = {{0, n}, {70000, 1000}, {5, 65536 * 2}, {n - 3, 3}};
        for (const auto& span : spans) {
            std::vector<float> a(static_cast<std::size_t>(span[1])), b(a.size()), one(a.size());
            float* both[] = {a.data(), b.data()};
            reader.read(span[0], span[1], both);
            reader.readChannel(1, span[0], span[1], one.data());
            // Compares the bits, which also tells -0 from 0, unlike a comparison of the values.
            EXPECT_EQ(std::memcmp(one.data(), b.data(), one.size() * sizeof(float)), 0) << span[0];
            reader.readChannel(0, span[0], span[1], one.data());
            EXPECT_EQ(std::memcmp(one.data(), a.data(), one.size() * sizeof(float)), 0) << span[0];
        }
    }
}

// Reads on several threads at once, of either kind and anywhere in the file, give what the
// same reads give one after another; a file that seeks only by decoding is not read side by side.
TEST_F(BlockReadInput, ReadsSideBySideAsInTurn) {
    const long long n = 5 * 65536 + 7;
    const std::vector<std::vector<float>> channels = {testing::whiteNoise(n, 4, 0.9f), testing::whiteNoise(n, 5, 0.9f)};
    const struct {
        int format;
        bool sideBySide;
    } formats[] = {{SF_FORMAT_WAV | SF_FORMAT_PCM_16, true},
                   {SF_FORMAT_WAV | SF_FORMAT_PCM_24, true},
                   {SF_FORMAT_FLAC | SF_FORMAT_PCM_16, false}};
    for (const auto& f : formats) {
        SCOPED_TRACE(f.format);
        writeWav("y.any", channels, 48000, f.format);
        const vtcli::FileTrackReader reader(path("y.any"), 2, {1, 0}, n);
        // FLAC is the format here that seeks only by decoding.
        EXPECT_EQ(reader.readsSideBySide(), f.sideBySide);
        constexpr int kReads = 8;
        const auto spanOf = [&](int i) {
            // The starts are spread by a step of 40009 and wrapped at 257687, so read 7 begins at
            // 22376. The longest read has 65543 frames, less than the 70000 kept free, so none
            // runs past the end.
            const long long first = (static_cast<long long>(i) * 40009) % (n - 70000);
            return std::pair<long long, long long>{first, 65536 + i};
        };
        std::vector<std::vector<float>> inTurn(kReads), together(kReads);
        const auto readOne = [&](int i, std::vector<float>& out) {
            const auto [first, count] = spanOf(i);
            out.assign(static_cast<std::size_t>(2 * count), 0.0f);
            // Even reads fetch both channels at once and odd ones fetch them singly, so the two
            // kinds overlap when the threads run.
            if (i % 2 == 0) {
                float* both[] = {out.data(), out.data() + count};
                reader.read(first, count, both);
            } else {
                reader.readChannel(0, first, count, out.data());
                reader.readChannel(1, first, count, out.data() + count);
            }
        };
        for (int i = 0; i < kReads; ++i) readOne(i, inTurn[i]);
        std::vector<std::thread> threads;
        // `i` is captured by value because the loop changes it. Each thread fills its own element
        // of a vector sized beforehand, so no lock is needed.
        for (int i = 0; i < kReads; ++i) threads.emplace_back([&, i] { readOne(i, together[i]); });
        for (auto& t : threads) t.join();
        for (int i = 0; i < kReads; ++i) {
            EXPECT_EQ(together[i], inTurn[i]) << i;
            const auto [first, count] = spanOf(i);
            // Checks against the source, since reads that were wrong in the same way would still
            // equal each other. The track order {1, 0} puts file channel 1 first, and 1e-4 leaves
            // room for the 16-bit step of about 3.1e-5.
            EXPECT_NEAR(inTurn[i][0], channels[1][static_cast<std::size_t>(first)], 1e-4) << i;
            EXPECT_NEAR(inTurn[i][static_cast<std::size_t>(count)], channels[0][static_cast<std::size_t>(first)], 1e-4)
                << i;
        }
    }
}

// A file cut short after it was first read fails the analysis with a reason, not a crash.
TEST_F(BlockReadInput, FileChangedAfterReadingIsReported) {
    writePair();
    vtcli::CliArgs args;
    args.reference = path("boom.wav");
    args.targets = {path("lav.wav")};
    vtcli::InputSet streamed;
    std::string error;
    ASSERT_TRUE(vtcli::loadAnalysisInput(args, streamed, error)) << error;
    // Loading has already succeeded, so the shortened file can be noticed only when the input goes
    // back to it.
    fs::resize_file(path("lav.wav"), 2000);
    try {
        (void)streamed.analysis.inputVersion();
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        // The reason must say which file changed.
        EXPECT_NE(std::string(e.what()).find("lav.wav"), std::string::npos);
    }
}

}  // namespace
}  // namespace vt::clitest
