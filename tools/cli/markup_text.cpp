/*
 * Two independent byte-by-byte escapers, each building a new string. What linkPath() returns holds
 * only letters, digits and -_.~/%, so markupText() would leave it unchanged.
 */
#include "markup_text.h"

#include <cstdio>

#include "json/utf8_text.h"

namespace vtcli {

std::string markupText(std::string_view text) {
    // Runs before the loop, so that bytes from 0x80 up are valid UTF-8 by then and can be copied
    // as they are.
    const std::string valid = vt::json::escapedInvalidUtf8(text);
    std::string out;
    out.reserve(valid.size() + 16);
    for (const char ch : valid) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default:
                // Tab and newline are caught too: a newline comes out as the four characters \x0a.
                if (c < 0x20 || c == 0x7f) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\x%02x", c);
                    out += buf;
                } else {
                    out += ch;
                }
        }
    }
    return out;
}

std::string linkPath(std::string_view relativePath) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : relativePath) {
        const auto c = static_cast<unsigned char>(ch);
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '_' || c == '.' || c == '~' || c == '/';
        if (plain) {
            out += ch;
        } else {
            out += '%';
            // The unsigned value keeps both indexes within 0 to 15: a space, 0x20, gives 2 and 0,
            // hence %20.
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

}  // namespace vtcli
