// Tracks read in blocks must answer everything the analysis asks exactly as the held
// channels do: whole result documents are compared byte for byte.
#include "analysis/input_tracks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "analysis/analysis_texts.h"
#include "analysis/analyze.h"
#include "document/result_document.h"
#include "dsp/signal_conditioning.h"
#include "parallel/worker_pool.h"
#include "phase/allpass.h"
#include "support/test_signals.h"

namespace vt {
namespace {

constexpr double kRate = 16000.0;
// Longer than a few of the reader's blocks, and no multiple of four: the seams and the
// tail of each sum are crossed.
constexpr long long kLength = 3 * 65536 + 4003;

// Reads a held track, as a file would be read.
class HeldReader final : public TrackReader {
public:
    explicit HeldReader(const Track& track) : TrackReader(track.audio.channels.size()), track_(track) {}
    void read(long long first, long long count, float* const* out) const override {
        for (std::size_t c = 0; c < track_.audio.channels.size(); ++c)
            std::copy_n(track_.audio.channels[c].begin() + first, count, out[c]);
    }

private:
    const Track& track_;
};

// Tracks whose folds are kept in temporary files from `foldToFileFrom` frames on.
AnalysisInput streamedInputOf(const AudioSet& set, bool readAhead, long long foldToFileFrom) {
    AnalysisInput input;
    input.readAhead = readAhead;
    input.sampleRate = set.sampleRate;
    input.clipBoundaries = set.clipBoundaries;
    for (const auto& t : set.tracks)
        input.tracks.push_back(std::make_unique<analysis::StreamedTrack>(
            t.id, t.audio.channels.size(), static_cast<long long>(t.audio.channels.front().size()),
            std::make_shared<HeldReader>(t), foldToFileFrom));
    return input;
}

// A reference of three channels and a target of `channels`, `delay` samples late.
AudioSet pairOf(long long delay, std::size_t channels) {
    const std::vector<float> source = testing::smoothNoise(kLength + delay, 11);
    AudioSet set;
    set.sampleRate = kRate;
    Track ref{"boom", {}}, tgt{"lav", {}};
    for (int c = 0; c < 3; ++c)
        ref.audio.channels.push_back(
            testing::mixed(testing::scaled({source.begin() + delay, source.end()}, 0.5f + 0.1f * float(c)),
                           testing::whiteNoise(kLength, 20 + c, 0.01f)));
    for (std::size_t c = 0; c < channels; ++c)
        tgt.audio.channels.push_back(testing::mixed(testing::scaled({source.begin(), source.end() - delay}, 0.4f),
                                                    testing::whiteNoise(kLength, 30 + int(c), 0.02f)));
    set.tracks = {std::move(ref), std::move(tgt)};
    return set;
}

struct Case {
    const char* name;
    long long delay;
    std::size_t channels;
    void (*edit)(AudioSet&, AnalysisOptions&);
};

const Case kCases[] = {
    {"plain", 23, 2, [](AudioSet&, AnalysisOptions&) {}},
    {"clipped in runs across block seams", 23, 4,
     [](AudioSet& s, AnalysisOptions&) {
         auto& x = s.tracks[1].audio.channels[2];
         for (long long i = 65500; i < 66100; ++i) x[i] = 1.0f;
         for (long long i = 0; i < kLength; i += 13) x[i] = -1.0f;
         for (long long i = 0; i < kLength; i += 29) s.tracks[1].audio.channels[1][i] = 1.0f;
         s.tracks[0].audio.channels[1][kLength - 1] = 1.0f;
     }},
    {"infinite sample", 23, 2,
     [](AudioSet& s, AnalysisOptions&) {
         s.tracks[1].audio.channels[1][70000] = std::numeric_limits<float>::infinity();
     }},
    {"NaN in the reference", 23, 2,
     [](AudioSet& s, AnalysisOptions&) { s.tracks[0].audio.channels[2][5] = std::nanf(""); }},
    {"cancelling channels", 23, 2,
     [](AudioSet& s, AnalysisOptions&) {
         auto& ch = s.tracks[1].audio.channels;
         for (std::size_t i = 0; i < ch[0].size(); ++i) ch[1][i] = -ch[0][i] * 0.999f;
     }},
    {"coarse stage, offset beyond the windows", 20011, 3, [](AudioSet&, AnalysisOptions& o) { o.maxDelayMs = 2000.0; }},
    {"coarse stage, cancelling channels", 20011, 2,
     [](AudioSet& s, AnalysisOptions& o) {
         o.maxDelayMs = 2000.0;
         auto& ch = s.tracks[1].audio.channels;
         for (std::size_t i = 0; i < ch[0].size(); ++i) ch[1][i] = -ch[0][i];
     }},
    {"region", 23, 2,
     [](AudioSet&, AnalysisOptions& o) {
         o.regionStart = 30001;
         o.regionEnd = 170003;
     }},
    {"dynamic mode", 23, 2, [](AudioSet&, AnalysisOptions& o) { o.processMode = ProcessMode::Dynamic; }},
    {"plain correlator, clipped", 23, 2,
     [](AudioSet& s, AnalysisOptions& o) {
         o.useBandpassGcc = false;
         for (long long i = 0; i < kLength; i += 61) s.tracks[1].audio.channels[0][i] = 1.0f;
     }},
    {"dynamic mode, phase matching", 23, 2,
     [](AudioSet&, AnalysisOptions& o) {
         o.processMode = ProcessMode::Dynamic;
         o.alignMode = AlignMode::Phase;
     }},
    {"phase matching, clip boundaries", 23, 2,
     [](AudioSet& s, AnalysisOptions& o) {
         o.alignMode = AlignMode::Phase;
         s.clipBoundaries = {40000, 120000};
     }},
};

TEST(StreamedTrack, GivesTheDocumentOfTheHeldChannels) {
    WorkerPool pool(3);
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        AudioSet set = pairOf(c.delay, c.channels);
        AnalysisOptions options;
        options.referenceId = "boom";
        options.targetIds = {"lav"};
        c.edit(set, options);
        const AnalysisResult held = Analyze(set, options, nullptr, {&pool, nullptr});
        const bool readAhead = (&c - kCases) % 2 == 1;
        // The folds held, and kept in files and read back in spans.
        for (long long foldToFileFrom : {analysis::kStreamFrom, 0LL}) {
            SCOPED_TRACE(foldToFileFrom);
            const AnalysisResult streamed =
                Analyze(streamedInputOf(set, readAhead, foldToFileFrom), options, nullptr, {&pool, nullptr});
            EXPECT_EQ(toJson(held), toJson(streamed));
            EXPECT_EQ(streamed.inputVersion, computeInputVersion(set));
        }
    }
}

// A lav whose capsule turns the phase: the fit is applied after its check on the audio,
// whose signals are kept in files when the folds are, across several of their blocks,
// with the fitted sections running both ways (so the check's passes cross the files in
// both directions) and the fit inverting the target; the documents are the same.
TEST(StreamedTrack, ChecksTheFittedCompensatorOnFilesAsInMemory) {
    WorkerPool pool(3);
    for (const ProcessMode mode : {ProcessMode::Static, ProcessMode::Dynamic}) {
        SCOPED_TRACE(static_cast<int>(mode));
        AudioSet set = pairOf(23, 2);
        for (std::vector<float>& ch : set.tracks[1].audio.channels) {
            allpass::processSection(ch, 0.8, allpass::poleAngle(300.0, kRate), 1);
            allpass::processSection(ch, 0.7, allpass::poleAngle(2000.0, kRate), 1);
        }
        AnalysisOptions options;
        options.referenceId = "boom";
        options.targetIds = {"lav"};
        options.alignMode = AlignMode::Phase;
        options.processMode = mode;
        const AnalysisResult held = Analyze(set, options, nullptr, {&pool, nullptr});
        const TrackResult& t = held.tracks.at(0);
        ASSERT_TRUE(t.phaseReport.applied) << t.phaseReport.note;
        const auto& sections = t.params.phase.sections;
        EXPECT_TRUE(
            std::any_of(sections.begin(), sections.end(), [](const AllpassSection& a) { return a.direction < 0; }));
        EXPECT_TRUE(
            std::any_of(sections.begin(), sections.end(), [](const AllpassSection& a) { return a.direction > 0; }));
        EXPECT_NE(std::find(t.warnings.begin(), t.warnings.end(), analysis::kPhaseFlipWarning), t.warnings.end());
        for (long long foldToFileFrom : {analysis::kStreamFrom, 0LL}) {
            SCOPED_TRACE(foldToFileFrom);
            EXPECT_EQ(toJson(held),
                      toJson(Analyze(streamedInputOf(set, false, foldToFileFrom), options, nullptr, {&pool, nullptr})));
        }
    }
}

// The facts behind the documents, over regions and shifts that start and end inside
// clipped runs, before the track and past its end.
TEST(StreamedTrack, AnswersAsTheHeldTrackOverAnyRegionAndShift) {
    AudioSet set = pairOf(0, 3);
    auto& x = set.tracks[1].audio.channels;
    for (long long i = 1000; i < 1010; ++i) x[0][i] = 0.9995f;
    for (long long i = 65530; i < 65542; ++i) x[1][i] = -1.0f;
    x[2][kLength - 1] = 1.0f;
    const Track& track = set.tracks[1];
    const analysis::HeldTrack held(track);
    const analysis::StreamedTrack streamed("lav", 3, kLength, std::make_shared<HeldReader>(track));
    const analysis::StreamedTrack filed("lav", 3, kLength, std::make_shared<HeldReader>(track), 0);
    ASSERT_NE(filed.foldSpans(nullptr), nullptr);
    ASSERT_EQ(streamed.foldSpans(nullptr), nullptr);
    const long long edges[] = {-5, 0, 1000, 1005, 1010, 65535, 65542, kLength - 1, kLength, kLength + 9};
    for (long long a : edges)
        for (long long b : edges) EXPECT_EQ(streamed.clipFraction(a, b), held.clipFraction(a, b)) << a << ":" << b;

    for (long long delay : {-70001LL, -3LL, 0LL, 65536LL, kLength - 100}) {
        SCOPED_TRACE(delay);
        const auto h = held.shifted(delay, kLength + 17);
        const auto s = streamed.shifted(delay, kLength + 17);
        std::vector<float> hs, ss, fs;
        std::vector<std::string> hw, sw, fw;
        EXPECT_EQ(h->fold(hs, &hw, nullptr), s->fold(ss, &sw, nullptr));
        EXPECT_EQ(hw, sw);
        // Kept in a file, the fold reads back whole and in spans across the file's blocks.
        const auto f = filed.shifted(delay, kLength + 17);
        EXPECT_EQ(f->fold(fs, &fw, nullptr), hs);
        const SampleSource* spans = f->foldSpans(nullptr);
        ASSERT_NE(spans, nullptr);
        for (const auto& [first, count] : {std::pair{0LL, 1LL}, {65530LL, 20LL}, {kLength + 16, 1LL}}) {
            std::vector<float> part(static_cast<std::size_t>(count));
            spans->read(first, count, part.data());
            EXPECT_TRUE(std::equal(part.begin(), part.end(), hs.begin() + first)) << first;
        }
        EXPECT_EQ(s->clipFraction(900, 70000), h->clipFraction(900, 70000));
        EXPECT_EQ(s->allFinite(), h->allFinite());
        const long long factor = 6, from = 13, to = kLength + 17;
        std::vector<float> hr(static_cast<std::size_t>((to - from + factor - 1) / factor)), sr(hr.size());
        h->reduce(from, to, factor, hr.data());
        s->reduce(from, to, factor, sr.data());
        EXPECT_EQ(hr, sr);
    }
}

// Without a folder to keep a long fold in, the track is not made, and says why.
TEST(StreamedTrack, NamesTheFolderWhenTheFoldFileCannotBeMade) {
    const AudioSet set = pairOf(0, 2);
    const char* before = std::getenv("TMPDIR");
    const std::string kept = before != nullptr ? before : "";
    ::setenv("TMPDIR", "/nonexistent-veltrane-folder", 1);
    try {
        analysis::StreamedTrack track("lav", 2, kLength, std::make_shared<HeldReader>(set.tracks[1]), 0);
        ADD_FAILURE() << "made without a folder";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "无法在 /nonexistent-veltrane-folder 创建分析用的临时文件：目录不存在");
    }
    if (before != nullptr) ::setenv("TMPDIR", kept.c_str(), 1);
    else ::unsetenv("TMPDIR");
}

}  // namespace
// Reads as HeldReader does, and fails, naming the frame, on any read that reaches `badFrom`.
class FailingReader final : public TrackReader {
public:
    FailingReader(const Track& track, long long badFrom)
        : TrackReader(track.audio.channels.size()), badFrom_(badFrom), held_(track) {}
    void read(long long first, long long count, float* const* out) const override {
        if (first + count > badFrom_) throw std::runtime_error("unreadable from " + std::to_string(first));
        held_.read(first, count, out);
    }
    std::atomic<long long> badFrom_;

private:
    HeldReader held_;
};

// A track read and folded a few blocks at a time on several threads is the track read in
// order: the fold, its warnings, the clipped runs across the seams of blocks and of rounds of
// blocks, finiteness, the fingerprint worked out beside; a read that fails throws for the
// first failing block in order.
TEST(StreamedTrack, MadeOnThreadsAsInOrder) {
    WorkerPool pool(2);
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        AudioSet set = pairOf(c.delay, c.channels);
        AnalysisOptions unused;
        c.edit(set, unused);
        for (const Track& track : set.tracks) {
            const auto reader = std::make_shared<HeldReader>(track);
            const long long n = static_cast<long long>(track.audio.channels.front().size());
            const analysis::StreamedTrack inOrder(track.id, track.audio.channels.size(), n, reader);
            // Held, and kept in its file (which the side-by-side rounds write in order).
            for (const long long toFileFrom : {analysis::kStreamFrom, 0LL}) {
                const analysis::StreamedTrack onThreads(track.id, track.audio.channels.size(), n, reader, toFileFrom,
                                                        &pool);
                std::vector<float> a, b;
                std::vector<std::string> wa, wb;
                const std::vector<float>& fa = inOrder.fold(a, &wa, nullptr);
                const std::vector<float>& fb = onThreads.fold(b, &wb, nullptr);
                ASSERT_EQ(fa.size(), fb.size());
                EXPECT_EQ(std::memcmp(fa.data(), fb.data(), fa.size() * sizeof(float)), 0);
                EXPECT_EQ(wa, wb);
                EXPECT_EQ(inOrder.allFinite(), onThreads.allFinite());
                for (long long from : {0LL, 65535LL, 65536LL, 131071LL, n - 1})
                    EXPECT_EQ(inOrder.clipFraction(from, n), onThreads.clipFraction(from, n)) << from;
            }
        }
        AnalysisInput aside = streamedInputOf(set, true, analysis::kStreamFrom);
        aside.startInputVersion();
        EXPECT_EQ(aside.inputVersion(), computeInputVersion(set));
    }
    const AudioSet set = pairOf(0, 2);
    const Track& track = set.tracks[1];
    for (long long badFrom : {65536LL * 2 + 10, 65536LL * 3 + 1}) {
        try {
            analysis::StreamedTrack broken(track.id, 2, kLength, std::make_shared<FailingReader>(track, badFrom),
                                           analysis::kStreamFrom, &pool);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "unreadable from " + std::to_string(badFrom / 65536 * 65536));
        }
    }
    // The fingerprint worked out beside throws what its reads threw, when it is asked for.
    const auto goesBad = std::make_shared<FailingReader>(track, kLength);
    AnalysisInput failing;
    failing.tracks.push_back(std::make_unique<analysis::HeldTrack>(set.tracks[0]));
    failing.tracks.push_back(std::make_unique<analysis::StreamedTrack>("lav", 2, kLength, goesBad));
    goesBad->badFrom_ = 0;
    failing.startInputVersion();
    EXPECT_THROW((void)failing.inputVersion(), std::runtime_error);
}

}  // namespace vt
