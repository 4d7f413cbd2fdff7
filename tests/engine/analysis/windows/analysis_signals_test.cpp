/*
 * Checks that conditioned signals (softened, band-passed or both) have the same samples however
 * they are held: whole, made in parts on request, made in pairs, or made on a worker pool. The
 * first two tests compare samples directly. The later ones run the analysis and compare its JSON
 * document, so a difference that reaches a result shows as a text mismatch. The shared material is
 * built once, and analysedTrack wires one target through a hand-made context so that the way of
 * holding can be chosen. The last test goes through Analyze itself with a take just over the
 * streaming length.
 */
#include "analysis/windows/analysis_signals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "analysis/analyze.h"
#include "analysis/fold_file.h"
#include "analysis/input_tracks.h"
#include "analysis/track_analysis.h"
#include "analysis/windows/analysis_context.h"
#include "analysis/windows/window_planning.h"
#include "document/result_document.h"
#include "dsp/signal_conditioning.h"
#include "parallel/worker_pool.h"
#include "support/test_signals.h"

namespace vt::analysis {
namespace {

constexpr double kRate = 48000;
// Passed as the length from which a signal is streamed: no test signal reaches it, so the signal
// is held whole.
constexpr long long kNever = std::numeric_limits<long long>::max();

std::vector<float> clipped(std::vector<float> x, float gain) {
    for (float& v : x) v = std::clamp(v * gain, -1.0f, 1.0f);
    return x;
}

TEST(AnalysisSignal, MadePartByPartItHoldsTheSamplesOfTheWholeSignal) {
    // Noise with a few clipped runs, so that softening has something to do.
    auto mono = testing::whiteNoise(60000, 5);
    // 8191 and 8192 form a run of two full-scale samples, and 59995 leaves only four samples after
    // it, so softening also has to work close to the end of the signal.
    for (long long i : {100LL, 8191LL, 8192LL, 30000LL, 59995LL}) mono[static_cast<size_t>(i)] = 1.0f;
    struct Request {
        long long first, last;
    };
    // Forwards in windows, backwards (as a backtrack), jumps, and ranges past either end.
    std::vector<Request> requests;
    // The last window starts at 56000 and ends exactly at the signal's end, 60000.
    for (long long s = 0; s + 4000 <= 60000; s += 1000) requests.push_back({s, s + 4000});
    for (long long s = 56000; s >= 0; s -= 1500) requests.push_back({s, s + 4000});
    // {20000, 45000} and {0, 60000} are longer than the chunk of 5000, {7, 8} is a single sample
    // and {500, 500} is empty.
    requests.insert(requests.end(), {{-50, 300}, {59000, 61000}, {20000, 45000}, {7, 8}, {0, 60000}, {500, 500}});

    for (bool soften : {false, true}) {
        for (bool bandpass : {false, true}) {
            if (!soften && !bandpass) continue;
            // The threshold decides the form: kNever keeps the signal whole, while 1 makes a
            // signal of 60000 samples streamed, in chunks of 5000.
            const AnalysisSignal whole = AnalysisSignal::prepared(mono, soften, bandpass, kRate, kNever);
            const AnalysisSignal parts = AnalysisSignal::prepared(mono, soften, bandpass, kRate, 1, 5000);
            // The same parts band-passed a run of blocks per thread.
            WorkerPool pool(4);
            const AnalysisSignal pooled = AnalysisSignal::prepared(mono, soften, bandpass, kRate, 1, 5000, &pool);
            ASSERT_FALSE(whole.streamed());
            ASSERT_TRUE(parts.streamed());
            ASSERT_EQ(parts.length(), 60000);
            const SignalSpan all = whole.span(0, 60000);
            for (const AnalysisSignal* made : {&parts, &pooled}) {
                // One object serves the whole list in order, so each request meets whatever the
                // earlier ones left behind. A fresh signal per request would not exercise the
                // backward steps and jumps.
                for (const Request& r : requests) {
                    // A request is answered only where the signal exists: {-50, 300} is compared
                    // over [0, 300) and {59000, 61000} over [59000, 60000). Clamping b from a
                    // upwards keeps an empty request empty.
                    const long long a = std::clamp(r.first, 0LL, 60000LL), b = std::clamp(r.last, a, 60000LL);
                    const SignalSpan got = made->span(r.first, r.last);
                    ASSERT_TRUE(got.covers(a, b)) << r.first << "-" << r.last;
                    ASSERT_EQ(got.length, 60000);
                    for (long long i = a; i < b; ++i)
                        ASSERT_EQ(got[i], all[i]) << "soften " << soften << ", bandpass " << bandpass << ", at " << i;
                }
            }
        }
    }
}

// Pairing must not let one signal leak into the other, so each half is compared with the same
// signal prepared alone and held whole. The lengths differ, 60000 and 45000, so one signal runs on
// after the other has ended.
TEST(AnalysisSignal, PreparedInPairsEachIsAsPreparedAlone) {
    auto a = testing::whiteNoise(60000, 6);
    for (long long i : {100LL, 30000LL}) a[static_cast<size_t>(i)] = 1.0f;
    const auto b = testing::whiteNoise(45000, 7);
    // Copies the samples out through a span over the full length, which works for both the whole
    // and the streamed form.
    const auto samples = [](const AnalysisSignal& s) {
        const SignalSpan all = s.span(0, s.length());
        return std::vector<float>(all.at(0), all.at(0) + s.length());
    };
    // Each softened or not; held whole, and streamed (which pairs nothing).
    for (long long from : {kNever, 50000LL}) {
        for (int softened = 0; softened < 4; ++softened) {
            // Bit 0 softens a and bit 1 softens b, so 0 to 3 covers the four combinations; 2, for
            // example, softens b alone.
            const bool sa = (softened & 1) != 0, sb = (softened & 2) != 0;
            SCOPED_TRACE(std::to_string(from) + " " + std::to_string(softened));
            const auto [pa, pb] = AnalysisSignal::preparedPair(a, sa, b, sb, kRate, from, 5000);
            EXPECT_EQ(pa.streamed(), from < 60000);
            EXPECT_EQ(samples(pa), samples(AnalysisSignal::prepared(a, sa, true, kRate, kNever)));
            EXPECT_EQ(samples(pb), samples(AnalysisSignal::prepared(b, sb, true, kRate, kNever)));
        }
    }
}

// A boom and a lav on a moving speaker: speech (noise without espeak-ng) whose delay
// drifts from 60 to 100 samples, inverted, with hiss; optionally driven into clipping.
struct Material {
    std::vector<float> boom, lav, lavClipped;
};

// The static is built on the first call and shared by later ones, so each way of holding is
// compared on identical input and the returned reference stays valid.
const Material& material() {
    static const Material m = [] {
        Material r;
        const long long n = static_cast<long long>(8 * kRate);
        r.boom = testing::speech(kRate, 8.0);
        if (r.boom.empty()) r.boom = testing::whiteNoise(n, 11);
        // Cuts or pads the speech to exactly 384000 samples, the length the noise below is made
        // with.
        r.boom.resize(static_cast<size_t>(n), 0.0f);
        // The argument is a sample index, not seconds: index 0 gives 60, 192000 gives 80 and
        // 384000 gives 100.
        const auto moved = testing::movingDelay(r.boom, [](double t) { return 60.0 + 40.0 * t / (8.0 * kRate); });
        r.lav = testing::mixed(testing::scaled(moved, -0.8f), testing::whiteNoise(n, 12, 0.002f));
        r.lavClipped = clipped(r.lav, 6.0f);
        return r;
    }();
    return m;
}

// Reads one held channel, as a file would be read.
class ChannelReader final : public TrackReader {
public:
    // Keeps a reference, not a copy, so the vector must outlive the reader and any track that
    // shares it.
    explicit ChannelReader(const std::vector<float>& x) : TrackReader(1), x_(x) {}
    // Does no range check: first and first + count must lie within the channel. Only out[0] is
    // written.
    void read(long long first, long long count, float* const* out) const override {
        std::copy_n(x_.begin() + first, count, out[0]);
    }

private:
    const std::vector<float>& x_;
};

// How the signals are held: whole, made part by part in small chunks, or made in small
// chunks from folds kept in temporary files.
enum class Held { Whole, InParts, FoldsInFiles };

// One target analysed as vt::Analyze does, with its signals held as `held` says.
std::string analysedTrack(const std::vector<float>& lav, AnalysisOptions options, Held held,
                          WorkerPool* pool = nullptr) {
    // Folds in files are also made in parts; the two streamed forms differ only in where the folds
    // are read from.
    const bool inParts = held != Held::Whole;
    const Material& m = material();
    AudioSet set;
    set.sampleRate = kRate;
    set.tracks = {{"boom", {{m.boom}}}, {"lav", {{lav}}}};
    set.clipBoundaries = {150000};
    options.referenceId = "boom";
    options.targetIds = {"lav"};
    // Chunks of one sample: every span is made just large enough for its request.
    const long long from = inParts ? 1 : kNever, chunk = inParts ? 1 : kStreamChunk;
    // Refers to the copy inside the set, so the set's tracks must not be changed from here on.
    const std::vector<float>& refMono = set.tracks[0].audio.channels[0];
    // Declared ahead of the views, signals and context that refer to it, so that it is destroyed
    // after them.
    FoldFile refFile;
    refFile.write(0, refMono.data(), static_cast<long long>(refMono.size()));
    const bool filed = held == Held::FoldsInFiles;
    const SampleView refFold = filed ? SampleView(refFile) : SampleView(refMono);
    const AnalysisSignal refPlain(refFold, chunk);
    const AnalysisSignal refConditioned =
        AnalysisSignal::prepared(refFold, false, options.useBandpassGcc, kRate, from, chunk, pool);
    // The context holds plain pointers to locals of this function, which stay alive until
    // analyzeTrack has returned.
    Ctx ctx;
    ctx.pool = pool;
    ctx.set = &set;
    ctx.options = &options;
    // Just one of refMono and refFold is set, matching the source that refFold above was made
    // from.
    ctx.refMono = filed ? nullptr : &refMono;
    ctx.refFold = filed ? &refFile : nullptr;
    ctx.refPlain = &refPlain;
    ctx.refConditioned = &refConditioned;
    ctx.reference = &set.tracks[0];
    ctx.regionStart = 0;
    ctx.regionEnd = static_cast<long long>(refMono.size());
    ctx.sampleRate = kRate;
    ctx.streamFrom = from;
    ctx.streamChunk = chunk;
    AnalysisResult result;
    result.status = ResultStatus::Ready;
    const StreamedTrack lavFiled("lav", 1, static_cast<long long>(lav.size()), std::make_shared<ChannelReader>(lav), 0);
    result.tracks.push_back(filed ? analyzeTrack(ctx, lavFiled) : analyzeTrack(ctx, *set.find("lav")));
    std::string text = toJson(result);
    // Every node's delay in full, beyond what the document prints.
    char buf[40];
    for (const DelayPoint& p : result.tracks[0].delayCurve) {
        // %a writes a double in hexadecimal without rounding, so a delay that differs in its last
        // bit changes the text.
        std::snprintf(buf, sizeof buf, " %a", p.delaySamples);
        text += buf;
    }
    return text;
}

TEST(AnalysisSignal, AnalysesDoNotDependOnHowThePreparedSignalsAreHeld) {
    struct Case {
        const char* name;
        ProcessMode mode;
        bool gcc;
        bool clip;
        bool phase;
    };
    const Case cases[] = {
        {"static", ProcessMode::Static, true, false, false},
        {"static, plain correlator, clipped", ProcessMode::Static, false, true, false},
        {"static, phase matching", ProcessMode::Static, true, false, true},
        {"dynamic", ProcessMode::Dynamic, true, false, false},
        {"dynamic, clipped", ProcessMode::Dynamic, true, true, false},
        {"dynamic, plain correlator, clipped", ProcessMode::Dynamic, false, true, false},
        {"dynamic, phase matching", ProcessMode::Dynamic, true, false, true},
    };
    for (const Case& c : cases) {
        AnalysisOptions o;
        o.processMode = c.mode;
        o.useBandpassGcc = c.gcc;
        o.maxDelayMs = 10;
        if (c.phase) o.alignMode = AlignMode::Phase;
        const auto& lav = c.clip ? material().lavClipped : material().lav;
        const std::string whole = analysedTrack(lav, o, Held::Whole);
        // Makes sure the clipped cases really are detected as clipped; otherwise they would merely
        // repeat the unclipped ones.
        if (c.clip) {
            EXPECT_NE(whole.find("检测到削波"), std::string::npos)
                << c.name << ": " << whole.substr(whole.find("\"warnings\""), 300);
        }
        WorkerPool pool(3);
        for (Held held : {Held::InParts, Held::FoldsInFiles}) {
            const char* how = held == Held::InParts ? " in parts" : " from folds in files";
            EXPECT_EQ(analysedTrack(lav, o, held), whole) << c.name << how;
            EXPECT_EQ(analysedTrack(lav, o, held, &pool), whole) << c.name << how << " on 3 threads";
        }
    }
}

// Long enough to be streamed, the signals of a polyphonic pair are folded on the pool and
// band-passed there, the first target's beside the reference: the document of one thread.
TEST(AnalysisSignal, LongPolyphonicTakesGiveOneDocumentOnAnyPool) {
    // Hides the file's 48000 on purpose of this test's own material, which is made and analysed at
    // 16000.
    constexpr double kRate = 16000;
    // Set relative to the threshold, so the take stays long enough to be streamed if kStreamFrom
    // changes.
    const long long n = kStreamFrom + 4097;
    const auto boom = testing::whiteNoise(n, 41, 0.2f);
    const auto lav =
        testing::mixed(testing::scaled(testing::delayed(boom, 23.0), -0.6f), testing::whiteNoise(n, 42, 0.01f));
    AudioSet set;
    set.sampleRate = kRate;
    set.tracks = {{"boom", {{boom, testing::scaled(boom, 0.5f)}}},
                  {"lav", {{lav, testing::mixed(lav, testing::whiteNoise(n, 43, 0.01f))}}},
                  {"lav2", {{testing::delayed(boom, -11.5)}}}};
    AnalysisOptions options;
    options.referenceId = "boom";
    options.targetIds = {"lav", "lav2"};
    options.maxDelayMs = 10;
    const std::string single = toJson(Analyze(set, options, nullptr));
    for (int threads : {2, 8}) {
        WorkerPool pool(threads);
        const AnalysisResult result = Analyze(set, options, nullptr, {&pool, nullptr});
        // Checked first, because two failed runs could also give equal documents.
        ASSERT_EQ(result.status, ResultStatus::Ready) << result.error;
        EXPECT_EQ(toJson(result), single) << threads << " threads";
    }
}

}  // namespace
}  // namespace vt::analysis
