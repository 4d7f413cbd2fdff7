// The real FFT and one correlation window at the sizes of the static analysis
// (48 kHz, 1 s windows, 250 ms search range: N = nextPow2(2 * 12000 + 48000) = 131072),
// beside a bare FFTW plan of the same size as the reference.
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <vector>

#include "dsp/delay_estimator.h"
#include "dsp/real_fft.h"
#include "support/test_signals.h"

namespace {

constexpr int kWindow = 48000;
constexpr int kMaxLag = 12000;
constexpr double kFs = 48000.0;

// The transform object and its buffers are made before the loop, so only forward() is timed. A
// real input of n samples gives n / 2 + 1 complex bins, held as separate real and imaginary
// arrays.
void BM_RealFftForward(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    vt::RealFft fft(n);
    const auto x = vt::testing::whiteNoise(n, 1u);
    std::vector<float> re(n / 2 + 1), im(n / 2 + 1);
    for (auto _ : state) {
        fft.forward(x.data(), re.data(), im.data());
        benchmark::DoNotOptimize(re.data());
        // Makes the compiler treat the output as read, so runs on the same unchanged input are not
        // merged or dropped.
        benchmark::ClobberMemory();
    }
}

void BM_RealFftInverse(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    vt::RealFft fft(n);
    const auto x = vt::testing::whiteNoise(n, 2u);
    std::vector<float> re(n / 2 + 1), im(n / 2 + 1), y(n);
    fft.forward(x.data(), re.data(), im.data());
    for (auto _ : state) {
        fft.inverse(re.data(), im.data(), y.data());
        benchmark::DoNotOptimize(y.data());
        benchmark::ClobberMemory();
    }
}

// Reference: FFTW's own r2c/c2r on aligned arrays, without the copies and scaling.
void BM_FftwBareForward(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    float* in = fftwf_alloc_real(n);
    fftwf_complex* out = fftwf_alloc_complex(n / 2 + 1);
    // FFTW_ESTIMATE picks a plan without trial runs. The input is filled only after planning, an
    // order that also holds for the measuring planner modes, which overwrite the arrays.
    fftwf_plan plan = fftwf_plan_dft_r2c_1d(n, in, out, FFTW_ESTIMATE);
    const auto x = vt::testing::whiteNoise(n, 1u);
    for (int i = 0; i < n; ++i) in[i] = x[i];
    for (auto _ : state) {
        fftwf_execute(plan);
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    // The plan refers to both arrays, so it goes first; memory from the fftwf_alloc calls must be
    // released with fftwf_free.
    fftwf_destroy_plan(plan);
    fftwf_free(out);
    fftwf_free(in);
}

// The measured time covers refilling work as well as the transform itself. The plan is bound to
// work and time, while spec keeps the spectrum intact between runs.
void BM_FftwBareInverse(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const int bins = n / 2 + 1;
    float* time = fftwf_alloc_real(n);
    fftwf_complex* spec = fftwf_alloc_complex(bins);
    fftwf_complex* work = fftwf_alloc_complex(bins);
    fftwf_plan plan = fftwf_plan_dft_c2r_1d(n, work, time, FFTW_ESTIMATE);
    // Two noise values per bin, real then imaginary: n = 8192 has 4097 bins and takes 8194 values.
    const auto noise = vt::testing::whiteNoise(2LL * bins, 2u);
    for (int k = 0; k < bins; ++k) spec[k][0] = noise[2 * k], spec[k][1] = noise[2 * k + 1];
    for (auto _ : state) {
        // c2r destroys its input, so every run starts from a fresh copy of the spectrum.
        for (int k = 0; k < bins; ++k) work[k][0] = spec[k][0], work[k][1] = spec[k][1];
        fftwf_execute(plan);
        benchmark::DoNotOptimize(time);
        benchmark::ClobberMemory();
    }
    fftwf_destroy_plan(plan);
    fftwf_free(work);
    fftwf_free(spec);
    fftwf_free(time);
}

struct WindowSignals {
    std::vector<float> ref, tgt;
    WindowSignals() {
        // This gives 48000 + 24000 + 20000 = 92000 samples. The window starts at 22000 and ends at
        // 70000, so lags of up to 12000 either way reach from 10000 to 82000 and leave 10000
        // samples spare at both ends.
        ref = vt::testing::whiteNoise(kWindow + 2 * kMaxLag + 20000, 3u);
        tgt = vt::testing::delayed(ref, 37.0);
    }
};

// Made on first use and shared by the three window benchmarks, each of which fetches it before its
// timed loop.
const WindowSignals& windowSignals() {
    static const WindowSignals s;
    return s;
}

void BM_CorrelateGccPhatWindow(benchmark::State& state) {
    const auto& s = windowSignals();
    vt::DelayEstimator est(kWindow, kMaxLag);
    const long long start = kMaxLag + 10000;
    const auto end = static_cast<long long>(s.ref.size());
    for (auto _ : state) {
        auto curve = est.correlateGccPhat(s.ref, s.tgt, start, 0, end, {kFs, 0.65, 100.0, 6000.0});
        benchmark::DoNotOptimize(curve.sums.data());
    }
    state.counters["fftSize"] = est.fftSize();
}

// Same signals, window and search range as BM_CorrelateGccPhatWindow, so the gap between the two
// times is the extra cost of the GCC-PHAT call.
void BM_CorrelatePlainWindow(benchmark::State& state) {
    const auto& s = windowSignals();
    vt::DelayEstimator est(kWindow, kMaxLag);
    const long long start = kMaxLag + 10000;
    const auto end = static_cast<long long>(s.ref.size());
    for (auto _ : state) {
        auto curve = est.correlate(s.ref, s.tgt, start, 0, end);
        benchmark::DoNotOptimize(curve.sums.data());
    }
    state.counters["fftSize"] = est.fftSize();
}

void BM_FindPeakWindow(benchmark::State& state) {
    const auto& s = windowSignals();
    vt::DelayEstimator est(kWindow, kMaxLag);
    // The curve is computed once, outside the loop, which leaves only the peak search in the
    // measured time.
    const auto curve = est.correlateGccPhat(s.ref, s.tgt, kMaxLag + 10000, 0, static_cast<long long>(s.ref.size()),
                                            {kFs, 0.65, 100.0, 6000.0});
    for (auto _ : state) {
        auto peak = est.findPeak(curve);
        benchmark::DoNotOptimize(peak);
    }
}

// Must stay above the registrations below: they read it while the program's globals are
// initialised, which happens in order of definition within a file.
const int kN = vt::RealFft::nextPow2(2LL * kMaxLag + kWindow);

BENCHMARK(BM_RealFftForward)->Arg(8192)->Arg(65536)->Arg(kN)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FftwBareForward)->Arg(8192)->Arg(65536)->Arg(kN)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RealFftInverse)->Arg(8192)->Arg(65536)->Arg(kN)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FftwBareInverse)->Arg(8192)->Arg(65536)->Arg(kN)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CorrelateGccPhatWindow)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CorrelatePlainWindow)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindPeakWindow)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
