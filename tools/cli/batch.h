// The batch command: many takes in one call, side by side on a worker pool. Each
// take goes to a folder of its own, laid out as `align` writes it, made under a
// temporary name and renamed into place only when complete, so a failed or
// interrupted take leaves nothing behind and a finished one is skipped next time.
#pragma once

#include <atomic>

#include "cli_args.h"

namespace vtcli {

int runBatch(const CliArgs& args, std::atomic<bool>* cancel);

}  // namespace vtcli
