/*
 * Validates UTF-8 and rewrites malformed text byte by byte. Both public functions step through the
 * input with sequenceLength, which decodes one sequence and gives its length, or 0 for a bad
 * start. Validation stops at the first 0; escaping writes that byte as text and goes on.
 */
#include "json/utf8_text.h"

#include <cstdint>

namespace vt::json {
namespace {

// Length of the well-formed sequence starting at `i`, 0 when the byte there starts none.
std::size_t sequenceLength(const unsigned char* s, std::size_t n, std::size_t i) {
    const unsigned char c = s[i];
    if (c < 0x80) return 1;
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    // Needs i < n, so the subtraction cannot wrap; a sequence cut off by the end of the text is
    // refused before its missing bytes are read.
    if (n - i < len) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        if ((s[i + k] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // A value too small for its length is an overlong form: E0 80 80 decodes to 0, below 0x800.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return len;
}

}  // namespace

bool isValidUtf8(std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t len = sequenceLength(s, text.size(), i);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::string escapedInvalidUtf8(std::string_view text) {
    if (isValidUtf8(text)) return std::string(text);
    static const char* const hex = "0123456789abcdef";
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    std::string out;
    out.reserve(text.size() + 8);
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t len = sequenceLength(s, text.size(), i);
        if (len == 0) {
            out += "\\x";
            out += hex[s[i] >> 4];
            out += hex[s[i] & 0xF];
            // Only one byte is skipped, so a good character after a bad lead byte survives: E2 41
            // becomes `\xe2A`.
            ++i;
        } else {
            out.append(text.substr(i, len));
            i += len;
        }
    }
    return out;
}

}  // namespace vt::json
