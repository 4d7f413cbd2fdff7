// Text that may come from file names, which on Linux are bytes and need not be UTF-8,
// made fit for JSON and drawing. Well-formed UTF-8 is returned unchanged, so applying
// it twice changes nothing. In text that is not, every byte outside a well-formed
// sequence (stray continuation bytes, truncated, overlong or surrogate sequences, bytes
// above F4) becomes the four characters `\xNN` (lowercase hex): valid UTF-8 that still
// reads as the name, and reverts to the bytes by decoding each `\xNN`. Allocates the
// result; any thread.
#pragma once

#include <string>
#include <string_view>

namespace vt::json {

// Well-formed UTF-8 (RFC 3629): no stray continuation byte, truncated, overlong or
// surrogate sequence, nothing above U+10FFFF.
bool isValidUtf8(std::string_view text);

// `text` itself when it is well-formed UTF-8; else with each invalid byte as `\xNN`.
std::string escapedInvalidUtf8(std::string_view text);

}  // namespace vt::json
