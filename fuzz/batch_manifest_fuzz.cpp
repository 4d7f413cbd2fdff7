// The batch manifest reader (CSV and JSON): never a crash, and a manifest it accepts
// holds no take whose name or paths carry a NUL byte, which would cut a path short.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "batch_takes.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<vtcli::Take> takes;
    std::string error;
    if (!vtcli::parseManifest(text, "base", takes, error)) {
        if (!takes.empty() || error.empty()) __builtin_trap();
        return 0;
    }
    const auto hasNul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
    for (const auto& take : takes) {
        if (hasNul(take.name) || hasNul(take.reference)) __builtin_trap();
        for (const auto& target : take.targets)
            if (hasNul(target) || target.empty()) __builtin_trap();
    }
    return 0;
}
