#include "batch.h"

#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>

#include "analysis/analyze.h"
#include "audio_writer.h"
#include "batch_summary.h"
#include "batch_takes.h"
#include "commands.h"
#include "document/result_document.h"
#include "input_set.h"
#include "parallel/worker_pool.h"
#include "progress.h"
#include "render/track_render.h"
#include "report.h"
#include "text_file.h"

namespace vtcli {
namespace {

namespace fs = std::filesystem;

constexpr const char* kResultFileName = "result.json";

// What the progress bar reads while the takes run.
struct TakeSlot {
    vt::AnalysisProgress progress;
    std::atomic<int> state{0};  // 0 waiting, 1 running, 2 finished
};

std::string uniqueSuffix() { return std::to_string(::getpid()); }

// `path` lies inside `folder` (or is it).
bool inside(const fs::path& path, const fs::path& folder) {
    std::error_code ec;
    const fs::path p = fs::weakly_canonical(fs::absolute(path, ec), ec);
    const fs::path f = fs::weakly_canonical(fs::absolute(folder, ec), ec);
    auto pi = p.begin();
    for (auto fi = f.begin(); fi != f.end(); ++fi, ++pi) {
        if (fi->empty()) continue;  // a trailing separator
        if (pi == p.end() || *pi != *fi) return false;
    }
    return true;
}

// The files a finished take's folder holds.
std::vector<fs::path> expectedFiles(const fs::path& folder, const InputSet& input, const vt::AnalysisResult& result,
                                    const CliArgs& args) {
    std::vector<fs::path> files{folder / kResultFileName};
    if (result.status != vt::ResultStatus::Failed)
        for (std::size_t i = 1; i < input.files.size(); ++i)
            files.push_back(folder / fs::path(input.files[i].path).filename());
    if (!args.report.empty()) files.push_back(folder / args.report);
    return files;
}

// The folder holds a complete take for exactly these inputs and options.
enum class Previous { None, Current, Incomplete, Other };

Previous previousOutput(const fs::path& folder, const InputSet& input, const std::string& version,
                        const std::string& digest, const CliArgs& args, vt::AnalysisResult& result) {
    std::error_code ec;
    if (!fs::exists(folder, ec)) return Previous::None;
    std::string text, error;
    if (!readTextFile((folder / kResultFileName).string(), text, error) || !vt::fromJson(text, result, error))
        return Previous::Other;
    if (result.inputVersion != version || result.optionsDigest != digest) return Previous::Other;
    for (const auto& f : expectedFiles(folder, input, result, args))
        if (!fs::is_regular_file(f, ec)) return Previous::Incomplete;
    return Previous::Current;
}

bool renderTargets(const CliArgs& args, const InputSet& input, const vt::AnalysisResult& result,
                   const fs::path& staging, std::atomic<bool>* cancel, std::string& error) {
    vt::RenderOptions options;
    options.forceLowConfidence = args.force;
    options.edgeMode = args.edge == "zero" ? vt::EdgeMode::ZeroPad : vt::EdgeMode::UseHandles;
    const vt::RenderResult rendered = vt::Render(input.set, result, options, cancel);
    if (!rendered.ok || rendered.cancelled) {
        error = rendered.error;
        return false;
    }
    for (std::size_t i = 1; i < input.files.size(); ++i) {
        const auto& track = input.set.tracks[i];
        const auto it = std::find_if(rendered.tracks.begin(), rendered.tracks.end(),
                                     [&](const vt::RenderedTrack& t) { return t.trackId == track.id; });
        const std::vector<std::vector<float>> none(track.audio.channels.size());
        const fs::path out = staging / fs::path(input.files[i].path).filename();
        if (!writeAlignedFile(input.files[i].path, it != rendered.tracks.end() ? it->channels : none,
                              rendered.regionStart, out.string(), error))
            return false;
    }
    return true;
}

// Moves the finished staging folder to `folder`, replacing an earlier one.
bool install(const fs::path& staging, const fs::path& folder, std::string& error) {
    std::error_code ec;
    fs::path replaced;
    if (fs::exists(folder, ec)) {
        replaced = folder.parent_path() / (".replaced-" + folder.filename().string() + "-" + uniqueSuffix());
        fs::rename(folder, replaced, ec);
        if (ec) {
            error = "无法替换输出目录 " + folder.string() + "：" + ec.message();
            return false;
        }
    }
    fs::rename(staging, folder, ec);
    if (ec) {
        error = "无法写入输出目录 " + folder.string() + "：" + ec.message();
        if (!replaced.empty()) fs::rename(replaced, folder, ec);
        return false;
    }
    if (!replaced.empty()) fs::remove_all(replaced, ec);
    return true;
}

TakeReport runTake(const CliArgs& batchArgs, const Take& take, const fs::path& outRoot, vt::WorkerPool& pool,
                   TakeSlot& slot, std::atomic<bool>* cancel) {
    TakeReport report;
    report.name = take.name;
    report.folder = (outRoot / take.name).string();
    for (const auto& t : take.targets) report.targets.push_back(fs::path(t).filename().string());
    auto failed = [&](const std::string& error) {
        report.outcome = TakeOutcome::Error;
        report.error = error;
        return report;
    };
    if (!take.error.empty()) return failed(take.error);
    if (cancel != nullptr && cancel->load()) {
        report.outcome = TakeOutcome::Cancelled;
        return report;
    }

    CliArgs args = batchArgs;
    args.reference = take.reference;
    args.targets = take.targets;
    InputSet input;
    std::string error;
    if (!loadInputSet(args, input, error)) return failed(error);
    const fs::path folder = outRoot / take.name;
    for (const auto& file : input.files)
        if (inside(file.path, folder))
            return failed("输出目录 " + folder.string() + " 含有本录音的输入文件 " + file.path + "；请换一个输出目录");

    const vt::AnalysisOptions options = optionsFor(args, input);
    const std::string version = vt::computeInputVersion(input.set);
    const std::string digest = vt::computeOptionsDigest(options);
    vt::AnalysisResult previous;
    const Previous found = previousOutput(folder, input, version, digest, args, previous);
    if (found == Previous::Current && !args.overwrite) {
        report.outcome = TakeOutcome::Skipped;
        report.result = std::move(previous);
        return report;
    }
    if (found == Previous::Other && !args.overwrite)
        return failed("输出目录 " + folder.string() + " 已存在且不是这些输入的结果；使用 --overwrite 允许替换");

    report.result = vt::Analyze(input.set, options, cancel, {&pool, &slot.progress});
    if (report.result.status == vt::ResultStatus::Cancelled) {
        report.outcome = TakeOutcome::Cancelled;
        return report;
    }

    const fs::path staging = outRoot / (".staging-" + take.name + "-" + uniqueSuffix());
    std::error_code ec;
    fs::remove_all(staging, ec);
    fs::create_directories(staging, ec);
    if (ec) return failed("无法创建输出目录 " + staging.string() + "：" + ec.message());
    // Aligned files first and the result document last, so that a document in place
    // means the take is complete.
    bool ok = true;
    if (report.result.status != vt::ResultStatus::Failed)
        ok = renderTargets(args, input, report.result, staging, cancel, error);
    if (ok && !args.report.empty()) ok = writeReport(input.set, report.result, (staging / args.report).string(), error);
    if (ok) ok = writeTextFileAtomically((staging / kResultFileName).string(), vt::toJson(report.result), error);
    if (ok) ok = install(staging, folder, error);
    if (!ok) {
        fs::remove_all(staging, ec);
        if (cancel != nullptr && cancel->load()) {
            report.outcome = TakeOutcome::Cancelled;
            return report;
        }
        report.result = {};
        // The user knows the take by its folder, not by the temporary one.
        for (auto at = error.find(staging.string()); at != std::string::npos; at = error.find(staging.string()))
            error.replace(at, staging.string().size(), folder.string());
        return failed(error);
    }
    report.outcome = TakeOutcome::Done;
    return report;
}

std::string takeLine(const TakeReport& r, std::size_t index, std::size_t count) {
    std::string line = "[";
    line += std::to_string(index + 1);
    line += '/';
    line += std::to_string(count);
    line += "] ";
    line += r.name;
    line += "：";
    switch (r.outcome) {
        case TakeOutcome::Error: return line + "错误：" + r.error;
        case TakeOutcome::Cancelled: return line + "已取消";
        case TakeOutcome::Done:
        case TakeOutcome::Skipped: break;
    }
    std::size_t ready = 0;
    for (const auto& t : r.result.tracks) ready += t.status == vt::ResultStatus::Ready ? 1 : 0;
    line += r.outcome == TakeOutcome::Skipped ? "已是最新，跳过" : "完成";
    if (r.result.tracks.empty() && !r.result.error.empty()) return line + "，分析失败：" + r.result.error;
    return line + "，" + std::to_string(ready) + "/" + std::to_string(r.result.tracks.size()) + " 条目标轨可应用";
}

std::string summaryName(const CliArgs& args, const char* extension) {
    // Shards of one batch may share an output folder: each writes its own summary.
    if (args.shardCount > 1)
        return "summary-" + std::to_string(args.shardIndex) + "-of-" + std::to_string(args.shardCount) + extension;
    return std::string("summary") + extension;
}

}  // namespace

int runBatch(const CliArgs& args, std::atomic<bool>* cancel) {
    // A full disk or a file-size limit must fail one write, not end the whole batch.
    std::signal(SIGXFSZ, SIG_IGN);
    auto fail = [](const std::string& message) {
        std::cerr << "veltrane-align：" << message << "\n";
        return kExitUsage;
    };

    std::vector<Take> all;
    std::string error;
    if (!args.manifest.empty()) {
        if (!readManifest(args.manifest, all, error)) return fail(error);
    } else if (!takesFromFolders(args.takesDir, args.referencePattern, args.output, all, error)) {
        return fail(error);
    }
    if (all.empty()) return fail("没有找到任何录音（清单为空或录音目录中没有子目录）");
    checkTakeNames(all);

    std::vector<Take> takes;
    for (std::size_t i = 0; i < all.size(); ++i)
        if (static_cast<int>(i % static_cast<std::size_t>(args.shardCount)) == args.shardIndex - 1)
            takes.push_back(std::move(all[i]));

    const fs::path outRoot(args.output);
    std::error_code ec;
    fs::create_directories(outRoot, ec);
    if (ec || !fs::is_directory(outRoot, ec)) return fail("无法创建输出目录 " + args.output);

    vt::WorkerPool pool(jobsFor(args));
    std::vector<std::unique_ptr<TakeSlot>> slots;
    for (std::size_t i = 0; i < takes.size(); ++i) slots.push_back(std::make_unique<TakeSlot>());
    std::atomic<std::size_t> latest{0};
    const auto poll = [&] {
        double done = 0.0;
        for (const auto& s : slots) {
            const int state = s->state.load();
            done += state == 2 ? 1.0 : state == 1 ? 0.95 * s->progress.fraction() : 0.0;
        }
        const std::size_t i = latest.load();
        ProgressState state;
        state.fraction = takes.empty() ? 1.0 : done / static_cast<double>(takes.size());
        if (i < takes.size())
            state.label = "录音 " + std::to_string(i + 1) + "/" + std::to_string(takes.size()) + "：" + takes[i].name;
        return state;
    };
    if (!args.quiet)
        std::cerr << "批量对齐 " << takes.size() << " 条录音（共 " << all.size() << " 条），" << pool.threads()
                  << " 个线程…\n";

    std::vector<TakeReport> reports(takes.size());
    {
        ProgressBar bar(ProgressBar::wanted(args.quiet), poll, std::chrono::milliseconds(0));
        std::mutex printing;
        pool.forEach(takes.size(), [&](std::size_t i) {
            slots[i]->state.store(1);
            latest.store(i);
            reports[i] = runTake(args, takes[i], outRoot, pool, *slots[i], cancel);
            slots[i]->state.store(2);
            const bool isError = reports[i].outcome == TakeOutcome::Error;
            if (!args.quiet || !takeReady(reports[i])) {
                const std::string line = takeLine(reports[i], i, takes.size());
                std::lock_guard<std::mutex> lock(printing);
                bar.printAbove([&] { std::cerr << (isError ? "veltrane-align：" : "") << line << "\n"; });
            }
        });
    }

    const fs::path csv = outRoot / summaryName(args, ".csv");
    const fs::path json = outRoot / summaryName(args, ".json");
    if (!writeTextFileAtomically(csv.string(), summaryCsv(reports), error) ||
        !writeTextFileAtomically(json.string(), summaryJson(reports), error)) {
        std::cerr << "veltrane-align：" << error << "\n";
        return kExitNotReady;
    }
    if (!args.quiet) std::cerr << "汇总已写入 " << csv.string() << " 与 " << json.string() << "\n";
    return allReady(reports) ? kExitOk : kExitNotReady;
}

}  // namespace vtcli
