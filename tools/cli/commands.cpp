#include "commands.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <future>
#include <iostream>
#include <new>
#include <optional>
#include <stdexcept>

#include "analysis/analyze.h"
#include "audio_writer.h"
#include "batch.h"
#include "document/result_document.h"
#include "input_set.h"
#include "output_checks.h"
#include "output_plan.h"
#include "parallel/worker_pool.h"
#include "progress.h"
#include "render/streamed_render.h"
#include "render/track_render.h"
#include "report.h"
#include "summary.h"
#include "text_file.h"

namespace vtcli {
namespace {

int fail(const std::string& message, int status) {
    std::cerr << "veltrane-align：" << message << "\n";
    return status;
}

// Any status other than Ready, including Failed and Cancelled, gives kExitNotReady.
int exitStatusFor(const vt::AnalysisResult& result) {
    return result.status == vt::ResultStatus::Ready ? kExitOk : kExitNotReady;
}

// The region the analysis reports when its search stays within its windows.
std::pair<long long, long long> likelyRegion(const InputSet& input, const vt::AnalysisOptions& o) {
    const vt::AnalysisTrack* reference = input.analysis.find(o.referenceId);
    long long usable = reference != nullptr ? reference->length() : 0;
    for (const auto& id : o.targetIds)
        if (const vt::AnalysisTrack* t = input.analysis.find(id)) usable = std::min(usable, t->length());
    usable = std::max(usable, 0LL);
    const long long start = o.regionStart < 0 ? 0 : std::min(o.regionStart, usable);
    const long long end = o.regionEnd < 0 ? usable : o.regionEnd < start ? start : std::min(o.regionEnd, usable);
    return {start, end};
}

// The analysis, and the targets' levels for its summary. The levels read every target
// channel again: with threads to spare, once the fingerprint's chain (which runs beside
// the analysis) is done, over the likely region; a result of another region reads again.
vt::AnalysisResult analyzeInput(const CliArgs& args, const InputSet& input, std::atomic<bool>* cancel,
                                TargetLevels& levels) {
    if (!args.quiet)
        for (const auto& note : input.notes) std::cerr << "提示：" << note << "\n";
    if (!args.quiet)
        std::cerr << "正在分析 " << input.targetIds.size() << " 条目标轨（参考轨 " << input.referenceId << "）…\n";
    vt::WorkerPool pool(jobsFor(args));
    vt::AnalysisProgress progress;
    const std::string label = "分析 " + std::to_string(input.targetIds.size()) + " 条目标轨";
    const ProgressBar bar(ProgressBar::wanted(args.quiet), [&progress, &label] {
        return ProgressState{progress.fraction(), label};
    });
    const vt::AnalysisOptions options = optionsFor(args, input);
    // Named copies rather than a structured binding, which older compilers cannot capture.
    const std::pair<long long, long long> region = likelyRegion(input, options);
    const long long start = region.first, end = region.second;
    std::future<std::optional<TargetLevels>> early;
    if (pool.threads() > 1) {
        input.analysis.startInputVersion();
        early = std::async(std::launch::async, [&input, &options, start, end]() -> std::optional<TargetLevels> {
            try {
                (void)input.analysis.inputVersion();
                return targetLevels(input.analysis, options.targetIds, start, end);
            } catch (...) {
                return std::nullopt;  // read again below, where a failure is reported as it always was
            }
        });
    }
    vt::AnalysisResult result = vt::Analyze(input.analysis, options, cancel, {&pool, &progress});
    std::optional<TargetLevels> guessed = early.valid() ? early.get() : std::nullopt;
    std::vector<std::string> ids;
    for (const auto& t : result.tracks) ids.push_back(t.trackId);
    if (guessed && ids == options.targetIds && result.regionStart == start && result.regionEnd == end)
        levels = std::move(*guessed);
    else levels = targetLevels(input.analysis, result);
    return result;
}

bool writeReportIfAsked(const CliArgs& args, const InputSet& input, const vt::AnalysisResult& result,
                        std::string& error) {
    if (args.report.empty() || result.status == vt::ResultStatus::Cancelled) return true;
    if (!writeReport(input.analysis, result, args.force, args.report, error)) return false;
    if (!args.quiet) std::cerr << "报告已写入 " << args.report << "\n";
    return true;
}

int runAnalyze(const CliArgs& args, std::atomic<bool>* cancel) {
    std::string error;
    InputSet input;
    if (!loadAnalysisInput(args, input, error)) return fail(error, kExitUsage);
    if (!checkOutputFile(args.output, input, error)) return fail(error, kExitUsage);
    if (!checkOutputFile(args.report, input, error, "--report")) return fail(error, kExitUsage);
    if (!checkDistinctOutputs({{args.output, "结果文档"}, {args.report, "报告"}}, error))
        return fail(error, kExitUsage);

    TargetLevels levels;
    const vt::AnalysisResult result = analyzeInput(args, input, cancel, levels);
    std::cerr << formatSummary(result, args.quiet, levels);
    if (!writeReportIfAsked(args, input, result, error)) return fail(error, kExitNotReady);
    const std::string document = vt::toJson(result);
    if (args.output.empty()) {
        std::cout << document << "\n";
    } else if (!writeTextFileAtomically(args.output, document, error)) {
        return fail(error, kExitNotReady);
    } else {
        if (!args.quiet) std::cerr << "结果已写入 " << args.output << "\n";
    }
    return exitStatusFor(result);
}

namespace fs = std::filesystem;

constexpr const char* kResultFileName = "result.json";

// Where a target goes: FOLDER/NAME when it is aligned, FOLDER/not-aligned/NAME when it is
// written unchanged. Which one is known only after the analysis, so both are checked.
struct TargetOutput {
    fs::path aligned;
    fs::path unaligned;
};

// Where each target's file goes. Checked before anything is written: the
// folder exists or can be made and written, no output is an input, and nothing is replaced
// without --overwrite.
bool planOutputs(const CliArgs& args, const InputSet& input, bool withDocument, const std::vector<PlannedFile>& files,
                 std::vector<TargetOutput>& targets, std::string& documentPath, std::string& error) {
    if (args.output.empty()) {
        error = "缺少 -o 输出目录";
        return false;
    }
    const fs::path folder(args.output);
    std::error_code ec;
    // A path that does not exist yet passes here; checkOutputFolder at the end decides whether it
    // could be created.
    if (fs::exists(folder, ec) && !fs::is_directory(folder, ec)) {
        error = "输出路径 " + args.output + " 不是目录";
        return false;
    }
    std::vector<fs::path> outputs;
    std::vector<PlannedOutput> planned;
    for (const auto& file : files) {
        // One file can carry several tracks, so the messages about it name all their ids.
        std::string ids;
        for (int t : tracksOf(file)) {
            if (!ids.empty()) ids += "、";
            ids += input.set.tracks[static_cast<size_t>(t)].id;
        }
        // Such a file, when aligned, would need the very path that the sub-folder for unaligned
        // files occupies.
        if (file.name == kNotAlignedFolder) {
            error = "目标文件 " + file.sourcePath + " 与输出目录中存放未对齐文件的 " + kNotAlignedFolder +
                    " 子目录同名；请给目标文件改名";
            return false;
        }
        // With -o out and a file named a.wav this plans out/a.wav and out/not-aligned/a.wav. Only
        // one of them gets written, but both go through the checks below.
        targets.push_back({folder / file.name, folder / kNotAlignedFolder / file.name});
        outputs.push_back(targets.back().aligned);
        planned.push_back({outputs.back(), "目标轨 " + ids + " 的对齐文件"});
        outputs.push_back(targets.back().unaligned);
        planned.push_back({outputs.back(), "目标轨 " + ids + " 的未对齐文件"});
    }
    if (withDocument) {
        outputs.push_back(folder / kResultFileName);
        planned.push_back({outputs.back(), "结果文档"});
    }
    // The report joins only the list compared for clashes, not outputs, so the loop over outputs
    // below does not look at it. That is why it gets its own comparison with the inputs.
    planned.push_back({args.report, "报告"});
    if (!checkDistinctOutputs(planned, error)) return false;
    if (!args.report.empty()) {
        for (const auto& file : input.files) {
            if (samePath(args.report, file.path)) {
                error = "报告文件 " + args.report + " 就是输入文件，拒绝覆盖输入；请换一个报告路径";
                return false;
            }
        }
    }
    // The comparisons with the inputs and with the --result document come before --overwrite is
    // consulted, so that option never lifts them. It only permits replacing other files that
    // already exist.
    for (const auto& out : outputs) {
        for (const auto& file : input.files) {
            if (samePath(out, file.path)) {
                error = "输出文件 " + out.string() + " 就是输入文件，拒绝覆盖输入；请换一个输出目录";
                return false;
            }
        }
        if (!args.result.empty() && samePath(out, args.result)) {
            error = "输出文件 " + out.string() + " 就是结果文档，拒绝覆盖；请换一个输出目录";
            return false;
        }
        if (fs::exists(out, ec) && !args.overwrite) {
            error = "输出文件 " + out.string() + " 已存在；使用 --overwrite 允许替换";
            return false;
        }
    }
    // The folder is made only once there is something to put in it.
    if (!checkOutputFolder(args.output, error)) return false;
    if (withDocument) documentPath = (folder / kResultFileName).string();
    return true;
}

// A result document must describe exactly these files before anything is rendered.
bool documentMatches(const vt::AnalysisResult& result, const InputSet& input, std::string& error) {
    if (result.sampleRate != input.set.sampleRate) {
        error = "结果文档的采样率（" + std::to_string(std::llround(result.sampleRate)) + " Hz）与音频文件（" +
                std::to_string(std::llround(input.set.sampleRate)) + " Hz）不一致";
        return false;
    }
    if (result.options.referenceId != input.referenceId) {
        error = "结果文档的参考轨是 " + result.options.referenceId + "，而不是 " + input.referenceId;
        return false;
    }
    for (const auto& id : input.targetIds) {
        if (!result.find(id)) {
            error = "结果文档中没有目标轨 " + id;
            return false;
        }
    }
    for (const auto& track : result.tracks) {
        if (std::find(input.targetIds.begin(), input.targetIds.end(), track.trackId) == input.targetIds.end()) {
            error = "结果文档中的目标轨 " + track.trackId + " 不在 --target 文件之中";
            return false;
        }
    }
    long long shortest = -1;
    for (const auto& file : input.files)
        if (shortest < 0 || file.frames < shortest) shortest = file.frames;
    if (result.regionStart < 0 || result.regionEnd < result.regionStart || result.regionEnd > shortest) {
        error = "结果文档的分析区域 " + std::to_string(result.regionStart) + ":" + std::to_string(result.regionEnd) +
                " 超出音频文件的长度（" + std::to_string(shortest) + " 样本）";
        return false;
    }
    return true;
}

// Any edge value other than "zero" selects UseHandles.
vt::RenderOptions renderOptionsFor(const CliArgs& args) {
    vt::RenderOptions options;
    options.forceLowConfidence = args.force;
    options.edgeMode = args.edge == "zero" ? vt::EdgeMode::ZeroPad : vt::EdgeMode::UseHandles;
    return options;
}

// Renders every target and writes its file; returns the exit status. `inputVersion` is
// the fingerprint of the input's audio.
int renderAndWrite(const CliArgs& args, InputSet& input, const std::string& inputVersion,
                   const vt::AnalysisResult& result, const std::vector<PlannedFile>& files,
                   const std::vector<TargetOutput>& outputs, std::atomic<bool>* cancel) {
    if (!args.quiet) std::cerr << "正在渲染 " << result.tracks.size() << " 条目标轨…\n";
    // Each target is rendered from its file a block at a time as its output is written: the
    // audio held so far (the analysis's) is no longer needed once the fingerprint is checked.
    const vt::RenderOptions options = renderOptionsFor(args);
    std::vector<vt::SourceShape> shapes;
    for (size_t t = 0; t < input.set.tracks.size(); ++t)
        shapes.push_back(
            {input.set.tracks[t].id, std::vector<long long>(input.files[t].channels.size(), input.files[t].frames)});
    const vt::RenderResult rendered = vt::planStreamedRender(result, options, inputVersion, shapes, cancel);
    for (auto& track : input.set.tracks) std::vector<std::vector<float>>().swap(track.audio.channels);
    if (rendered.cancelled) return fail(rendered.error, kExitNotReady);
    if (!rendered.ok) return fail(rendered.error, kExitUsage);
    if (!args.quiet)
        for (const auto& note : userRenderNotes(rendered.notes)) std::cerr << "  " << note << "\n";
    std::string error;
    std::error_code existing;
    const bool folderExisted = fs::exists(args.output, existing);
    if (!makeOutputFolder(args.output, error)) return fail(error, kExitNotReady);

    bool allApplied = true;
    for (size_t i = 0; i < files.size(); ++i) {
        const TargetOutput& out = outputs[i];
        // A file goes beside the aligned ones when any target in it was aligned: a
        // polyphonic file with one of its lavs aligned is an aligned file.
        const bool anyApplied = appliedTargets(files[i], input, result, rendered) > 0;
        // An earlier run's file in the other place would read as this run's (--overwrite
        // allowed replacing it; without, planning refused).
        std::error_code ec;
        if (args.overwrite) fs::remove(anyApplied ? out.unaligned : out.aligned, ec);
        if (!anyApplied && args.skipUnaligned) {
            if (args.overwrite) fs::remove(out.unaligned, ec);
            for (int t : tracksOf(files[i]))
                std::cerr << "目标轨 " << input.set.tracks[static_cast<size_t>(t)].id
                          << "：未应用对齐，按 --skip-unaligned 不写出\n";
            allApplied = false;
            continue;
        }
        const fs::path path = anyApplied ? out.aligned : out.unaligned;
        if (!anyApplied && !makeOutputFolder(out.unaligned.parent_path().string(), error))
            return fail(error, kExitNotReady);
        bool applied = true;
        std::vector<std::string> unapplied;
        if (!writePlannedFileStreamed(files[i], input, result, rendered, options, cancel, path.string(), applied,
                                      unapplied, error)) {
            // A render cancelled before its first file leaves no folder it made behind, as
            // when the whole render came before the writing.
            const bool cancelled = cancel != nullptr && cancel->load();
            std::error_code ec;
            if (cancelled && !folderExisted) {
                fs::remove(out.unaligned.parent_path(), ec);
                fs::remove(args.output, ec);
            }
            return fail(cancelled ? "渲染已取消" : error, kExitNotReady);
        }
        allApplied = allApplied && applied;
        // The notes say so too, but --quiet keeps them back: the nonzero exit still gets its reason.
        if (args.quiet)
            for (const auto& id : unapplied)
                std::cerr << "目标轨 " << id << "：未应用对齐，按原样写入 " << path.string() << "\n";
        if (!args.quiet) std::cerr << (anyApplied ? "已写入 " : "已按原样写入（未对齐）") << path.string() << "\n";
    }
    // A not-aligned folder emptied above goes too; one that holds anything stays.
    std::error_code ec;
    if (args.overwrite && !outputs.empty()) fs::remove(outputs.front().unaligned.parent_path(), ec);
    return allApplied ? kExitOk : kExitNotReady;
}

int runRender(const CliArgs& args, std::atomic<bool>* cancel) {
    std::string error;
    if (args.result.empty()) return fail("render 需要 --result 结果文档", kExitUsage);
    InputSet input;
    // Nothing is held: the files are hashed as they are read, and rendered from where they lie.
    std::string inputVersion;
    if (!loadRenderInput(args, input, inputVersion, error)) return fail(error, kExitUsage);
    std::string text;
    if (!readTextFile(args.result, text, error)) return fail(error, kExitUsage);
    vt::AnalysisResult result;
    if (!vt::fromJson(text, result, error)) return fail(args.result + "：" + error, kExitUsage);
    if (!documentMatches(result, input, error)) return fail(error, kExitUsage);
    const std::vector<PlannedFile> files = planFiles(input, args.split);
    std::vector<TargetOutput> outputs;
    std::string none;
    if (!planOutputs(args, input, false, files, outputs, none, error)) return fail(error, kExitUsage);
    return renderAndWrite(args, input, inputVersion, result, files, outputs, cancel);
}

int runAlign(const CliArgs& args, std::atomic<bool>* cancel) {
    std::string error;
    InputSet input;
    if (!loadAnalysisInput(args, input, error)) return fail(error, kExitUsage);
    const std::vector<PlannedFile> files = planFiles(input, args.split);
    std::vector<TargetOutput> outputs;
    std::string documentPath;
    if (!planOutputs(args, input, true, files, outputs, documentPath, error)) return fail(error, kExitUsage);

    TargetLevels levels;
    const vt::AnalysisResult result = analyzeInput(args, input, cancel, levels);
    std::cerr << formatSummary(result, args.quiet, levels);
    if (!makeOutputFolder(args.output, error)) return fail(error, kExitNotReady);
    if (!writeTextFileAtomically(documentPath, vt::toJson(result), error)) return fail(error, kExitNotReady);
    if (!writeReportIfAsked(args, input, result, error)) return fail(error, kExitNotReady);
    if (!args.quiet) std::cerr << "结果已写入 " << documentPath << "\n";
    if (result.status == vt::ResultStatus::Failed || result.status == vt::ResultStatus::Cancelled) return kExitNotReady;
    // The render reads each target from its file a block at a time; what the analysis kept of
    // the audio goes first, so that the two never hold memory at once.
    const std::string inputVersion = input.analysis.inputVersion();
    input.analysis = vt::AnalysisInput{};
    const int rendered = renderAndWrite(args, input, inputVersion, result, files, outputs, cancel);
    return rendered == kExitOk ? exitStatusFor(result) : rendered;
}

}  // namespace

int runCommand(const CliArgs& args, std::atomic<bool>* cancel) {
    // A take too long for the memory at hand says so instead of ending the process.
    try {
        if (args.command == "analyze") return runAnalyze(args, cancel);
        if (args.command == "render") return runRender(args, cancel);
        if (args.command == "batch") return runBatch(args, cancel);
        return runAlign(args, cancel);
    } catch (const std::bad_alloc&) {
        return fail("内存不足，无法处理这些音频文件（文件太长或声道太多）", kExitNotReady);
    } catch (const std::runtime_error& e) {
        // A file read again in blocks that changed or went away meanwhile.
        return fail(e.what(), kExitNotReady);
    }
}

}  // namespace vtcli
