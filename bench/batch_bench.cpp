// The batch command end to end on 50 generated takes (a boom and two lavaliers of
// 20 s each, written as 16-bit WAV files once per run): its wall time with 1, 4 and 8
// jobs beside the sum of 50 single `align` runs, and each run's peak memory beside that
// of one take. The tool runs as a child process, one iteration per case (they take
// seconds). A child starts with its parent's resident memory counted, so this program
// holds nothing large itself; its own peak is reported beside the children's.
#include <benchmark/benchmark.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>

#include "support/test_signals.h"

namespace {

namespace fs = std::filesystem;
constexpr double kRate = 48000;

double ownPeakMb() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

constexpr int kTakes = 50;
constexpr double kTakeSeconds = 20;

void writeWav(const fs::path& path, const std::vector<float>& x) {
    SF_INFO info{};
    info.samplerate = static_cast<int>(kRate);
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    sf_writef_float(f, x.data(), static_cast<sf_count_t>(x.size()));
    sf_close(f);
}

// The takes, written once per run: take k's lavaliers lag by 20 + k and 35.5 + k samples.
const fs::path& takesDir() {
    static const fs::path dir = [] {
        const fs::path d = fs::temp_directory_path() / ("vt-batch-bench-" + std::to_string(::getpid()));
        const auto n = static_cast<long long>(kRate * kTakeSeconds);
        for (int k = 0; k < kTakes; ++k) {
            const fs::path take = d / ("take" + std::to_string(100 + k));
            fs::create_directories(take);
            auto boom = vt::testing::whiteNoise(n, 100 + static_cast<std::uint32_t>(k), 0.1f);
            writeWav(take / "boom.wav", boom);
            writeWav(take / "lav1.wav", vt::testing::scaled(vt::testing::delayed(boom, 20.0 + k), 0.8f));
            writeWav(take / "lav2.wav", vt::testing::scaled(vt::testing::delayed(boom, 35.5 + k), -0.6f));
        }
        return d;
    }();
    return dir;
}

struct ChildRun {
    double seconds = 0.0;
    double peakMb = 0.0;
    int status = -1;
};

// Runs the tool with `args`, standard error discarded; its own peak resident memory.
ChildRun runTool(const std::string& args) {
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const std::string cmd = std::string(VT_CLI_PATH) + " " + args + " 2>/dev/null >/dev/null";
        ::execl("/bin/sh", "sh", "-c", ("exec " + cmd).c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int raw = 0;
    rusage usage{};
    ::wait4(pid, &raw, 0, &usage);
    ChildRun r;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.peakMb = static_cast<double>(usage.ru_maxrss) / 1024.0;
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return r;
}

void BM_BatchJobs(benchmark::State& state) {
    const fs::path& dir = takesDir();
    const fs::path out = dir.parent_path() / (dir.filename().string() + "-out");
    ChildRun r;
    for (auto _ : state) {
        fs::remove_all(out);
        r = runTool("batch --takes-dir " + dir.string() + " --reference-pattern 'boom*' -q --jobs " +
                    std::to_string(state.range(0)) + " -o " + out.string());
        state.SetIterationTime(r.seconds);
        if (r.status != 0) state.SkipWithError("batch did not finish ready");
    }
    fs::remove_all(out);
    state.counters["peakMB"] = r.peakMb;
    state.counters["launcherMB"] = ownPeakMb();
    state.counters["takes"] = kTakes;
}

// Every take aligned by a call of its own, one after the other: the sum of the single-take times.
void BM_SingleTakes(benchmark::State& state) {
    const fs::path& dir = takesDir();
    const fs::path out = dir.parent_path() / (dir.filename().string() + "-single");
    double total = 0.0, peak = 0.0;
    for (auto _ : state) {
        total = 0.0;
        for (int k = 0; k < kTakes; ++k) {
            const fs::path take = dir / ("take" + std::to_string(100 + k));
            fs::remove_all(out);
            const ChildRun r = runTool("align --reference " + (take / "boom.wav").string() + " --target " +
                                       (take / "lav1.wav").string() + " --target " + (take / "lav2.wav").string() +
                                       " -q --jobs 1 -o " + out.string());
            if (r.status != 0) state.SkipWithError("a take did not finish ready");
            total += r.seconds;
            peak = std::max(peak, r.peakMb);
        }
        state.SetIterationTime(total);
    }
    fs::remove_all(out);
    state.counters["peakMB"] = peak;
    state.counters["launcherMB"] = ownPeakMb();
    state.counters["takes"] = kTakes;
}

BENCHMARK(BM_SingleTakes)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_BatchJobs)->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    fs::remove_all(fs::temp_directory_path() / ("vt-batch-bench-" + std::to_string(::getpid())), ec);
    return 0;
}
