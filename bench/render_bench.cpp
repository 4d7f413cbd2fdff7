// Offline rendering speed: 30 s of a 48 kHz target read at a fractional delay, with and
// without an 8-section all-pass chain, and along a dynamic delay curve, whole and streamed
// in the tool's 65536-sample blocks, beside a plain 16-tap FIR over the same samples. "xRealtime" is seconds of audio
// rendered per second, for one channel.
#include <benchmark/benchmark.h>

#include <array>
#include <vector>

#include "render/streamed_render.h"
#include "render/track_render.h"
#include "support/test_signals.h"

namespace {

constexpr double kRate = 48000.0;
constexpr double kSeconds = 30.0;
// 48000 × 30 = 1,440,000 samples, the length of the source, of the rendered range and of each
// output buffer.
constexpr long long kLength = static_cast<long long>(kRate * kSeconds);

// Made on the first call and kept until the program ends, so the whole, streamed and FIR cases all
// read the same samples and references into it stay valid between iterations.
const std::vector<float>& source() {
    static const std::vector<float> x = vt::testing::whiteNoise(kLength, 2024);
    return x;
}

// Call it after the timing loop, when state.iterations() holds the final count. The rate counter
// divides the audio handled by the measured time: 10 iterations in 2 s give 30 × 10 / 2 = 150.
void reportRealtime(benchmark::State& state) {
    state.counters["xRealtime"] =
        benchmark::Counter(kSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// With 0 sections the phase settings keep their defaults, leaving just the delay of 123.37 samples
// and the inverted polarity.
vt::AlignParams fractionalParams(int sections) {
    vt::AlignParams p;
    p.delaySamples = 123;
    p.fractionalDelay = 0.37;
    p.polarity = -1;
    if (sections > 0) {
        p.phase.enabled = true;
        p.phase.bulkShift = 2;
        // For 8 sections the first value climbs from 0.5 to 0.85 and the second doubles from 100
        // to 12800; directions alternate, so four run forwards and four backwards.
        for (int i = 0; i < sections; ++i)
            p.phase.sections.push_back({0.5 + 0.05 * i, 100.0 * (1 << i), i % 2 == 0 ? 1 : -1});
    }
    return p;
}

void BM_RenderFractional(benchmark::State& state) {
    const std::vector<vt::Segment> segs = {{0, kLength, fractionalParams(static_cast<int>(state.range(0)))}};
    const vt::RenderOptions options;  // handles, protected edges, 250 ms margins
    for (auto _ : state) {
        // The output vector is created inside the loop, so its allocation counts towards the time;
        // the streamed cases reuse one buffer instead.
        std::vector<float> out = vt::renderChannel(source(), segs, {0, kLength, kRate}, options, nullptr);
        benchmark::DoNotOptimize(out.data());
    }
    reportRealtime(state);
}
BENCHMARK(BM_RenderFractional)->Arg(0)->Arg(8)->ArgName("sections")->Unit(benchmark::kMillisecond);

// The streamed renderer's source: the same samples, handed out whole.
class HeldSource final : public vt::ChannelSource {
public:
    long long length() const override { return kLength; }
    // The requested range is ignored, because the span already covers the whole signal, and the
    // static vector behind it outlives any channel that reads it.
    bool fetch(long long, long long, vt::SignalSpan& out) override {
        out = vt::SignalSpan::whole(source());
        return true;
    }
};

constexpr long long kBlock = 65536;

// Takes the channel by value, so each pass uses up its own. render() is told no position, which is
// why the blocks must be asked for in order from 0. `out` must already hold kLength samples: 21
// full blocks reach 1,376,256 and the last takes the remaining 63,744.
void renderStreamed(vt::StreamedChannel channel, std::vector<float>& out) {
    HeldSource held;
    for (long long done = 0; done < kLength; done += kBlock)
        channel.render(held, out.data() + done, std::min(kBlock, kLength - done));
}

void BM_StreamedFractional(benchmark::State& state) {
    const std::vector<vt::Segment> segs = {{0, kLength, fractionalParams(static_cast<int>(state.range(0)))}};
    const vt::RenderOptions options;
    std::vector<float> out(static_cast<size_t>(kLength));
    for (auto _ : state) {
        // A new channel is built for each iteration, since a pass has to start at sample 0; that
        // setup is timed with the rendering.
        renderStreamed(vt::StreamedChannel::fromSegments(segs, {0, kLength, kRate}, kLength, options), out);
        benchmark::DoNotOptimize(out.data());
    }
    reportRealtime(state);
}
BENCHMARK(BM_StreamedFractional)->Arg(0)->Arg(8)->ArgName("sections")->Unit(benchmark::kMillisecond);

std::vector<vt::DelayPoint> driftingCurve() {
    std::vector<vt::DelayPoint> curve;
    // Nodes sit in the middle of each 100 ms step: 300 of them, from 2400 to 1,437,600, in rising
    // order. The delay grows by a third of a sample per node, from about 50.17 to 149.83.
    for (long long pos = 2400; pos < kLength; pos += 4800) {  // a node every 100 ms, delay drifting 50..150
        vt::DelayPoint d;
        d.pos = pos;
        d.delaySamples = 50.0 + 100.0 * static_cast<double>(pos) / static_cast<double>(kLength);
        d.valid = true;
        d.polarity = 1;
        curve.push_back(d);
    }
    return curve;
}

void BM_RenderCurve(benchmark::State& state) {
    const std::vector<vt::DelayPoint> curve = driftingCurve();
    const vt::RenderOptions options;
    for (auto _ : state) {
        std::vector<float> out =
            vt::renderChannelCurve(source(), curve, 1, vt::PhaseParams{}, {0, kLength, kRate}, options, nullptr);
        benchmark::DoNotOptimize(out.data());
    }
    reportRealtime(state);
}
BENCHMARK(BM_RenderCurve)->Unit(benchmark::kMillisecond);

void BM_StreamedCurve(benchmark::State& state) {
    // Same curve and options as BM_RenderCurve, built before the clock runs, so the two differ in
    // how the output is produced and stored.
    const std::vector<vt::DelayPoint> curve = driftingCurve();
    const vt::RenderOptions options;
    std::vector<float> out(static_cast<size_t>(kLength));
    for (auto _ : state) {
        renderStreamed(
            vt::StreamedChannel::fromCurve(curve, 1, vt::PhaseParams{}, {0, kLength, kRate}, kLength, options), out);
        benchmark::DoNotOptimize(out.data());
    }
    reportRealtime(state);
}
BENCHMARK(BM_StreamedCurve)->Unit(benchmark::kMillisecond);

// The reference: a plain 16-tap FIR (fixed kernel, float arithmetic) over the same samples.
void BM_Fir16(benchmark::State& state) {
    std::array<float, 16> h{};
    for (size_t j = 0; j < h.size(); ++j) h[j] = 1.0f / static_cast<float>(1 + j);
    const std::vector<float>& x = source();
    std::vector<float> out(x.size(), 0.0f);
    for (auto _ : state) {
        // Starts at 15 so that x[n - 15] never reads before the first sample; the first 15 outputs
        // stay zero.
        for (size_t n = 15; n < x.size(); ++n) {
            float acc = 0.0f;
            for (size_t j = 0; j < 16; ++j) acc += h[j] * x[n - j];
            out[n] = acc;
        }
        benchmark::DoNotOptimize(out.data());
        // Makes the compiler treat the stores to `out` as observed, so the filter loop can't be
        // dropped or merged across iterations.
        benchmark::ClobberMemory();
    }
    reportRealtime(state);
}
BENCHMARK(BM_Fir16)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
