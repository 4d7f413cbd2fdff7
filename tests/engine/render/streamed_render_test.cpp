/*
 * Checks that rendering a channel block by block gives what the whole-buffer renderer gives. The
 * tests build segments or a delay curve, take the reference from renderChannel, renderChannelCurve
 * or Render, then pull the same span through a StreamedChannel and compare the samples. Between
 * the channel and the audio stands a source that serves just the requested window inside poisoned
 * margins, so a read outside it spoils the output. Forward chains must match bit for bit, while
 * backward ones are held to a tolerance. The last test does the same for a plan made from channel
 * lengths alone, refusals included.
 */
#include "render/streamed_render.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "model/fingerprint.h"
#include "support/test_signals.h"

namespace vt {
namespace {

constexpr double kRate = 48000.0;

// A source that hands out only what is asked for, through a buffer of its own, and keeps
// the widest request: a render that read past its request would read stale samples.
class SpanSource final : public ChannelSource {
public:
    explicit SpanSource(const std::vector<float>& whole) : whole_(whole) {}
    long long length() const override { return static_cast<long long>(whole_.size()); }
    // Hands back a view into buffer_, so a span stays good until the next fetch refills it. The
    // request must be non-empty and lie inside the source: the caller has to clip first, also for
    // spans such as -300 to 12500 that run past both ends.
    bool fetch(long long from, long long to, SignalSpan& out) override {
        EXPECT_TRUE(from >= 0 && from < to && to <= length()) << from << " " << to;
        widest = std::max(widest, to - from);
        // Poisoned around the request, so that a read outside it shows.
        buffer_.assign(static_cast<size_t>(to - from) + 64, std::nanf(""));
        std::copy(whole_.begin() + from, whole_.begin() + to, buffer_.begin() + 32);
        // The view starts 32 floats in, which leaves 32 NaNs on both sides: a request for 100 to
        // 110 fills places 32 to 41 of a buffer of 74.
        out = {buffer_.data() + 32, from, to - from, length()};
        return true;
    }
    long long widest = 0;

private:
    // Held by reference, so the vector passed in must outlive the source.
    const std::vector<float>& whole_;
    std::vector<float> buffer_;
};

// The whole channel rendered in blocks of `block`, the last one reaching past the span's end.
std::vector<float> streamed(StreamedChannel channel, const std::vector<float>& source, long long count, long long block,
                            long long* widest = nullptr) {
    // render() is given no position, so the channel keeps its own place and the calls must come in
    // order. Taking the channel by value uses it up in a single pass.
    SpanSource s(source);
    // Filled with 1 so that samples the channel fails to write show as well. The extra block is
    // room for the overshoot: a count of 7600 in blocks of 333 takes 23 calls and ends at 7659.
    std::vector<float> out(static_cast<size_t>(count) + static_cast<size_t>(block), 1.0f);
    long long done = 0;
    for (; done < count; done += block) EXPECT_TRUE(channel.render(s, out.data() + done, block));
    if (widest) *widest = s.widest;
    // In that example the 59 samples from 7600 to 7658 must come back as zeros, not be left at 1.
    for (long long i = count; i < done; ++i) EXPECT_EQ(out[static_cast<size_t>(i)], 0.0f) << "past the end";
    out.resize(static_cast<size_t>(count));
    return out;
}

// Compares the bytes, which tells 0.0 from -0.0 where == would not. The size test must come first,
// since memcmp reads a.size() floats from both.
bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// Vectors of unequal length yield 1e9, which fails the tolerance a caller sets; the loop itself
// stops at the shorter one.
float largestDifference(const std::vector<float>& a, const std::vector<float>& b) {
    float d = 0.0f;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) d = std::max(d, std::fabs(a[i] - b[i]));
    return a.size() == b.size() ? d : 1e9f;
}

AlignParams params(long long whole, double frac, int polarity, std::vector<AllpassSection> sections = {},
                   int bulk = 0) {
    AlignParams p;
    p.delaySamples = whole;
    p.fractionalDelay = frac;
    p.polarity = polarity;
    // Read before the move two lines down empties the argument. Without sections the phase part
    // stays off, whatever bulk says.
    p.phase.enabled = !sections.empty();
    p.phase.bulkShift = bulk;
    p.phase.sections = std::move(sections);
    return p;
}

AlignParams bypassed() {
    AlignParams p;
    p.bypass = true;
    return p;
}

RenderOptions edges(EdgeMode mode, bool protect) {
    RenderOptions o;
    o.edgeMode = mode;
    o.protectEdges = protect;
    o.phaseMarginMs = 40.0;  // 1920 samples: the chains' margins reach across several blocks
    return o;
}

// 250 divides the 12000-sample spans evenly, 7 does not (1715 calls reach 12005), and 1 << 20
// exceeds the longest span, so that size renders in a single call.
constexpr long long kBlocks[] = {1, 7, 250, 511, 4096, 1 << 20};

// Static segments: every way a stretch is read, cross-fades and bypassed stretches between
// them, each edge mode at the source's ends, streamed in blocks of odd sizes.
TEST(StreamedChannel, SegmentsGiveTheWholeBufferRenderBitForBit) {
    const std::vector<float> src = testing::whiteNoise(12000, 7);
    struct Row {
        const char* name;
        ChannelSpan span;
        std::vector<Segment> segments;
        RenderOptions options;
    };
    // All five have direction 1. Such a chain can carry its state from block to block, so exact
    // equality is a fair demand; sections with -1 are tested with a tolerance further down.
    const std::vector<AllpassSection> forward = {
        {0.9, 400.0, 1}, {0.7, 3000.0, 1}, {0.5, 900.0, 1}, {0.6, 1500.0, 1}, {0.8, 200.0, 1}};
    // A position reads the source at position plus delay. zeroPadInside wants 1500 - 699.59 =
    // 800.41 at its first sample, which the source has but zero padding must withhold;
    // handlesInside may read outside its span. beyondTheSource asks for 300 samples before the
    // source and 500 after it.
    const Row rows[] = {
        {"whole", {0, 12000, kRate}, {{0, 12000, params(37, 0.0, 1)}}, edges(EdgeMode::UseHandles, false)},
        {"fractionMirrored", {0, 12000, kRate}, {{0, 12000, params(-45, 0.3, -1)}}, edges(EdgeMode::UseHandles, true)},
        {"nearWholeMirrored", {0, 12000, kRate}, {{0, 12000, params(60, 0.0, 1)}}, edges(EdgeMode::UseHandles, true)},
        {"zeroPadInside", {1500, 10300, kRate}, {{1500, 10300, params(-700, 0.41, 1)}}, edges(EdgeMode::ZeroPad, true)},
        {"handlesInside",
         {1500, 10300, kRate},
         {{1500, 10300, params(900, -0.27, -1)}},
         edges(EdgeMode::UseHandles, false)},
        {"crossFades",
         {200, 11800, kRate},
         {{200, 3001, params(12, 0.25, 1)},
          {3001, 3050, params(-3, 0.0, -1)},  // shorter than its cross-fade
          {3050, 6000, bypassed()},
          {6000, 9000, params(40, -0.4, -1)},
          {9000, 11800, params(41, 0.1, 1)}},
         edges(EdgeMode::UseHandles, true)},
        {"forwardChain",
         {0, 12000, kRate},
         {{0, 12000, params(20, 0.2, -1, forward, 3)}},
         edges(EdgeMode::UseHandles, true)},
        {"forwardChainsFaded",
         {500, 11000, kRate},
         {{500, 5000, params(-6, 0.45, 1, {{0.95, 300.0, 1}}, 2)}, {5000, 11000, params(8, 0.0, 1, forward, 1)}},
         edges(EdgeMode::ZeroPad, true)},
        {"beyondTheSource",
         {-300, 12500, kRate},
         {{-300, 12500, params(15, 0.3, 1)}},
         edges(EdgeMode::UseHandles, true)},
        {"bypassOption",
         {100, 9000, kRate},
         {{100, 9000, params(15, 0.3, 1)}},
         [] {
             // The option must override the segment's shift of 15.3 samples on both render paths.
             RenderOptions o;
             o.bypass = true;
             return o;
         }()},
    };
    for (const Row& row : rows) {
        // Declared inside the loop because the renderer adds to the count instead of resetting it.
        ChannelRenderStats stats;
        const std::vector<float> want = renderChannel(src, row.segments, row.span, row.options, &stats);
        for (long long block : kBlocks) {
            SCOPED_TRACE(std::string(row.name) + " block " + std::to_string(block));
            StreamedChannel channel =
                StreamedChannel::fromSegments(row.segments, row.span, static_cast<long long>(src.size()), row.options);
            // Checked before the first render() call: the count has to follow from the spans and
            // the source length alone.
            EXPECT_EQ(channel.outOfRangeSamples(), stats.outOfRangeSamples);
            const std::vector<float> got = streamed(std::move(channel), src, row.span.end - row.span.first, block);
            EXPECT_TRUE(sameBits(got, want)) << largestDifference(got, want);
        }
    }
}

// Dynamic curves: moving delays, runs broken by bypassed nodes and polarity changes, a chain
// over the whole curve, the mirror at the ends.
TEST(StreamedChannel, CurvesGiveTheWholeBufferRenderBitForBit) {
    const std::vector<float> src = testing::whiteNoise(12000, 11);
    // Nodes with polarity 0 take the polarity handed to the renderer, here -1. valid is kept the
    // opposite of bypass.
    auto node = [](long long pos, double delay, bool bypass, int segment, int polarity) {
        DelayPoint p;
        p.pos = pos;
        p.delaySamples = delay;
        p.valid = !bypass;
        p.bypassed = bypass;
        p.segmentId = segment;
        p.polarity = polarity;
        return p;
    };
    // The delay climbs through zero, so both ends run out of source: position 0 reads -30.5 and
    // position 11999 reads 12030.
    const std::vector<DelayPoint> moving = {node(0, -30.5, false, 0, 0), node(3000, -10.25, false, 0, 0),
                                            node(6000, 25.75, false, 0, 0), node(11999, 31.0, false, 0, 0)};
    // Five runs come out of these nodes: 500 and 2500 together, the bypassed pair, then 6500, 8000
    // and 9500 alone, split by the polarity flip and by the new segment id. A run of one node has
    // no slope and holds its delay.
    const std::vector<DelayPoint> broken = {node(500, 4.3, false, 0, 1),    node(2500, 4.9, false, 0, 1),
                                            node(4000, 0.0, true, 0, 0),    node(5000, 0.0, true, 0, 0),
                                            node(6500, -7.2, false, 1, -1), node(8000, -7.6, false, 1, 1),
                                            node(9500, -8.1, false, 2, 1)};
    PhaseParams none;
    PhaseParams chain;
    chain.enabled = true;
    chain.bulkShift = 4;
    chain.sections = {{0.9, 500.0, 1}, {0.6, 2500.0, 1}};
    struct Row {
        const char* name;
        std::vector<DelayPoint> curve;
        PhaseParams phase;
        ChannelSpan span;
        RenderOptions options;
    };
    const Row rows[] = {
        {"movingMirrored", moving, none, {0, 12000, kRate}, edges(EdgeMode::UseHandles, true)},
        {"movingZeroPad", moving, none, {2000, 9000, kRate}, edges(EdgeMode::ZeroPad, true)},
        {"brokenRuns", broken, none, {100, 11900, kRate}, edges(EdgeMode::UseHandles, false)},
        {"brokenRunsChained", broken, chain, {100, 11900, kRate}, edges(EdgeMode::UseHandles, true)},
        {"movingChained", moving, chain, {0, 12000, kRate}, edges(EdgeMode::ZeroPad, true)},
    };
    for (const Row& row : rows) {
        ChannelRenderStats stats;
        const std::vector<float> want =
            renderChannelCurve(src, row.curve, -1, row.phase, row.span, row.options, &stats);
        for (long long block : kBlocks) {
            SCOPED_TRACE(std::string(row.name) + " block " + std::to_string(block));
            StreamedChannel channel = StreamedChannel::fromCurve(row.curve, -1, row.phase, row.span,
                                                                 static_cast<long long>(src.size()), row.options);
            EXPECT_EQ(channel.outOfRangeSamples(), stats.outOfRangeSamples);
            const std::vector<float> got = streamed(std::move(channel), src, row.span.end - row.span.first, block);
            EXPECT_TRUE(sameBits(got, want)) << largestDifference(got, want);
        }
    }
}

// A backward section starts from rest a little past each block instead of at the block's end:
// within 1e-6 of the whole-buffer render, and only the widest block plus its reach is read.
TEST(StreamedChannel, BackwardSectionsStayWithinFloatRoundingAndReadOnlyWhatTheyNeed) {
    const std::vector<float> src = testing::whiteNoise(60000, 3, 0.9f);
    // Sections with -1 run backward, so a block's output depends on samples after it. The first
    // segment mixes both directions, the second has backward sections alone, and the two fade into
    // each other around 30000.
    const std::vector<Segment> segments = {
        {0, 30000, params(10, 0.3, 1, {{0.9, 300.0, 1}, {0.98, 120.0, -1}, {0.8, 2000.0, 1}, {0.7, 900.0, -1}}, 5)},
        {30000, 60000, params(12, 0.0, -1, {{0.95, 700.0, -1}, {0.9, 1200.0, -1}}, 2)}};
    const ChannelSpan span{0, 60000, kRate};
    const RenderOptions options = edges(EdgeMode::UseHandles, true);
    const std::vector<float> want = renderChannel(src, segments, span, options, nullptr);
    for (long long block : {511LL, 4096LL}) {
        SCOPED_TRACE(block);
        long long widest = 0;
        const std::vector<float> got =
            streamed(StreamedChannel::fromSegments(segments, span, 60000, options), src, 60000, block, &widest);
        EXPECT_LE(largestDifference(got, want), 1e-6f);
        // A channel that fetched all 60000 samples to run the backward sections would pass the
        // tolerance and fail here. Blocks of 4096 leave about 15900 samples for the reach around
        // them.
        EXPECT_LT(widest, 20000);
    }
}

// The plan gives Render()'s notes, figures and refusals without a sample, and each target's
// streamed channels give Render()'s samples.
TEST(PlanStreamedRender, MatchesRenderForEveryTarget) {
    // The alignments below are set by hand and need not be right for this audio: both paths get
    // the same result and have to agree with each other.
    AudioSet set;
    set.sampleRate = kRate;
    const std::vector<float> ref = testing::whiteNoise(8000, 1);
    set.tracks.push_back({"ref", {{ref}}});
    set.tracks.push_back({"a", {{testing::delayed(ref, 6.5), testing::whiteNoise(8000, 2)}}});
    set.tracks.push_back({"b", {{testing::scaled(testing::delayed(ref, -9.0), -1.0f)}}});
    set.tracks.push_back({"c", {{testing::whiteNoise(8000, 4), testing::whiteNoise(8000, 5)}}});

    AnalysisResult result;
    result.status = ResultStatus::Ready;
    result.sampleRate = kRate;
    result.regionStart = 300;
    result.regionEnd = 7900;
    result.options.referenceId = "ref";
    result.options.targetIds = {"a", "b", "c"};
    result.options.processMode = ProcessMode::Dynamic;
    // Both stamps come after the options and the tracks of the set are complete. Render() refuses
    // a result whose digest or input version no longer matches, so a later change to options or
    // samples would turn the test into a refusal.
    result.optionsDigest = computeOptionsDigest(result.options);
    result.inputVersion = computeInputVersion(set);
    TrackResult a;
    a.trackId = "a";
    a.status = ResultStatus::Ready;
    a.params = params(-7, 0.0, 1);
    for (long long p : {1000LL, 4000LL, 7000LL}) {
        DelayPoint n;
        n.pos = p;
        // Gives -6.4, -6.1 and -5.8 at the three nodes, a slow drift that stays fractional.
        n.delaySamples = -6.5 + 1e-4 * static_cast<double>(p);
        n.valid = true;
        a.delayCurve.push_back(n);
    }
    TrackResult b;
    b.trackId = "b";
    b.status = ResultStatus::LowConfidence;
    b.params = params(9, 0.0, -1);
    // b and c carry no delay curve, so the dynamic result also has targets described by segments
    // alone.
    b.segments = {{300, 7900, bypassed()}};
    TrackResult c;
    c.trackId = "c";
    c.status = ResultStatus::Ready;
    // The second segment reads from 4000 - 9000 = -5000 up to -1101, all before the source, so the
    // plan must count a long missing stretch without seeing a sample.
    c.segments = {{300, 4000, params(20, 0.0, 1)}, {4000, 7900, params(-9000, 0.0, 1)}};
    result.tracks = {a, b, c};

    std::vector<SourceShape> shapes;
    // An id and the channel lengths are all the plan learns about the audio. This pass adds an
    // entry per track, so the next can index shapes by t.
    for (const Track& t : set.tracks) shapes.push_back({t.id, {}});
    for (size_t t = 0; t < set.tracks.size(); ++t)
        for (const auto& ch : set.tracks[t].audio.channels)
            shapes[t].channelLengths.push_back(static_cast<long long>(ch.size()));

    for (const bool force : {false, true}) {
        SCOPED_TRACE(force);
        RenderOptions options;
        options.forceLowConfidence = force;
        const RenderResult want = Render(set, result, options, nullptr);
        const RenderResult plan = planStreamedRender(result, options, result.inputVersion, shapes, nullptr);
        ASSERT_TRUE(plan.ok) << plan.error;
        EXPECT_EQ(plan.notes, want.notes);
        ASSERT_EQ(plan.tracks.size(), want.tracks.size());
        for (size_t i = 0; i < want.tracks.size(); ++i) {
            EXPECT_EQ(plan.tracks[i].applied, want.tracks[i].applied) << i;
            EXPECT_EQ(plan.tracks[i].outOfRangeSamples, want.tracks[i].outOfRangeSamples) << i;
            // Track 0 is the reference and the targets follow in the order of the result, so
            // result track i is set track i + 1.
            const Track& track = set.tracks[i + 1];
            for (size_t ch = 0; ch < track.audio.channels.size(); ++ch) {
                const std::vector<float>& source = track.audio.channels[ch];
                // The region from 300 to 7900 holds 7600 samples.
                const std::vector<float> got =
                    streamed(streamedChannel(result, i, static_cast<long long>(source.size()), kRate, options), source,
                             7600, 333);
                EXPECT_TRUE(sameBits(got, want.tracks[i].channels[ch])) << i << ":" << ch;
            }
        }
    }

    // With no samples to hash, the plan relies on the version its caller passes; a mismatch gives
    // the same words as Render()'s refusal.
    EXPECT_EQ(planStreamedRender(result, {}, "0000000000000000", shapes, nullptr).error,
              "输入音频已变化，分析结果已过期，请重新分析");
    shapes.pop_back();
    EXPECT_EQ(planStreamedRender(result, {}, result.inputVersion, shapes, nullptr).error, "找不到目标轨 c");
    // shapes still lacks c here, yet the cancellation is what gets reported: the flag is seen
    // before the missing track is.
    std::atomic<bool> cancel{true};
    const RenderResult cancelled = planStreamedRender(result, {}, result.inputVersion, shapes, &cancel);
    EXPECT_TRUE(cancelled.cancelled);
    EXPECT_EQ(cancelled.error, "渲染已取消");
}

}  // namespace
}  // namespace vt
