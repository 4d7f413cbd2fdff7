/*
 * Turns the command line into a CliArgs and checks it before any input is opened. parseArgs walks
 * the words once, checks and stores the options, then tests what the chosen command needs, with
 * the rules for batch kept in checkBatchArgs. Small parsers for numbers, regions and shards accept
 * a word only as a whole. The first problem found ends the work with false and a message in
 * `error`; `args` may be partly filled by then and should not be used. usageText holds the help
 * for the same options.
 */
#include "cli_args.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>

#include "analysis/analyze.h"

namespace vtcli {
namespace {

// from_chars stops at the first character it cannot use, so `ptr == last` is what refuses "12x".
// It skips no blanks and takes no plus sign, and a number too large for long long is an error, not
// a wrapped value.
bool parseInteger(const std::string& text, long long& value) {
    const char* first = text.data();
    const char* last = first + text.size();
    auto [ptr, ec] = std::from_chars(first, last, value);
    return ec == std::errc() && ptr == last && !text.empty();
}

// Follows the same whole-word rule as parseInteger. from_chars also reads "inf" and "nan", which
// isfinite shuts out before callers compare ranges.
bool parseNumber(const std::string& text, double& value) {
    const char* first = text.data();
    const char* last = first + text.size();
    auto [ptr, ec] = std::from_chars(first, last, value);
    return ec == std::errc() && ptr == last && !text.empty() && std::isfinite(value);
}

// "48000:96000" sets both ends and "48000:" only the start. The start cannot be left out, since
// empty text is not an integer.
bool parseRegion(const std::string& text, CliArgs& args, std::string& error) {
    const auto colon = text.find(':');
    long long start = 0, end = 0;
    if (colon == std::string::npos || !parseInteger(text.substr(0, colon), start) || start < 0) {
        error = "--region 须为 起点:终点（样本数，终点可省略表示到结尾），收到 \"" + text + "\"";
        return false;
    }
    const std::string endText = text.substr(colon + 1);
    if (!endText.empty()) {
        // This also refuses an empty region such as 5:5, and any negative end, as the start is at
        // least 0.
        if (!parseInteger(endText, end) || end <= start) {
            error = "--region 的终点须为大于起点的整数，收到 \"" + text + "\"";
            return false;
        }
        args.regionEnd = end;
    }
    args.regionStart = start;
    return true;
}

// Far more threads than any machine this runs on has; a typo, not a wish.
constexpr long long kMaxJobs = 1024;

bool parseShard(const std::string& text, CliArgs& args, std::string& error) {
    const auto slash = text.find('/');
    long long index = 0, count = 0;
    // The range tests are reached only once both halves have parsed: "2/8" gives 2 and 8, while
    // "2/4/8" fails because "4/8" is not an integer. The cap on the count also keeps both casts to
    // int in range.
    if (slash == std::string::npos || !parseInteger(text.substr(0, slash), index) ||
        !parseInteger(text.substr(slash + 1), count) || count < 1 || count > 1000000 || index < 1 || index > count) {
        error = "--shard 须为 I/N（1 ≤ I ≤ N），收到 \"" + text + "\"";
        return false;
    }
    args.shardIndex = static_cast<int>(index);
    args.shardCount = static_cast<int>(count);
    return true;
}

// The order of the rules decides which message is shown when several are broken. The choice
// between manifest and folders is settled early because later rules lean on it: after that, an
// empty `takesDir` means a manifest.
bool checkBatchArgs(const CliArgs& args, std::string& error) {
    if (!args.reference.empty() || !args.targets.empty()) {
        error = "batch 不接受 --reference 或 --target；请用 --manifest 或 --takes-dir 指定各条录音";
        return false;
    }
    // Equal emptiness means that neither or both were given.
    if (args.manifest.empty() == args.takesDir.empty()) {
        error = "batch 需要 --manifest 清单文件或 --takes-dir 录音目录（二者选一）";
        return false;
    }
    // Both patterns may be given: takesFromFolders then uses the track pattern for a folder with
    // one audio file and the file name pattern for the others.
    if (!args.takesDir.empty() && args.referencePattern.empty() && args.referenceTrack.empty()) {
        error =
            "--takes-dir 需要 --reference-pattern（参考轨文件名的匹配模式，如 \"*boom*\"）或 --reference-track"
            "（多声道录音中参考轨的轨名模式，如 \"boom*\"）";
        return false;
    }
    if (!args.referenceTrack.empty() && args.takesDir.empty()) {
        error = "--reference-track 只用于 --takes-dir；清单中请写成 文件.wav:轨名";
        return false;
    }
    if (args.output.empty()) {
        error = "batch 需要 -o 输出目录";
        return false;
    }
    if (!args.report.empty() && args.report.find('/') != std::string::npos) {
        error = "batch 的 --report 是每条录音目录中的文件名，不能含有 /";
        return false;
    }
    if (!args.report.empty() && !args.reportDir.empty()) {
        error = "--report 与 --report-dir 只能选一个：前者把报告写进每条录音的目录，后者写进一个单独的目录";
        return false;
    }
    return true;
}

}  // namespace

// The text is written by hand and not derived from parseArgs, so an option, default or accepted
// value changed elsewhere must be changed here as well.
std::string usageText() {
    return "用法：\n"
           "  veltrane-align analyze --reference 参考.wav --target 目标.wav [--target …] [选项] [-o 结果.json]\n"
           "  veltrane-align render  --reference 参考.wav --target 目标.wav [--target …] --result 结果.json -o "
           "输出目录\n"
           "  veltrane-align align   --reference 参考.wav --target 目标.wav [--target …] [选项] -o 输出目录\n"
           "  veltrane-align batch   --manifest 清单.csv|清单.json [选项] -o 输出目录\n"
           "  veltrane-align batch   --takes-dir 录音目录 --reference-pattern 模式 [选项] -o 输出目录\n"
           "  veltrane-align batch   --takes-dir 录音目录 --reference-track 轨名模式 [选项] -o 输出目录\n"
           "\n"
           "将目标录音（如领夹麦）在时间、极性和（可选）相位上对齐到参考录音（如吊杆麦）。\n"
           "多声道文件可按声道选择：文件.wav:2,3（声道号从 1 起，每个声道一条目标轨）或 文件.wav:BOOM\n"
           "（iXML/bext 中的轨名，不区分大小写）；清单中也可这样写。\n"
           "\n"
           "分析选项：\n"
           "  --mode static|dynamic   静态（整段一个延迟，默认）或动态（跟随移动声源）\n"
           "  --phase                 同时做相位匹配（全通校正）\n"
           "  --max-delay-ms X        搜索范围：双向最大延迟，毫秒（默认 250）\n"
           "  --region 起点:终点      只分析此区域（样本数；终点省略表示到结尾）\n"
           "渲染选项：\n"
           "  --result 文件           render 使用的分析结果文档\n"
           "  --force                 低置信度的目标轨也渲染\n"
           "  --edge handles|zero     区域外使用源音频（默认）或一律补零\n"
           "  --skip-unaligned        未应用对齐的目标轨不写出（默认按原样写入输出目录的 not-aligned/ 子目录）\n"
           "  --overwrite             允许替换输出目录中已有的文件\n"
           "  --split                 所选的每个目标声道各写一个单声道文件（默认写回一个多声道文件）\n"
           "批量（batch）：\n"
           "  --manifest 文件         清单：CSV 每行 录音名,参考文件,目标文件[,目标文件…]；或 JSON\n"
           "                          [{\"take\":…,\"reference\":…,\"targets\":[…]}]；相对路径以清单所在目录为准\n"
           "                          每条录音可另设 mode 与 max_delay_ms（CSV 标题行中的同名列，或 JSON 的同名键）\n"
           "  --takes-dir 目录        每个子目录是一条录音，文件名匹配 --reference-pattern 的是参考轨，其余为目标轨\n"
           "  --reference-pattern 模式  参考轨文件名的通配模式（如 \"*boom*\"、\"*_1.wav\"；不分大小写）\n"
           "  --reference-track 模式  录音目录中只有一个多声道文件时：参考声道的轨名模式（不区分大小写），\n"
           "                          其余声道为目标轨\n"
           "  --report-dir 目录       每条录音的报告写到此目录（录音名.svg），不放进录音目录\n"
           "  --shard I/N             只处理第 I、I+N、I+2N … 条录音（I 从 1 起），供多台机器分担\n"
           "  已完成且输入与选项都一致的录音会跳过；选项改变的录音重新处理，输入改变的须 --overwrite；\n"
           "  汇总写入输出目录的 summary.csv 与 summary.json，总览页面写入 index.html\n"
           "其他：\n"
           "  --jobs N, -j N          并行线程数（默认为本进程可用的 CPU 数，按 CPU 亲和性与 cgroup "
           "配额）；结果与线程数无关\n"
           "  --report 文件.svg       绘制对齐前后波形与结果的图（batch：每条录音目录中的文件名）\n"
           "  --quiet, -q             不显示进度与提示，只报告错误\n"
           "  -o 路径                 analyze：结果文档（省略则写到标准输出）；render/align：输出目录\n"
           "  -h, --help              显示本帮助\n"
           "  --version               显示版本\n"
           "\n"
           "退出码：0 全部目标轨可应用；1 分析已完成但有目标轨不可应用或分析失败；2 用法错误或输入无法读取。\n";
}

// `argc` must be at least 1, as argv[0] is skipped. Options may stand before or after the command.
// A repeated --mode or --edge replaces the earlier value, --target adds one, and a second
// --reference is refused.
bool parseArgs(int argc, const char* const* argv, CliArgs& args, std::string& error) {
    std::vector<std::string> words(argv + 1, argv + argc);
    for (size_t i = 0; i < words.size(); ++i) {
        std::string word = words[i];
        std::string inlineValue;
        bool hasInline = false;
        if (word.rfind("--", 0) == 0) {
            // Splits at the first '=', so "--target=a=b.wav" has the value "a=b.wav". Options with
            // one dash are not split: "-o=x" ends as an unknown option.
            if (auto eq = word.find('='); eq != std::string::npos) {
                inlineValue = word.substr(eq + 1);
                word = word.substr(0, eq);
                hasInline = true;
            }
        }
        // Takes the text after '=' or else the next word, whatever it looks like, so a file name
        // may begin with a dash. `++i` moves the loop's own index, which keeps the value from
        // being read again as an option.
        auto value = [&](std::string& into) {
            if (hasInline) {
                into = inlineValue;
                return true;
            }
            if (i + 1 >= words.size()) {
                error = "选项 " + word + " 缺少参数";
                return false;
            }
            into = words[++i];
            return true;
        };
        // A switch takes no value: "--force=no" is an error and does not turn the option on.
        auto flag = [&]() {
            if (hasInline) {
                error = "选项 " + word + " 不接受参数";
                return false;
            }
            return true;
        };

        std::string v;
        if (word == "-h" || word == "--help") {
            args.help = true;
        } else if (word == "--version") {
            args.version = true;
        } else if (word == "--reference") {
            if (!value(v)) return false;
            if (!args.reference.empty()) {
                error = "只能指定一个 --reference";
                return false;
            }
            args.reference = v;
        } else if (word == "--target") {
            if (!value(v)) return false;
            args.targets.push_back(v);
        } else if (word == "--mode") {
            if (!value(v)) return false;
            if (v != "static" && v != "dynamic") {
                error = "--mode 须为 static 或 dynamic，收到 \"" + v + "\"";
                return false;
            }
            args.mode = v;
        } else if (word == "--phase") {
            if (!flag()) return false;
            args.phase = true;
        } else if (word == "--max-delay-ms") {
            double ms = 0.0;
            if (!value(v)) return false;
            // The analysis accepts at most 10 s; larger is refused here, before any file is read.
            if (!parseNumber(v, ms) || ms <= 0.0 || ms > vt::kMaxSearchMs) {
                error = "--max-delay-ms 须为正数（毫秒，不超过 " + std::to_string(std::lround(vt::kMaxSearchMs)) +
                        "），收到 \"" + v + "\"";
                return false;
            }
            args.maxDelayMs = ms;
        } else if (word == "--region") {
            if (!value(v) || !parseRegion(v, args, error)) return false;
        } else if (word == "-o" || word == "--output") {
            if (!value(v)) return false;
            args.output = v;
        } else if (word == "--result") {
            if (!value(v)) return false;
            args.result = v;
        } else if (word == "--overwrite") {
            if (!flag()) return false;
            args.overwrite = true;
        } else if (word == "--force") {
            if (!flag()) return false;
            args.force = true;
        } else if (word == "--skip-unaligned") {
            if (!flag()) return false;
            args.skipUnaligned = true;
        } else if (word == "--edge") {
            if (!value(v)) return false;
            if (v != "handles" && v != "zero") {
                error = "--edge 须为 handles 或 zero，收到 \"" + v + "\"";
                return false;
            }
            args.edge = v;
        } else if (word == "--jobs" || word == "-j") {
            long long n = 0;
            if (!value(v)) return false;
            if (!parseInteger(v, n) || n < 1 || n > kMaxJobs) {
                error = "--jobs 须为 1 至 " + std::to_string(kMaxJobs) + " 的整数，收到 \"" + v + "\"";
                return false;
            }
            args.jobs = static_cast<int>(n);
        } else if (word == "--quiet" || word == "-q") {
            if (!flag()) return false;
            args.quiet = true;
        } else if (word == "--report") {
            if (!value(v)) return false;
            // The extension keeps a slip of the keyboard from replacing an audio file.
            if (v.size() < 5 || !std::equal(v.end() - 4, v.end(), ".svg", [](char a, char b) {
                    // Only the argument's side is lowered, so "a.SVG" passes too. The size test
                    // before it asks for a character ahead of the extension and keeps `end() - 4`
                    // inside the string.
                    return std::tolower(static_cast<unsigned char>(a)) == b;
                })) {
                error = "--report 须为 .svg 文件，收到 \"" + v + "\"";
                return false;
            }
            args.report = v;
        } else if (word == "--report-dir") {
            if (!value(v)) return false;
            args.reportDir = v;
        } else if (word == "--manifest") {
            if (!value(v)) return false;
            args.manifest = v;
        } else if (word == "--takes-dir") {
            if (!value(v)) return false;
            args.takesDir = v;
        } else if (word == "--reference-pattern") {
            if (!value(v)) return false;
            args.referencePattern = v;
        } else if (word == "--reference-track") {
            if (!value(v)) return false;
            args.referenceTrack = v;
        } else if (word == "--split") {
            if (!flag()) return false;
            args.split = true;
        } else if (word == "--shard") {
            if (!value(v) || !parseShard(v, args, error)) return false;
        } else if (!word.empty() && word[0] == '-' && word != "-") {
            error = "未知选项 " + word;
            return false;
        } else if (args.command.empty()) {
            // The first word that is neither an option nor an option's value is the command;
            // whether it is a known one is tested after the loop.
            args.command = word;
        } else {
            error = "多余的参数 \"" + word + "\"";
            return false;
        }
    }
    // Help and version need no command, so the caller must look at them before using `command`,
    // which may be empty. The words have all been parsed by now, so "--help --bogus" still fails.
    if (args.help || args.version) return true;
    if (args.command.empty()) {
        error = "缺少命令（analyze、render、align 或 batch）";
        return false;
    }
    if (args.command != "analyze" && args.command != "render" && args.command != "align" && args.command != "batch") {
        error = "未知命令 \"" + args.command + "\"（可用：analyze、render、align、batch）";
        return false;
    }
    // batch has to leave here, because it refuses the --reference and --target that the checks
    // below demand.
    if (args.command == "batch") return checkBatchArgs(args, error);
    if (!args.reportDir.empty()) {
        error = "--report-dir 只用于 batch；" + args.command + " 请用 --report 文件.svg";
        return false;
    }
    // An empty value, as in "--reference=", is stored as empty text and so is reported here as
    // missing.
    if (args.reference.empty()) {
        error = "缺少 --reference";
        return false;
    }
    if (args.targets.empty()) {
        error = "至少需要一个 --target";
        return false;
    }
    return true;
}

}  // namespace vtcli
