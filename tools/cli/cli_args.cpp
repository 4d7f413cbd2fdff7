#include "cli_args.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace vtcli {
namespace {

bool parseInteger(const std::string& text, long long& value) {
    const char* first = text.data();
    const char* last = first + text.size();
    auto [ptr, ec] = std::from_chars(first, last, value);
    return ec == std::errc() && ptr == last && !text.empty();
}

bool parseNumber(const std::string& text, double& value) {
    const char* first = text.data();
    const char* last = first + text.size();
    auto [ptr, ec] = std::from_chars(first, last, value);
    return ec == std::errc() && ptr == last && !text.empty() && std::isfinite(value);
}

bool parseRegion(const std::string& text, CliArgs& args, std::string& error) {
    const auto colon = text.find(':');
    long long start = 0, end = 0;
    if (colon == std::string::npos || !parseInteger(text.substr(0, colon), start) || start < 0) {
        error = "--region 须为 起点:终点（样本数，终点可省略表示到结尾），收到 \"" + text + "\"";
        return false;
    }
    const std::string endText = text.substr(colon + 1);
    if (!endText.empty()) {
        if (!parseInteger(endText, end) || end <= start) {
            error = "--region 的终点须为大于起点的整数，收到 \"" + text + "\"";
            return false;
        }
        args.regionEnd = end;
    }
    args.regionStart = start;
    return true;
}

}  // namespace

std::string usageText() {
    return "用法：\n"
           "  veltrane-align analyze --reference 参考.wav --target 目标.wav [--target …] [选项] [-o 结果.json]\n"
           "  veltrane-align render  --reference 参考.wav --target 目标.wav [--target …] --result 结果.json -o 输出目录\n"
           "  veltrane-align align   --reference 参考.wav --target 目标.wav [--target …] [选项] -o 输出目录\n"
           "\n"
           "将目标录音（如领夹麦）在时间、极性和（可选）相位上对齐到参考录音（如吊杆麦）。\n"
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
           "  --overwrite             允许替换输出目录中已有的文件\n"
           "其他：\n"
           "  -o 路径                 analyze：结果文档（省略则写到标准输出）；render/align：输出目录\n"
           "  -h, --help              显示本帮助\n"
           "  --version               显示版本\n"
           "\n"
           "退出码：0 全部目标轨可应用；1 分析已完成但有目标轨不可应用或分析失败；2 用法错误或输入无法读取。\n";
}

bool parseArgs(int argc, const char* const* argv, CliArgs& args, std::string& error) {
    std::vector<std::string> words(argv + 1, argv + argc);
    for (size_t i = 0; i < words.size(); ++i) {
        std::string word = words[i];
        std::string inlineValue;
        bool hasInline = false;
        if (word.rfind("--", 0) == 0) {
            if (auto eq = word.find('='); eq != std::string::npos) {
                inlineValue = word.substr(eq + 1);
                word = word.substr(0, eq);
                hasInline = true;
            }
        }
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
            if (!parseNumber(v, ms) || ms <= 0.0 || ms > 10000.0) {
                error = "--max-delay-ms 须为正数（毫秒，不超过 10000），收到 \"" + v + "\"";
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
        } else if (word == "--edge") {
            if (!value(v)) return false;
            if (v != "handles" && v != "zero") {
                error = "--edge 须为 handles 或 zero，收到 \"" + v + "\"";
                return false;
            }
            args.edge = v;
        } else if (!word.empty() && word[0] == '-' && word != "-") {
            error = "未知选项 " + word;
            return false;
        } else if (args.command.empty()) {
            args.command = word;
        } else {
            error = "多余的参数 \"" + word + "\"";
            return false;
        }
    }
    if (args.help || args.version) return true;
    if (args.command.empty()) {
        error = "缺少命令（analyze、render 或 align）";
        return false;
    }
    if (args.command != "analyze" && args.command != "render" && args.command != "align") {
        error = "未知命令 \"" + args.command + "\"（可用：analyze、render、align）";
        return false;
    }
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
