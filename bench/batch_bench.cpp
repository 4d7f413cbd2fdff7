// The batch command end to end on 50 generated takes (a boom and two lavaliers of
// 20 s each, written as 16-bit WAV files once per run): its wall time with 1, 4 and 8
// jobs beside the sum of 50 single `align` runs, and each run's peak memory beside that
// of one take. Also, in this process on one thread, what the pictures add to 50 such
// takes of speech: each take's report and thumbnails, and the index page, against the
// takes' analysis. The tool runs as a child process, one iteration per case (they take
// seconds). A child starts with its parent's resident memory counted, so this program
// holds nothing large itself; its own peak is reported beside the children's.
#include <benchmark/benchmark.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>

#include "analysis/analyze.h"
#include "batch_index.h"
#include "child_run.h"
#include "render/track_render.h"
#include "report.h"
#include "support/test_signals.h"
#include "visual/waveform_visual.h"

namespace {

namespace fs = std::filesystem;
constexpr double kRate = 48000;

using vt::bench::ChildRun;
using vt::bench::ownPeakMb;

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

// Runs the tool with `args`, standard error discarded.
ChildRun runTool(const std::string& args) { return vt::bench::runTool(VT_CLI_PATH, args); }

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

// Per take the analysis, the render a batch makes anyway to write the aligned files, the
// index page's thumbnails, and the report (what it draws, reduced from the tracks and the
// render, then the drawing), each timed on its own, then the index page; beside them the
// report drawn from the full waveform visual instead, as the plug-in builds it. Counters
// in seconds, the index page's and the reports' shares of the analysis time in percent.
void BM_ReportAndIndex(benchmark::State& state) {
    using clock = std::chrono::steady_clock;
    const auto n = static_cast<long long>(kRate * kTakeSeconds);
    auto voice = vt::testing::speech(kRate, kTakeSeconds, 0.4f);
    if (voice.empty()) voice = vt::testing::whiteNoise(n, 7, 0.1f);
    double analysis = 0.0, render = 0.0, report = 0.0, index = 0.0, reportBytes = 0.0, indexBytes = 0.0;
    double reduction = 0.0, fromVisual = 0.0;
    bool same = true;
    for (auto _ : state) {
        analysis = render = report = index = reportBytes = reduction = fromVisual = 0.0;
        std::vector<vtcli::TakeReport> takes;
        for (int k = 0; k < kTakes; ++k) {
            const auto boom =
                vt::testing::mixed(voice, vt::testing::whiteNoise(n, 200 + static_cast<std::uint32_t>(k), 0.01f));
            vt::AudioSet set;
            set.sampleRate = kRate;
            set.tracks = {{"boom.wav", {{boom}}},
                          {"lav1.wav", {{vt::testing::lavalier(boom, kRate, 20.0 + k, 1, 0.003f, 300u + k)}}},
                          {"lav2.wav", {{vt::testing::lavalier(boom, kRate, 35.5 + k, -1, 0.003f, 400u + k)}}}};
            vt::AnalysisOptions options;
            options.referenceId = "boom.wav";
            options.targetIds = {"lav1.wav", "lav2.wav"};
            auto t0 = clock::now();
            vtcli::TakeReport take;
            take.name = "take" + std::to_string(100 + k);
            take.outcome = vtcli::TakeOutcome::Done;
            take.result = vt::Analyze(set, options, nullptr);
            auto t1 = clock::now();
            const vt::RenderOptions renderOptions;
            const vt::RenderResult rendered = vt::Render(set, take.result, renderOptions, nullptr);
            auto t2 = clock::now();
            // What every batch draws: the thumbnails for the index page.
            take.thumbnails = vtcli::reportThumbnails(set, take.result, false);
            take.reportLink = take.name + "/report.svg";
            auto t3 = clock::now();
            // What --report adds: what it draws, then the drawing.
            const vtcli::ReportData data = vtcli::reportData(set, take.result, false, &rendered, renderOptions);
            auto t4 = clock::now();
            const std::string svg = vtcli::reportSvg(data);
            auto t5 = clock::now();
            benchmark::DoNotOptimize(svg.data());
            // The reference: the same report from the full visual.
            const std::string viaVisual = vtcli::reportSvg(vtcli::reportData(*vt::makeVisual(set, take.result, false)));
            auto t6 = clock::now();
            same = same && viaVisual == svg;
            const auto seconds = [](clock::time_point a, clock::time_point b) {
                return std::chrono::duration<double>(b - a).count();
            };
            analysis += seconds(t0, t1);
            render += seconds(t1, t2);
            index += seconds(t2, t3);
            reduction += seconds(t3, t4);
            report += seconds(t3, t5);
            fromVisual += seconds(t5, t6);
            reportBytes += static_cast<double>(svg.size());
            takes.push_back(std::move(take));
        }
        const auto t0 = clock::now();
        const std::string html = vtcli::batchIndexHtml(takes);
        index += std::chrono::duration<double>(clock::now() - t0).count();
        indexBytes = static_cast<double>(html.size());
        state.SetIterationTime(analysis + report + index);
    }
    if (!same) state.SkipWithError("the report from the visual differs");
    state.counters["analysisS"] = analysis;
    state.counters["renderS"] = render;
    state.counters["reportS"] = report;
    state.counters["reduceS"] = reduction;
    state.counters["viaVisualS"] = fromVisual;
    state.counters["indexS"] = index;
    state.counters["indexPct"] = 100.0 * index / std::max(analysis, 1e-9);
    state.counters["reportPct"] = 100.0 * report / std::max(analysis, 1e-9);
    state.counters["viaVisualPct"] = 100.0 * fromVisual / std::max(analysis, 1e-9);
    state.counters["reportKB"] = reportBytes / kTakes / 1024.0;
    state.counters["indexKB"] = indexBytes / 1024.0;
}

BENCHMARK(BM_ReportAndIndex)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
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
