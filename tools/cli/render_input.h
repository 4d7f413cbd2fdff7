// The inputs of `render`, which are rendered from their files a block at a time: the same
// tracks, checks and refusals as loadInputSet(), with no sample held, and the input
// fingerprint computed in passes over the files.
#pragma once

#include <string>

#include "cli_args.h"
#include "input_set.h"

namespace vtcli {

// loadInputSet() with every track's samples left in its file (input.set's tracks hold
// none) and `inputVersion` what computeInputVersion() gives for the audio; the same
// refusals, with the same texts, in the same order.
bool loadRenderInput(const CliArgs& args, InputSet& input, std::string& inputVersion, std::string& error);

}  // namespace vtcli
