// vtl::Json::parse on arbitrary bytes: never crashes, and whatever it accepts writes out
// to text that parses back to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "support/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    vtl::Json value = vtl::Json::string("untouched");
    std::string error;
    if (!vtl::Json::parse(text, value, &error)) {
        const auto at = error.rfind(" at ");
        if (at == std::string::npos || std::stoull(error.substr(at + 4)) > size) std::abort();
        if (value.asString() != "untouched") std::abort();
        return 0;
    }
    const std::string once = value.dump();
    vtl::Json again;
    if (!vtl::Json::parse(once, again) || again.dump() != once) std::abort();
    return 0;
}
