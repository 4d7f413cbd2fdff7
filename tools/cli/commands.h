// The tool's commands. Each returns the process exit status: 0 when every target
// is ready, 1 when the work ran but some target is not ready or it failed, 2 for
// bad usage or unreadable input. Messages go to standard error.
#pragma once

#include <atomic>

#include "cli_args.h"

namespace vtcli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitNotReady = 1;
inline constexpr int kExitUsage = 2;
inline constexpr const char* kVersion = "0.2.1";

int runCommand(const CliArgs& args, std::atomic<bool>* cancel);

}  // namespace vtcli
