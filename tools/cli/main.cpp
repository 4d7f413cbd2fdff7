// veltrane-align: batch alignment of audio files from the command line.
#include <atomic>
#include <csignal>
#include <iostream>

#include "analysis/analyze.h"
#include "cli_args.h"
#include "commands.h"

namespace {

std::atomic<bool> gCancel{false};

extern "C" void onInterrupt(int) { gCancel.store(true); }

}  // namespace

int main(int argc, char** argv) {
    vtcli::CliArgs args;
    std::string error;
    if (!vtcli::parseArgs(argc, argv, args, error)) {
        std::cerr << "veltrane-align：" << error << "\n\n" << vtcli::usageText();
        return vtcli::kExitUsage;
    }
    if (args.help) {
        std::cout << vtcli::usageText();
        return vtcli::kExitOk;
    }
    if (args.version) {
        std::cout << "veltrane-align " << vtcli::kVersion << "\n";
        return vtcli::kExitOk;
    }
    std::signal(SIGINT, onInterrupt);
    std::signal(SIGTERM, onInterrupt);
    // Past a file-size limit a write then fails with EFBIG, and the usual clean-up of the
    // partial output runs instead of the process dying with it left behind.
    std::signal(SIGXFSZ, SIG_IGN);
    return vtcli::runCommand(args, &gCancel);
}
