#include "batch.h"

#include "analysis/input_tracks.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <thread>

#include "analysis/analyze.h"
#include "audio_writer.h"
#include "batch_index.h"
#include "batch_summary.h"
#include "batch_takes.h"
#include "channels.h"
#include "commands.h"
#include "document/result_document.h"
#include "input_set.h"
#include "io/system_reason.h"
#include "json/json_value.h"
#include "json/json_writer.h"
#include "json/utf8_text.h"
#include "output_checks.h"
#include "output_plan.h"
#include "parallel/worker_pool.h"
#include "progress.h"
#include "render/track_render.h"
#include "report.h"
#include "summary.h"
#include "text_file.h"
#include "visual/waveform_visual.h"

namespace vtcli {
namespace {

namespace fs = std::filesystem;

constexpr const char* kResultFileName = "result.json";
// Our record in each take folder: which take it is, the files we wrote there, and what
// made them, so that a resume knows the folder is ours and still up to date.
constexpr const char* kRecordFileName = ".veltrane-align-take";
constexpr const char* kRecordFormat = "veltrane-align-take/1";
// Held while a batch writes into an output folder.
constexpr const char* kLockFileName = ".veltrane-align.lock";

// What the progress bar reads while the takes run.
struct TakeSlot {
    vt::AnalysisProgress progress;
    std::atomic<int> state{0};  // 0 waiting, 1 running, 2 finished
};

// This machine, for temporary folder names: a process id means something only on the
// host that made it, and shards of one batch may write into one shared folder.
std::string hostTag() {
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    std::uint32_t h = 2166136261u;
    for (const char* c = name; *c != 0; ++c) h = (h ^ static_cast<unsigned char>(*c)) * 16777619u;
    char text[9];
    std::snprintf(text, sizeof text, "%08x", h);
    return text;
}

// "-HOST-PID" ends the name of every temporary folder of this process.
const std::string& uniqueSuffix() {
    static const std::string suffix = "-" + hostTag() + "-" + std::to_string(::getpid());
    return suffix;
}

// Every input of every take of the batch, by file identity (links and other names of
// one file included) and by canonical path.
struct Inputs {
    std::set<std::pair<std::uint64_t, std::uint64_t>> ids;
    std::vector<fs::path> paths;

    explicit Inputs(const std::vector<Take>& takes) {
        for (const auto& take : takes) {
            std::vector<std::string> files{take.reference};
            files.insert(files.end(), take.targets.begin(), take.targets.end());
            for (const auto& text : files) {
                if (text.empty()) continue;
                const std::string f = splitInputSpec(text).path;
                struct stat st {};
                if (::stat(f.c_str(), &st) == 0) ids.emplace(st.st_dev, st.st_ino);
                std::error_code ec;
                const fs::path p = fs::weakly_canonical(fs::absolute(f, ec), ec);
                if (!ec) paths.push_back(p);
            }
        }
    }
    bool isInput(const fs::path& p) const {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 && ids.count({st.st_dev, st.st_ino}) != 0;
    }
    // An input at or below `folder` (which exists), or nothing.
    std::string inputWithin(const fs::path& folder) const {
        std::error_code ec;
        const fs::path f = fs::canonical(folder, ec);
        if (ec) return {};
        for (const auto& p : paths) {
            auto pi = p.begin();
            bool within = true;
            for (auto fi = f.begin(); fi != f.end() && within; ++fi, ++pi) within = pi != p.end() && *pi == *fi;
            if (within) return p.string();
        }
        return {};
    }
};

struct TakeRecord {
    std::string take;
    std::vector<std::string> files;  // written beside result.json and this record
    std::vector<std::string> key;    // what decides those files' contents
};

std::string recordText(const TakeRecord& record) {
    vt::json::Writer w;
    w.beginObject();
    w.string("format", kRecordFormat);
    w.string("take", record.take);
    w.beginArray("files");
    for (const auto& f : record.files) w.stringElement(f);
    w.endArray();
    w.beginArray("key");
    for (const auto& k : record.key) w.stringElement(k);
    w.endArray();
    w.endObject();
    return w.take();
}

bool readRecord(const fs::path& path, TakeRecord& record) {
    std::string text, error;
    vt::json::Value root;
    if (!readTextFile(path.string(), text, error) || !vt::json::parse(text, root, error)) return false;
    const auto* format = root.find("format");
    const auto* take = root.find("take");
    const auto* files = root.find("files");
    const auto* key = root.find("key");
    using Kind = vt::json::Value::Kind;
    if (format == nullptr || format->text != kRecordFormat || take == nullptr || take->kind != Kind::String ||
        files == nullptr || files->kind != Kind::Array || key == nullptr || key->kind != Kind::Array)
        return false;
    record.take = take->text;
    for (const auto& f : files->items) {
        if (f.kind != Kind::String) return false;
        record.files.push_back(f.text);
    }
    for (const auto& k : key->items) {
        if (k.kind != Kind::String) return false;
        record.key.push_back(k.text);
    }
    return true;
}

// Everything besides the analysis that decides what a take folder holds: the tool, each
// input's format (the outputs keep it), and the render options.
std::vector<std::string> recordKey(const InputSet& input, const CliArgs& args) {
    std::vector<std::string> key{std::string("tool ") + kVersion};
    for (const auto& file : input.files) {
        std::error_code ec;
        const auto bytes = fs::file_size(file.path, ec);
        // The track's channels and length as the file gave them, whether they are held or not.
        key.push_back("input " + file.track.id + " format " + std::to_string(file.format) + " rate " +
                      std::to_string(static_cast<long long>(file.sampleRate)) + " channels " +
                      std::to_string(file.channels.size()) + " frames " +
                      std::to_string(file.channels.empty() ? 0 : file.frames) + " bytes " +
                      std::to_string(ec ? 0 : bytes));
    }
    key.push_back(std::string("force ") + (args.force ? "1" : "0"));
    key.push_back("edge " + (args.edge.empty() ? std::string("handles") : args.edge));
    key.push_back("report " + args.report);
    key.push_back(std::string("split ") + (args.split ? "1" : "0"));
    key.push_back(std::string("unaligned ") + (args.skipUnaligned ? "skipped" : "kept"));
    return key;
}

// Why `folder` is not a take folder that this batch wrote for `take` and may replace,
// or nothing when it is: a real folder holding our record for this take name, and only
// regular files that we write there, none of them an input of the batch.
std::string notOurs(const fs::path& folder, const std::string& take, const Inputs& inputs, TakeRecord& record) {
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(folder, ec))) {
        if (inputs.isInput(folder)) return "它是本批录音的输入文件";
        return fs::is_symlink(fs::symlink_status(folder, ec)) ? "它是一个链接" : "它不是目录";
    }
    if (const std::string within = inputs.inputWithin(folder); !within.empty())
        return "其中有本批录音的输入文件 " + within;
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
    if (ec) return "无法读取其内容：" + vt::systemReason(ec.value());
    for (const auto& e : entries)
        if (inputs.isInput(e)) return "其中的 " + e.filename().string() + " 是本批录音的输入文件";
    // The record holds names as JSON holds them: names that are not UTF-8 come back escaped.
    if (!readRecord(folder / kRecordFileName, record) || record.take != vt::json::escapedInvalidUtf8(take))
        return "其中没有本工具为录音 " + take + " 写下的记录";
    std::set<std::string> allowed(record.files.begin(), record.files.end());
    allowed.insert(kResultFileName);
    allowed.insert(kRecordFileName);
    const std::string unalignedPrefix = std::string(kNotAlignedFolder) + "/";
    for (const auto& e : entries) {
        const std::string name = e.filename().string();
        if (name == kNotAlignedFolder && fs::is_directory(fs::symlink_status(e, ec))) {
            // The targets written unchanged: ours only when each is a plain file the record names.
            if (const std::string input = inputs.inputWithin(e); !input.empty())
                return "其中有本批录音的输入文件 " + input;
            for (fs::directory_iterator it(e, ec), end; !ec && it != end; it.increment(ec)) {
                const std::string inner = it->path().filename().string();
                if (inputs.isInput(it->path())) return "其中的 " + name + "/" + inner + " 是本批录音的输入文件";
                if (allowed.count(unalignedPrefix + vt::json::escapedInvalidUtf8(inner)) == 0)
                    return "其中有不是本工具写的 " + name + "/" + inner;
                if (!fs::is_regular_file(it->symlink_status(ec)))
                    return "其中的 " + name + "/" + inner + " 不是普通文件";
            }
            if (ec) return "无法读取其内容：" + vt::systemReason(ec.value());
            continue;
        }
        if (allowed.count(vt::json::escapedInvalidUtf8(name)) == 0) return "其中有不是本工具写的 " + name;
        if (!fs::is_regular_file(fs::symlink_status(e, ec))) return "其中的 " + name + " 不是普通文件";
    }
    return {};
}

// What the take folder holds now.
enum class Previous {
    None,          // nothing there
    Current,       // our complete result for exactly these inputs and options
    Incomplete,    // ours for these inputs and options, with a file missing
    OtherOptions,  // ours for these inputs, made with other options (another mode, say)
    Other,         // ours, for other inputs
};

// The record key's lines that describe the inputs; the rest are the options.
std::vector<std::string> inputLines(const std::vector<std::string>& key) {
    std::vector<std::string> lines;
    for (const auto& k : key)
        if (k.rfind("input ", 0) == 0) lines.push_back(k);
    return lines;
}

Previous previousOutput(const fs::path& folder, const TakeRecord& record, const std::vector<std::string>& key,
                        const std::string& version, const std::string& digest, vt::AnalysisResult& result) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(folder, ec))) return Previous::None;
    std::string text, error;
    if (!readTextFile((folder / kResultFileName).string(), text, error) || !vt::fromJson(text, result, error))
        return Previous::Other;
    if (result.inputVersion != version || inputLines(record.key) != inputLines(key)) return Previous::Other;
    if (result.optionsDigest != digest || record.key != key) return Previous::OtherOptions;
    std::set<std::string> present;  // as the record writes them
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file(ec)) present.insert(vt::json::escapedInvalidUtf8(it->path().filename().string()));
    ec.clear();
    for (fs::directory_iterator it(folder / kNotAlignedFolder, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file(ec))
            present.insert(std::string(kNotAlignedFolder) + "/" +
                           vt::json::escapedInvalidUtf8(it->path().filename().string()));
    for (const auto& f : record.files)
        if (present.count(f) == 0) return Previous::Incomplete;
    return Previous::Current;
}

// Writes each applied target into `staging` and each other one into its not-aligned/
// folder (or nowhere with --skip-unaligned); records each file written, as the record
// names it, and where each target went.
// The render is handed back in `rendered`, made with `options`, for the report to draw from.
bool renderTargets(const CliArgs& args, const InputSet& input, const vt::AnalysisResult& result,
                   const std::vector<PlannedFile>& plan, const fs::path& staging, std::atomic<bool>* cancel,
                   std::vector<std::string>& files, std::map<std::string, std::string>& written,
                   vt::RenderResult& rendered, vt::RenderOptions& options, std::string& error) {
    options.forceLowConfidence = args.force;
    options.edgeMode = args.edge == "zero" ? vt::EdgeMode::ZeroPad : vt::EdgeMode::UseHandles;
    rendered = vt::Render(input.set, result, options, cancel);
    if (!rendered.ok || rendered.cancelled) {
        error = rendered.error;
        return false;
    }
    for (const auto& file : plan) {
        // A polyphonic file with any of its targets aligned is an aligned file.
        const bool anyApplied = appliedTargets(file, input, result, rendered) > 0;
        const std::vector<int> targets = tracksOf(file);
        if (!anyApplied && args.skipUnaligned) {
            for (int t : targets) written[input.set.tracks[static_cast<size_t>(t)].id] = "skipped";
            continue;
        }
        const fs::path out = anyApplied ? staging / file.name : staging / kNotAlignedFolder / file.name;
        std::error_code ec;
        if (!anyApplied) fs::create_directories(out.parent_path(), ec);
        if (ec) {
            error = "无法创建输出目录 " + out.parent_path().string() + "：" + vt::systemReason(ec.value());
            return false;
        }
        bool applied = true;
        std::vector<std::string> unapplied;
        if (!writePlannedFile(file, input, result, rendered, out.string(), applied, unapplied, error)) return false;
        // The record holds names as JSON writes them.
        const std::string name = vt::json::escapedInvalidUtf8(file.name);
        files.push_back(anyApplied ? name : std::string(kNotAlignedFolder) + "/" + name);
        for (int t : targets) {
            const std::string& id = input.set.tracks[static_cast<size_t>(t)].id;
            const bool aligned = std::find(unapplied.begin(), unapplied.end(), id) == unapplied.end();
            written[id] = aligned ? "aligned" : anyApplied ? "unchanged" : "not-aligned";
        }
    }
    return true;
}

// Where each target of a finished take went, from its record.
std::map<std::string, std::string> writtenFromRecord(const TakeRecord& record, const vt::AnalysisResult& result) {
    std::map<std::string, std::string> written;
    const std::set<std::string> files(record.files.begin(), record.files.end());
    const bool skipped = std::find(record.key.begin(), record.key.end(), "unaligned skipped") != record.key.end();
    if (result.status == vt::ResultStatus::Failed) return written;
    for (const auto& t : result.tracks) {
        if (files.count(t.trackId) != 0) written[t.trackId] = "aligned";
        else if (files.count(std::string(kNotAlignedFolder) + "/" + t.trackId) != 0) written[t.trackId] = "not-aligned";
        else if (skipped) written[t.trackId] = "skipped";
    }
    return written;
}

// Moves the finished staging folder to `folder`. With `replace`, the folder there (checked
// to be ours) is swapped out in one step and removed; without, nothing there is replaced.
bool install(const fs::path& staging, const fs::path& folder, bool replace, std::string& error) {
    const int how = replace ? RENAME_EXCHANGE : RENAME_NOREPLACE;
    if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, folder.c_str(), static_cast<unsigned>(how)) == 0) {
        std::error_code ec;
        if (replace) fs::remove_all(staging, ec);  // the earlier folder, now under the staging name
        return true;
    }
    int err = errno;
    if (err == EINVAL || err == ENOSYS) {
        // A file system without these renames: move the earlier folder aside first.
        std::error_code ec;
        const fs::path aside = folder.parent_path() / (".replaced-" + folder.filename().string() + uniqueSuffix());
        if (replace && std::rename(folder.c_str(), aside.c_str()) != 0) {
            err = errno;
        } else if (!replace && fs::exists(fs::symlink_status(folder, ec))) {
            err = EEXIST;
        } else if (std::rename(staging.c_str(), folder.c_str()) == 0) {
            if (replace) fs::remove_all(aside, ec);
            return true;
        } else {
            err = errno;
            if (replace) std::rename(aside.c_str(), folder.c_str());
        }
    }
    if (err == EEXIST || err == ENOTEMPTY)
        error = "输出目录 " + folder.string() + " 在本录音处理期间被别的程序建立，未替换它";
    else error = "无法写入输出目录 " + folder.string() + "：" + vt::systemReason(err);
    return false;
}

// A target whose aligned file would have the name of a file the batch itself writes
// into the take folder.
std::string collidingTarget(const Take& take, const CliArgs& args) {
    for (const auto& t : take.targets) {
        const std::string name = fs::path(splitInputSpec(t).path).filename().string();
        if (name == kResultFileName || name == kRecordFileName || name == kNotAlignedFolder ||
            (!args.report.empty() && name == args.report))
            return "目标文件 " + t + " 与 batch 写入录音目录的 " + name + " 同名，二者会互相覆盖；请给目标文件改名";
    }
    return {};
}

// Where --report-dir puts a take's report.
std::string reportFile(const CliArgs& args, const Take& take) {
    return (fs::path(args.reportDir) / (take.name + ".svg")).string();
}

// The take's report as the index page links to it: relative to the output folder.
std::string reportLink(const CliArgs& args, const Take& take, const fs::path& outRoot) {
    if (!args.report.empty()) return take.name + "/" + args.report;
    if (args.reportDir.empty()) return take.name + "/" + kResultFileName;
    std::error_code ec;
    const fs::path file = fs::weakly_canonical(fs::absolute(reportFile(args, take)), ec);
    const fs::path root = fs::weakly_canonical(fs::absolute(outRoot), ec);
    return file.lexically_relative(root).generic_string();
}

TakeReport runTake(const CliArgs& batchArgs, const Take& take, const fs::path& outRoot, const Inputs& inputs,
                   vt::WorkerPool& pool, TakeSlot& slot, std::atomic<bool>* cancel) {
    TakeReport report;
    report.name = take.name;
    report.folder = (outRoot / take.name).string();
    report.reportLink = reportLink(batchArgs, take, outRoot);
    for (const auto& t : take.targets) report.targets.push_back(fs::path(t).filename().string());
    auto failed = [&](const std::string& error) {
        report.outcome = TakeOutcome::Error;
        report.error = error;
        report.result = {};
        report.thumbnails.clear();
        report.reportLink.clear();
        return report;
    };
    if (!take.error.empty()) return failed(take.error);
    if (cancel != nullptr && cancel->load()) {
        report.outcome = TakeOutcome::Cancelled;
        return report;
    }
    if (const std::string collision = collidingTarget(take, batchArgs); !collision.empty()) return failed(collision);

    const fs::path folder = outRoot / take.name;
    const fs::path staging = outRoot / (".staging-" + take.name + uniqueSuffix());
    std::error_code ec;
    // Anything from a bad allocation on an over-large take to a failing library call ends
    // this take alone, with nothing of it left behind.
    try {
        // A folder that is not ours is never replaced, whatever the options.
        TakeRecord record;
        const auto foreign = [&](TakeRecord& found) {
            if (!fs::exists(fs::symlink_status(folder, ec))) return std::string();
            const std::string why = notOurs(folder, take.name, inputs, found);
            if (why.empty()) return why;
            return "输出目录 " + folder.string() + " 已存在，但不是 batch 为这条录音写的目录（" + why +
                   "）；不会替换它，请换一个输出目录或录音名";
        };
        if (const std::string refusal = foreign(record); !refusal.empty()) return failed(refusal);

        CliArgs args = batchArgs;
        args.reference = take.reference;
        args.targets = take.targets;
        if (take.mode) args.mode = *take.mode;
        if (take.maxDelayMs) args.maxDelayMs = *take.maxDelayMs;
        InputSet input;
        std::string error;
        if (!loadAnalysisInput(args, input, error)) return failed(error);

        const vt::AnalysisOptions options = optionsFor(args, input);
        const std::string version = input.analysis.inputVersion();
        const std::string digest = vt::computeOptionsDigest(options);
        const std::vector<std::string> key = recordKey(input, args);
        vt::AnalysisResult previous;
        const Previous found = previousOutput(folder, record, key, version, digest, previous);
        if (found == Previous::Current && !args.overwrite) {
            report.outcome = TakeOutcome::Skipped;
            report.written = writtenFromRecord(record, previous);
            report.levels = targetLevels(input.analysis, previous);
            report.result = std::move(previous);
            report.thumbnails = reportThumbnails(input.analysis, report.result, args.force);
            // The report folder is no part of the take folder's record: a report asked
            // for there now is drawn even for a take that is up to date.
            if (!args.reportDir.empty() &&
                !writeReport(input.analysis, report.result, args.force, reportFile(args, take), error))
                return failed(error);
            return report;
        }
        // A folder of ours for these very recordings, made with other options (another mode, a
        // search range), is simply redone: asking for other options is asking for that.
        if (found == Previous::Other && !args.overwrite)
            return failed("输出目录 " + folder.string() + " 已存在且不是这些输入的结果；使用 --overwrite 允许替换");

        report.result = vt::Analyze(input.analysis, options, cancel, {&pool, &slot.progress});
        if (report.result.status == vt::ResultStatus::Cancelled) {
            report.outcome = TakeOutcome::Cancelled;
            return report;
        }
        report.levels = targetLevels(input.analysis, report.result);

        fs::remove_all(staging, ec);
        fs::create_directories(staging, ec);
        if (ec) return failed("无法创建输出目录 " + staging.string() + "：" + vt::systemReason(ec.value()));
        TakeRecord written{take.name, {}, key};
        // Aligned files first and the result document last, so that a document in place
        // means the take is complete.
        bool ok = true;
        vt::RenderResult rendered;
        vt::RenderOptions renderedWith;
        // The render reads the files again once the analysis's tracks are gone, so that the
        // two never hold memory at once; the drawings then come from the audio read.
        InputSet audio;
        const bool renders = report.result.status != vt::ResultStatus::Failed;
        if (renders) {
            input.analysis = vt::AnalysisInput{};
            ok = loadInputSet(args, audio, error);
            if (ok)
                ok = renderTargets(args, audio, report.result, planFiles(audio, args.split), staging, cancel,
                                   written.files, report.written, rendered, renderedWith, error);
        }
        const vt::AnalysisInput drawn = renders ? vt::analysis::analysisInputOf(audio.set) : vt::AnalysisInput{};
        const vt::AnalysisInput& tracks = renders ? drawn : input.analysis;
        if (ok) report.thumbnails = reportThumbnails(tracks, report.result, args.force);
        if (ok && (!args.report.empty() || !args.reportDir.empty())) {
            const ReportData data =
                reportData(tracks, report.result, args.force, rendered.ok ? &rendered : nullptr, renderedWith);
            if (!args.report.empty()) {
                ok = writeReport(data, (staging / args.report).string(), error);
                written.files.push_back(args.report);
            }
            if (ok && !args.reportDir.empty()) ok = writeReport(data, reportFile(args, take), error);
        }
        rendered = {};
        if (ok) ok = writeTextFileAtomically((staging / kRecordFileName).string(), recordText(written), error);
        if (ok) ok = writeTextFileAtomically((staging / kResultFileName).string(), vt::toJson(report.result), error);
        if (ok) {
            // Looked at again: the analysis took a while, and someone may have put files there.
            TakeRecord now;
            error = foreign(now);
            ok = error.empty() && install(staging, folder, fs::exists(fs::symlink_status(folder, ec)), error);
        }
        if (!ok) {
            fs::remove_all(staging, ec);
            if (cancel != nullptr && cancel->load()) {
                report.outcome = TakeOutcome::Cancelled;
                return report;
            }
            // The user knows the take by its folder, not by the temporary one.
            for (auto at = error.find(staging.string()); at != std::string::npos; at = error.find(staging.string()))
                error.replace(at, staging.string().size(), folder.string());
            return failed(error);
        }
    } catch (const std::bad_alloc&) {
        fs::remove_all(staging, ec);
        return failed("内存不足，无法处理这条录音（文件太长或声道太多）；其余录音照常处理");
    } catch (const std::exception& e) {
        fs::remove_all(staging, ec);
        return failed(std::string("处理这条录音时出错：") + e.what());
    }
    report.outcome = TakeOutcome::Done;
    return report;
}

// Temporary folders (".staging-TAKE-HOST-PID", ".replaced-…") that a batch on this host
// left when it was killed: removed when their process is gone, never a live batch's.
void removeStaleFolders(const fs::path& outRoot) {
    std::error_code ec;
    const std::string host = hostTag();
    std::vector<fs::path> stale;
    for (fs::directory_iterator it(outRoot, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.rfind(".staging-", 0) != 0 && name.rfind(".replaced-", 0) != 0) continue;
        const auto dash = name.rfind('-');
        const auto hostDash = dash == std::string::npos || dash == 0 ? std::string::npos : name.rfind('-', dash - 1);
        if (hostDash == std::string::npos || name.compare(hostDash + 1, dash - hostDash - 1, host) != 0) continue;
        const std::string pidText = name.substr(dash + 1);
        if (pidText.empty() || pidText.size() > 9 ||
            !std::all_of(pidText.begin(), pidText.end(), [](unsigned char c) { return std::isdigit(c); }))
            continue;
        const auto pid = static_cast<pid_t>(std::stol(pidText));
        if (pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
        // Only what we make there: a real folder of regular files, and its not-aligned/ folder of them.
        std::error_code kind;
        if (!fs::is_directory(it->symlink_status(kind))) continue;
        bool plain = true;
        const auto plainFiles = [&](const fs::path& folder, bool top) {
            for (fs::directory_iterator f(folder, kind), fend; plain && !kind && f != fend; f.increment(kind)) {
                if (top && f->path().filename() == kNotAlignedFolder && fs::is_directory(f->symlink_status(kind)))
                    continue;
                plain = fs::is_regular_file(f->symlink_status(kind));
            }
        };
        plainFiles(it->path(), true);
        std::error_code inner;
        if (plain && !kind && fs::is_directory(fs::symlink_status(it->path() / kNotAlignedFolder, inner)))
            plainFiles(it->path() / kNotAlignedFolder, false);
        if (plain && !kind) stale.push_back(it->path());
    }
    for (const auto& p : stale) fs::remove_all(p, ec);
}

// The output folder's lock: a batch holds the whole lock file, shard I of a batch byte I
// alone, so shards share a folder while any other batch into it is refused. Open-file-
// description locks belong to this open file, not to the process or a thread.
class OutputLock {
public:
    ~OutputLock() {
        if (fd_ < 0) return;
        // The last one out removes the file; a batch that opened it meanwhile sees that
        // its lock is on a removed file and takes a fresh one.
        if (range(F_WRLCK, 0, 0)) ::unlink(path_.c_str());
        ::close(fd_);
    }

    // False when another batch holds a conflicting part, or the file cannot be made.
    bool acquire(const fs::path& root, const CliArgs& args, std::string& error) {
        path_ = root / kLockFileName;
        const off_t start = args.shardCount > 1 ? args.shardIndex : 0;
        const off_t length = args.shardCount > 1 ? 1 : 0;
        for (int attempt = 0; attempt < 20; ++attempt) {
            fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
            if (fd_ < 0) {
                error = "无法在输出目录 " + root.string() + " 中建立锁文件 " + kLockFileName + "：" +
                        vt::systemReason(errno);
                return false;
            }
            const bool locked = range(F_WRLCK, start, length);
            if (!locked && errno != EAGAIN && errno != EACCES) {
                // A file system without these locks: go on as before locking existed.
                ::close(fd_);
                fd_ = -1;
                return true;
            }
            struct stat held {};
            struct stat now {};
            if (locked && ::fstat(fd_, &held) == 0 && ::stat(path_.c_str(), &now) == 0 && held.st_dev == now.st_dev &&
                held.st_ino == now.st_ino)
                return true;
            ::close(fd_);
            fd_ = -1;
            // A batch that is just finishing holds the whole file for a moment.
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        error = "另一个 batch 正在写入输出目录 " + root.string() +
                "；请等它结束后再运行，或换一个输出目录（同一批的不同分片可以同时写入）";
        return false;
    }

private:
    bool range(short type, off_t start, off_t length) const {
        struct flock lock {};
        lock.l_type = type;
        lock.l_whence = SEEK_SET;
        lock.l_start = start;
        lock.l_len = length;
        return ::fcntl(fd_, F_OFD_SETLK, &lock) == 0;
    }

    fs::path path_;
    int fd_ = -1;
};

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

std::string indexName(const CliArgs& args) {
    if (args.shardCount > 1)
        return "index-" + std::to_string(args.shardIndex) + "-of-" + std::to_string(args.shardCount) + ".html";
    return "index.html";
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
    } else if (!takesFromFolders(args.takesDir, args.referencePattern, args.referenceTrack, args.output, all, error)) {
        return fail(error);
    }
    if (all.empty()) return fail("没有找到任何录音（清单为空或录音目录中没有子目录）");
    checkTakeNames(all);
    const Inputs inputs(all);

    std::vector<Take> takes;
    for (std::size_t i = 0; i < all.size(); ++i)
        if (static_cast<int>(i % static_cast<std::size_t>(args.shardCount)) == args.shardIndex - 1)
            takes.push_back(std::move(all[i]));

    const fs::path outRoot(args.output);
    std::error_code ec;
    fs::create_directories(outRoot, ec);
    if (ec || !fs::is_directory(outRoot, ec)) return fail("无法创建输出目录 " + args.output);
    const fs::path csv = outRoot / summaryName(args, ".csv");
    const fs::path json = outRoot / summaryName(args, ".json");
    const fs::path index = outRoot / indexName(args);
    for (const auto& summary : {csv, json, index})
        if (inputs.isInput(summary))
            return fail("汇总文件 " + summary.string() + " 是本批录音的输入文件，拒绝覆盖输入；请换一个输出目录");
    if (!args.reportDir.empty()) {
        fs::create_directories(args.reportDir, ec);
        if (ec || !fs::is_directory(args.reportDir, ec)) return fail("无法创建报告目录 " + args.reportDir);
        for (const auto& take : takes)
            if (inputs.isInput(reportFile(args, take)))
                return fail("报告 " + reportFile(args, take) + " 是本批录音的输入文件，拒绝覆盖输入；请换一个报告目录");
    }
    OutputLock lock;
    if (!lock.acquire(outRoot, args, error)) return fail(error);
    removeStaleFolders(outRoot);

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
            reports[i] = runTake(args, takes[i], outRoot, inputs, pool, *slots[i], cancel);
            slots[i]->state.store(2);
            const bool isError = reports[i].outcome == TakeOutcome::Error;
            if (!args.quiet || !takeReady(reports[i])) {
                std::string line = takeLine(reports[i], i, takes.size());
                // What is wrong with the targets that are not ready, and what to do about it.
                const bool measured =
                    reports[i].outcome == TakeOutcome::Done || reports[i].outcome == TakeOutcome::Skipped;
                if (measured && !takeReady(reports[i]) && !reports[i].result.tracks.empty()) {
                    std::string details = formatSummary(reports[i].result, true, reports[i].levels);
                    for (std::size_t at = 0; at < details.size(); at = details.find('\n', at) + 1) {
                        details.insert(at, "    ");
                        if (details.find('\n', at) == std::string::npos) break;
                    }
                    if (!details.empty() && details.back() == '\n') details.pop_back();
                    if (!details.empty()) line += "\n" + details;
                }
                std::lock_guard<std::mutex> lock(printing);
                bar.printAbove([&] { std::cerr << (isError ? "veltrane-align：" : "") << line << "\n"; });
            }
        });
    }

    if (!writeTextFileAtomically(csv.string(), summaryCsv(reports), error) ||
        !writeTextFileAtomically(json.string(), summaryJson(reports), error) ||
        !writeTextFileAtomically(index.string(), batchIndexHtml(reports), error)) {
        std::cerr << "veltrane-align：" << error << "\n";
        return kExitNotReady;
    }
    if (!args.quiet)
        std::cerr << "汇总已写入 " << csv.string() << " 与 " << json.string() << "，总览页面 " << index.string()
                  << "\n";
    return allReady(reports) ? kExitOk : kExitNotReady;
}

}  // namespace vtcli
