// Peak resident memory of the tool on long polyphonic takes: `analyze` (static and
// dynamic), `align`, and `render` of the static result, for a reference and a target of
// 8 channels each at 48 kHz, 10 and 30 minutes long, run as child processes on 16-bit
// files this program writes block by block (so that it holds nothing large itself: a
// child's peak starts from its parent's) and removes when it ends; then `analyze` (static
// and dynamic) and `align` with phase matching, on a pair whose lav turns the phase so that
// a compensator is fitted and checked. The 30-minute cases also report how far each peak
// grew per 10 minutes of audio. BM_HourAt96k analyses (static
// and dynamic) and aligns a 1-hour 96 kHz 8-channel pair (about 11 GB of files) and runs only
// with VT_BENCH_HOUR=1 in the environment; filter its cases (BM_HourAt96k/case:[01]) where
// memory is short. VT_BENCH_CLI names another build of the tool to
// measure instead, for old-against-new runs.
#include <benchmark/benchmark.h>
#include <sndfile.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "child_run.h"
#include "pair_files.h"

namespace {

namespace fs = std::filesystem;
constexpr int kChannels = 8;

// The pairs of this run, written on first use and removed when the program ends.
struct Pairs {
    fs::path root = fs::temp_directory_path() / ("vt-memory-bench-" + std::to_string(::getpid()));
    std::map<std::string, fs::path> made;
    ~Pairs() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    const fs::path& pair(double seconds, double rate, bool turned = false) {
        const std::string key = std::to_string(seconds) + "@" + std::to_string(rate) + (turned ? "-turned" : "");
        if (auto it = made.find(key); it != made.end()) return it->second;
        // One pair on disk at a time: the long ones take gigabytes.
        std::error_code ec;
        for (const auto& [k, dir] : made) fs::remove_all(dir, ec);
        made.clear();
        const fs::path dir = root / key;
        fs::create_directories(dir);
        vt::bench::writePair(dir, seconds, rate, kChannels, turned);
        return made[key] = dir;
    }
};
Pairs pairs;

using vt::bench::ChildRun;

// Runs the tool (VT_BENCH_CLI, else this build's) with `args`; its standard error goes to `errors`.
ChildRun runTool(const std::string& args, const fs::path& errors) {
    const char* other = std::getenv("VT_BENCH_CLI");
    return vt::bench::runTool(other != nullptr ? other : VT_CLI_PATH, args, errors.string());
}

// "render" reads the document "analyze static" wrote, so it runs after it. The cases from
// kFirstPhaseCase on are the first three with phase matching.
const char* const kCases[] = {"analyze static",         "analyze dynamic",         "align",        "render",
                              "analyze static --phase", "analyze dynamic --phase", "align --phase"};
constexpr int kFirstPhaseCase = 4;

std::string commandFor(int which, const fs::path& dir) {
    const bool phase = which >= kFirstPhaseCase;
    if (phase) which -= kFirstPhaseCase;
    const std::string inputs = " --reference " + (dir / "boom.wav").string() + " --target " +
                               (dir / "lav.wav").string() + " -q" + (phase ? " --phase" : "");
    if (which == 0) return "analyze" + inputs + " -o " + (dir / "static.json").string();
    if (which == 1) return "analyze" + inputs + " --mode dynamic -o " + (dir / "dynamic.json").string();
    std::error_code ec;
    fs::remove_all(dir / "out", ec);
    if (which == 3)
        return "render" + inputs + " --result " + (dir / "static.json").string() + " -o " + (dir / "out").string();
    return "align" + inputs + " -o " + (dir / "out").string();
}

// The tool's last line of standard error, to say why a run failed.
std::string lastLine(const fs::path& errors) {
    std::ifstream in(errors);
    std::string line, last;
    while (std::getline(in, line))
        if (!line.empty()) last = line;
    return last;
}

std::map<std::pair<int, long long>, double> peaks;  // (case, minutes) -> peak MB

// range(0): which of kCases; range(1): minutes (the cases of one length run together,
// on one pair of files).
void BM_PeakMemory(benchmark::State& state) {
    const int which = static_cast<int>(state.range(0));
    const long long minutes = state.range(1);
    const fs::path& dir = pairs.pair(60.0 * static_cast<double>(minutes), 48000.0, which >= kFirstPhaseCase);
    ChildRun r;
    for (auto _ : state) {
        r = runTool(commandFor(which, dir), dir / "errors.txt");
        state.SetIterationTime(r.seconds);
        if (r.status != 0) state.SkipWithError(lastLine(dir / "errors.txt").c_str());
    }
    state.SetLabel(kCases[which]);
    peaks[{which, minutes}] = r.peakMb;
    state.counters["peakMB"] = r.peakMb;
    state.counters["xRealtime"] = 60.0 * static_cast<double>(minutes) / r.seconds;
    if (auto it = peaks.find({which, 10}); minutes > 10 && it != peaks.end())
        state.counters["growthPer10MinMB"] = (r.peakMb - it->second) / (static_cast<double>(minutes - 10) / 10.0);
}

void BM_HourAt96k(benchmark::State& state) {
    const int which = static_cast<int>(state.range(0));
    const char* enabled = std::getenv("VT_BENCH_HOUR");
    if (enabled == nullptr || std::string(enabled) != "1") {
        state.SkipWithError("set VT_BENCH_HOUR=1 to write and run the 1-hour 96 kHz pair (about 11 GB)");
        return;
    }
    const fs::path& dir = pairs.pair(3600.0, 96000.0);
    ChildRun r;
    for (auto _ : state) {
        r = runTool(commandFor(which, dir), dir / "errors.txt");
        state.SetIterationTime(r.seconds);
    }
    // A run that fails (out of memory under a limit) is reported with its peak and why.
    state.SetLabel(std::string(kCases[which]) +
                   (r.status == 0 ? "" : ": exit " + std::to_string(r.status) + ", " + lastLine(dir / "errors.txt")));
    state.counters["peakMB"] = r.peakMb;
    state.counters["xRealtime"] = 3600.0 / r.seconds;
}

}  // namespace

BENCHMARK(BM_PeakMemory)
    ->ArgsProduct({{0, 1, 2, 3}, {10, 30}})
    ->ArgsProduct({{4, 5, 6}, {10, 30}})
    ->ArgNames({"case", "minutes"})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);
BENCHMARK(BM_HourAt96k)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->ArgName("case")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

BENCHMARK_MAIN();
