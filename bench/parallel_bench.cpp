// Analysis on 1, 2, 4 and 8 threads against real time: in process for a 10 s and a
// 10-minute boom/lav pair held in memory (default options, one worker pool per case), and
// as a user waits for it, `analyze --jobs N` run as a child on a 10-minute stereo pair of
// 16-bit files this program writes and removes (BM_Analyze10min; its `speedup` is against
// the 1-job run of the same program). VT_BENCH_CLI names another build of the tool to
// measure instead, for old-against-new runs.
#include <benchmark/benchmark.h>
#include <sndfile.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "child_run.h"
#include "pair_files.h"

#include "analysis/analyze.h"
#include "parallel/worker_pool.h"
#include "support/test_signals.h"

namespace {

constexpr double kRate = 48000;

vt::AudioSet pairOf(double seconds) {
    const auto n = static_cast<long long>(kRate * seconds);
    // Speech where espeak-ng runs (repeated to length), noise otherwise.
    auto boom = vt::testing::speech(kRate, std::min(seconds, 20.0));
    if (boom.empty()) boom = vt::testing::whiteNoise(n, 1);
    while (static_cast<long long>(boom.size()) < n)
        boom.insert(boom.end(), boom.begin(), boom.begin() + std::min<long long>(n - boom.size(), boom.size()));
    // Trims a boom that came out longer than asked, so that both tracks match the n samples of
    // noise mixed in below.
    boom.resize(static_cast<size_t>(n));
    auto lav = vt::testing::mixed(vt::testing::scaled(vt::testing::delayed(boom, 73.4), -0.7f),
                                  vt::testing::whiteNoise(n, 2, 0.002f));
    vt::AudioSet s;
    s.sampleRate = kRate;
    // The boom can be moved away here only because the lav has already been derived from it.
    s.tracks = {{"boom", {{std::move(boom)}}}, {"lav", {{std::move(lav)}}}};
    return s;
}

// Each made on first use only.
const vt::AudioSet& pair(double seconds) {
    // Only two lengths exist: anything under 60 s gets the 10 s pair, the rest the 10-minute one.
    // Callers must pass exactly 10 or 600, since xRealtime is worked out from the value passed.
    if (seconds < 60) {
        static const vt::AudioSet ten = pairOf(10);
        return ten;
    }
    static const vt::AudioSet tenMinutes = pairOf(600);
    return tenMinutes;
}

void analyzeWithJobs(benchmark::State& state, double seconds) {
    const auto& set = pair(seconds);
    vt::AnalysisOptions o;
    o.referenceId = "boom";
    o.targetIds = {"lav"};
    // Made before the loop and kept for the whole case, so starting the threads is not timed.
    vt::WorkerPool pool(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto r = vt::Analyze(set, o, nullptr, {&pool, nullptr});
        benchmark::DoNotOptimize(r);
        if (r.status != vt::ResultStatus::Ready) state.SkipWithError("analysis not ready");
    }
    state.counters["xRealtime"] = benchmark::Counter(seconds, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Analyze10s(benchmark::State& state) { analyzeWithJobs(state, 10); }
void BM_Analyze10minHeld(benchmark::State& state) { analyzeWithJobs(state, 600); }

namespace fs = std::filesystem;

// A stereo boom and a stereo lav 37 samples late and inverted, 10 minutes each, written
// once and removed when the program ends.
struct FilePair {
    fs::path dir = fs::temp_directory_path() / ("vt-parallel-bench-" + std::to_string(::getpid()));
    bool made = false;
    ~FilePair() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    void make() {
        if (made) return;
        made = true;
        fs::create_directories(dir);
        vt::bench::writePair(dir, 600, kRate, 2);
    }
};
FilePair files;

// range(0): --jobs. The child's wall time, from its start to its exit.
void BM_Analyze10min(benchmark::State& state) {
    files.make();
    static std::map<long long, double> seconds;  // by jobs, for the speedup against one job
    const char* other = std::getenv("VT_BENCH_CLI");
    const std::string args = "analyze --reference " + (files.dir / "boom.wav").string() + " --target " +
                             (files.dir / "lav.wav").string() + " -q --jobs " + std::to_string(state.range(0)) +
                             " -o " + (files.dir / "result.json").string();
    for (auto _ : state) {
        const vt::bench::ChildRun r = vt::bench::runTool(other != nullptr ? other : VT_CLI_PATH, args);
        if (r.status != 0) state.SkipWithError("analyze did not finish ready");
        state.SetIterationTime(r.seconds);
        seconds[state.range(0)] = r.seconds;
    }
    state.counters["xRealtime"] = benchmark::Counter(600, benchmark::Counter::kIsIterationInvariantRate);
    if (seconds.count(1) != 0 && seconds[state.range(0)] > 0.0)
        state.counters["speedup"] = seconds[1] / seconds[state.range(0)];
}

BENCHMARK(BM_Analyze10s)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_Analyze10minHeld)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK(BM_Analyze10min)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
