// Waveform visuals and the offline pass. makeVisual for a 30 s stereo capture and for
// 10 minutes with two targets; a pyramid's build beside a plain copy of the same samples;
// a 1000-column query at three zooms; one whole offline pass (analysis pass in host
// blocks, render pass pulled and copied out) of three 60 s channels. "xRealtime" is
// seconds of audio handled per second of work.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include "session/offline_session.h"
#include "support/test_signals.h"
#include "visual/waveform_visual.h"

namespace {

constexpr double kRate = 48000.0;

void reportRealtime(benchmark::State& state, double seconds) {
    state.counters["xRealtime"] =
        benchmark::Counter(seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// A reference and targets that lag it, `channels` per track, and a ready static result
// aligning each over the whole length.
struct Material {
    vt::AudioSet set;
    vt::AnalysisResult result;
};

Material material(double seconds, int targets, int channels) {
    const auto n = static_cast<long long>(seconds * kRate);
    Material m;
    m.set.sampleRate = kRate;
    m.result.status = vt::ResultStatus::Ready;
    m.result.sampleRate = kRate;
    m.result.regionEnd = n;
    for (int t = 0; t <= targets; ++t) {
        vt::Track track;
        track.id = t == 0 ? "reference" : "target " + std::to_string(t);
        for (int c = 0; c < channels; ++c)
            track.audio.channels.push_back(vt::testing::whiteNoise(n, static_cast<std::uint32_t>(10 * t + c)));
        m.set.tracks.push_back(std::move(track));
        if (t == 0) continue;
        vt::TrackResult r;
        r.trackId = m.set.tracks.back().id;
        r.status = vt::ResultStatus::Ready;
        r.params.delaySamples = 37 * t;
        r.params.fractionalDelay = 0.3;
        r.segments = {vt::Segment{0, n, r.params}};
        m.result.tracks.push_back(std::move(r));
    }
    return m;
}

void BM_MakeVisual(benchmark::State& state) {
    const double seconds = static_cast<double>(state.range(0));
    const Material m = material(seconds, static_cast<int>(state.range(1)), static_cast<int>(state.range(2)));
    for (auto _ : state) {
        auto v = vt::makeVisual(m.set, m.result, false);
        benchmark::DoNotOptimize(v.get());
    }
    reportRealtime(state, seconds);
}
// A live capture (30 s, one stereo target) and a long offline clip (10 min, two mono targets).
BENCHMARK(BM_MakeVisual)
    ->Args({30, 1, 2})
    ->Args({600, 2, 1})
    ->ArgNames({"seconds", "targets", "channels"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

const std::vector<float>& tenMinutes() {
    static const std::vector<float> x = vt::testing::whiteNoise(static_cast<long long>(600 * kRate), 7);
    return x;
}

void BM_PyramidBuild(benchmark::State& state) {
    tenMinutes();  // made before the clock runs
    vt::PeakPyramid p;
    for (auto _ : state) {
        p.build(tenMinutes());
        benchmark::DoNotOptimize(p.maxs.data());
    }
    reportRealtime(state, 600.0);
}
BENCHMARK(BM_PyramidBuild)->Unit(benchmark::kMillisecond);

// The reference: the copy every build makes anyway.
void BM_CopySignal(benchmark::State& state) {
    tenMinutes();
    for (auto _ : state) {
        std::vector<float> copy(tenMinutes());
        benchmark::DoNotOptimize(copy.data());
    }
    reportRealtime(state, 600.0);
}
BENCHMARK(BM_CopySignal)->Unit(benchmark::kMillisecond);

void BM_Query1000Columns(benchmark::State& state) {
    static const vt::PeakPyramid pyramid = [] {
        vt::PeakPyramid p;
        p.build(tenMinutes());
        return p;
    }();
    // Whole clip (28800 samples a column), 10 s (480), 20 ms (about one sample a column).
    const double spanSamples = static_cast<double>(state.range(0)) * kRate / 1000.0;
    const double start = spanSamples < 600.0 * kRate ? 250.0 * kRate : 0.0;  // zoomed views start mid-clip
    std::vector<float> lo, hi;
    for (auto _ : state) {
        pyramid.query(start, start + spanSamples, 1000, lo, hi);
        benchmark::DoNotOptimize(lo.data());
        benchmark::DoNotOptimize(hi.data());
    }
    reportRealtime(state, spanSamples / kRate);
}
BENCHMARK(BM_Query1000Columns)->Arg(600000)->Arg(10000)->Arg(20)->ArgName("spanMs")->Unit(benchmark::kMicrosecond);

void BM_OfflinePass(benchmark::State& state) {
    constexpr long long kSeconds = 60;
    const auto n = static_cast<long long>(kSeconds * kRate);
    const std::vector<float> key = vt::testing::whiteNoise(n, 3);
    const std::vector<std::vector<float>> clip = {vt::testing::delayed(key, 37.3), key,
                                                  vt::testing::scaled(vt::testing::delayed(key, -20.6), -1.0f)};
    vt::OfflineSession::Config config;
    config.options.maxDelayMs = 50.0;
    config.options.processMode = state.range(0) != 0 ? vt::ProcessMode::Dynamic : vt::ProcessMode::Static;
    const vt::OfflineSession::Fetch fetch = [&](std::int64_t start, int count, std::vector<std::vector<float>>& out) {
        for (size_t c = 0; c < clip.size(); ++c) std::copy_n(clip[c].begin() + start, count, out[c].begin());
        return count;
    };
    constexpr int kBlock = 4096;
    std::vector<std::vector<float>> out(2, std::vector<float>(kBlock));
    for (auto _ : state) {
        vt::OfflineSession s;
        s.beginAnalysis(3, 1, kRate);
        for (long long at = 0; at < n; at += kBlock) {
            const float* ptrs[] = {clip[0].data() + at, clip[1].data() + at, clip[2].data() + at};
            s.appendAnalysis(ptrs, 3, static_cast<int>(std::min<long long>(kBlock, n - at)));
        }
        s.endAnalysis(config, nullptr);
        s.prepareRender(3, 1, kRate, n, fetch, config, nullptr);
        float* outs[] = {out[0].data(), out[1].data()};
        for (long long at = 0; at < n; at += kBlock)
            s.renderBlock(outs, 2, at, static_cast<int>(std::min<long long>(kBlock, n - at)));
        s.endRender();
        benchmark::DoNotOptimize(out[0].data());
        if (s.analysisCount() != 1) state.SkipWithError("the render pass analysed again");
    }
    reportRealtime(state, static_cast<double>(kSeconds));
}
BENCHMARK(BM_OfflinePass)->Arg(0)->Arg(1)->ArgName("dynamic")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
