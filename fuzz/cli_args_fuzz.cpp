// The command-line parser on arbitrary words: the input is split at NUL bytes into argv.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cli_args.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> words{"veltrane-align"};
    std::string word;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            words.push_back(word);
            word.clear();
        } else {
            word += static_cast<char>(data[i]);
        }
    }
    words.push_back(word);
    std::vector<const char*> argv;
    for (const auto& w : words) argv.push_back(w.c_str());
    vtcli::CliArgs args;
    std::string error;
    const bool ok = vtcli::parseArgs(static_cast<int>(argv.size()), argv.data(), args, error);
    // A refusal always says why; an acceptance names a command or asks for help.
    if (!ok && error.empty()) __builtin_trap();
    if (ok && !args.help && !args.version && args.command.empty()) __builtin_trap();
    return 0;
}
