#include "commands.h"

#include <iostream>

#include "analysis/analyze.h"
#include "document/result_document.h"
#include "input_set.h"
#include "summary.h"
#include "text_file.h"

namespace vtcli {
namespace {

int fail(const std::string& message, int status) {
    std::cerr << "veltrane-align：" << message << "\n";
    return status;
}

int exitStatusFor(const vt::AnalysisResult& result) {
    return result.status == vt::ResultStatus::Ready ? kExitOk : kExitNotReady;
}

// Modes whose engine parts have not landed yet are refused up front.
bool modeAvailable(const CliArgs& args, std::string& error) {
    if (args.mode == "dynamic") {
        error = "动态模式（--mode dynamic）暂不可用";
        return false;
    }
    if (args.phase) {
        error = "相位匹配（--phase）暂不可用";
        return false;
    }
    return true;
}

vt::AnalysisResult analyzeInput(const CliArgs& args, const InputSet& input, std::atomic<bool>* cancel) {
    std::cerr << "正在分析 " << input.targetIds.size() << " 条目标轨（参考轨 " << input.referenceId << "）…\n";
    return vt::Analyze(input.set, optionsFor(args, input), cancel);
}

int runAnalyze(const CliArgs& args, std::atomic<bool>* cancel) {
    std::string error;
    if (!modeAvailable(args, error)) return fail(error, kExitUsage);
    InputSet input;
    if (!loadInputSet(args, input, error)) return fail(error, kExitUsage);

    const vt::AnalysisResult result = analyzeInput(args, input, cancel);
    std::cerr << formatSummary(result);
    const std::string document = vt::toJson(result);
    if (args.output.empty()) {
        std::cout << document << "\n";
    } else if (!writeTextFileAtomically(args.output, document, error)) {
        return fail(error, kExitNotReady);
    } else {
        std::cerr << "结果已写入 " << args.output << "\n";
    }
    return exitStatusFor(result);
}

}  // namespace

int runCommand(const CliArgs& args, std::atomic<bool>* cancel) {
    if (args.command == "analyze") return runAnalyze(args, cancel);
    return fail("命令 " + args.command + " 暂不可用", kExitUsage);
}

}  // namespace vtcli
