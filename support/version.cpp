/*
 * Parses and compares version strings, checks links against a host allow-list, and trims, cuts and
 * validates UTF-8 text. Version work goes through parseSemVer, which trims first and then reads
 * left to right with one shared position, so compareVersions and isValidVersion agree on what is
 * valid. The link check tests the whole string first, then the host, then what follows it. No
 * function keeps state between calls.
 */
#include "support/version.h"

#include <string_view>

#include "support/endpoints.h"

namespace vtl {

namespace {

constexpr std::size_t kMaxVersionBytes = 32;
constexpr std::int32_t kMaxVersionPart = 9999;
constexpr std::size_t kMinUrlBytes = 9;
constexpr std::size_t kMaxUrlBytes = 512;

bool isBlank(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// RFC 3986's pchar less the sub-delimiters a shell gives meaning to ($ & ' ( ) ;): no link
// of ours needs them, and some desktop openers still paste links into a command line.
bool isPathChar(char c) {
    if (isAsciiLetter(c) || isDigit(c)) return true;
    for (char allowed : std::string_view("-._~!*+,=:@"))
        if (c == allowed) return true;
    return false;
}

// What follows the host: a path of "/" segments, then an optional "?" query and an optional
// "#" fragment (both may hold "/" and "?"), every "%" starting two hex digits.
bool isInertUrlTail(std::string_view tail) {
    bool inFragment = false;
    for (std::size_t i = 0; i < tail.size(); ++i) {
        const char c = tail[i];
        if (c == '%') {
            // i is below tail.size(), so the subtraction cannot wrap. A closing "%2F" leaves 3
            // bytes and passes; a closing "%2" leaves 2 and fails before anything past the end is
            // read.
            if (tail.size() - i < 3 || !isHexDigit(tail[i + 1]) || !isHexDigit(tail[i + 2])) return false;
            i += 2;
        } else if (c == '#') {
            if (inFragment) return false;
            inFragment = true;
        } else if (c != '/' && c != '?' && !isPathChar(c)) {
            return false;
        }
    }
    return true;
}

// Leaves pos on the first non-digit. The limit is tested after each digit, so v stays at or below
// 99999 and cannot overflow: "10000" fails on its fifth digit. On failure value is untouched but
// pos may have moved, so the caller must give up. Leading zeros pass: "007" reads as 7.
bool parseBoundedInt(const std::string& s, std::size_t& pos, std::int32_t& value) {
    if (pos >= s.size() || !isDigit(s[pos])) return false;
    std::int32_t v = 0;
    while (pos < s.size() && isDigit(s[pos])) {
        v = v * 10 + (s[pos] - '0');
        if (v > kMaxVersionPart) return false;
        ++pos;
    }
    value = v;
    return true;
}

}  // namespace

std::string trimCopy(const std::string& text) {
    std::size_t b = 0;
    std::size_t e = text.size();
    while (b < e && isBlank(static_cast<unsigned char>(text[b]))) ++b;
    while (e > b && isBlank(static_cast<unsigned char>(text[e - 1]))) --e;
    return text.substr(b, e - b);
}

SemVer parseSemVer(const std::string& text) {
    const std::string t = trimCopy(text);
    if (t.empty() || t.size() > kMaxVersionBytes) return {};
    std::size_t pos = 0;
    if (t[0] == 'v' || t[0] == 'V') pos = 1;
    SemVer v;
    if (!parseBoundedInt(t, pos, v.major)) return {};
    if (pos < t.size() && t[pos] == '.') {
        ++pos;
        if (!parseBoundedInt(t, pos, v.minor)) return {};
        if (pos < t.size() && t[pos] == '.') {
            ++pos;
            if (!parseBoundedInt(t, pos, v.patch)) return {};
        }
    }
    if (pos < t.size()) {
        if (t[pos] != '-' && t[pos] != '+') return {};
        v.prerelease = t[pos] == '-';
        ++pos;
        if (pos >= t.size()) return {};
        for (; pos < t.size(); ++pos) {
            const char c = t[pos];
            if (!isAsciiLetter(c) && !isDigit(c) && c != '-' && c != '.') return {};
        }
    }
    v.valid = true;
    return v;
}

// Suffix text is not compared: "1.0.0-alpha" against "1.0.0-beta" gives 0. Invalid text gives 0 as
// well, so a caller that must tell "equal" from "unreadable" has to ask isValidVersion.
int compareVersions(const std::string& a, const std::string& b) {
    const SemVer x = parseSemVer(a);
    const SemVer y = parseSemVer(b);
    if (!x.valid || !y.valid) return 0;
    if (x.major != y.major) return x.major < y.major ? -1 : 1;
    if (x.minor != y.minor) return x.minor < y.minor ? -1 : 1;
    if (x.patch != y.patch) return x.patch < y.patch ? -1 : 1;
    if (x.prerelease != y.prerelease) return x.prerelease ? -1 : 1;
    return 0;
}

bool isValidVersion(const std::string& text) { return parseSemVer(text).valid; }

bool isSafeVeltraneUrl(const std::string& url) {
    if (url.size() < kMinUrlBytes || url.size() > kMaxUrlBytes) return false;
    constexpr std::string_view scheme = "https://";
    if (std::string_view(url).substr(0, scheme.size()) != scheme) return false;
    for (unsigned char c : url)
        if (c < 0x21 || c > 0x7E) return false;
    const std::size_t hostEnd = url.find_first_of("/?#", scheme.size());
    std::string host =
        url.substr(scheme.size(), hostEnd == std::string::npos ? std::string::npos : hostEnd - scheme.size());
    if (host.empty() || host.find_first_of("@:\\") != std::string::npos) return false;
    if (hostEnd != std::string::npos && !isInertUrlTail(std::string_view(url).substr(hostEnd))) return false;
    for (char& c : host)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    // Only whole names match, so a subdomain of an entry is refused. The host is in lower case by
    // now, so an entry with a capital letter could never match.
    for (std::string_view allowed : endpoints::kAllowedHosts)
        if (host == allowed) return true;
    return false;
}

std::string truncateUtf8(const std::string& text, std::size_t maxBytes) {
    if (text.size() <= maxBytes) return text;
    // text[cut] is the first byte dropped. While it is a continuation byte, cut moves back towards
    // the lead byte: 61 C3 A9 with a limit of 2 is cut to 61.
    std::size_t cut = maxBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut);
}

bool isValidUtf8(std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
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
        } else return false;
        if (n - i < len) return false;
        for (std::size_t k = 1; k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        // The lead byte ranges already rule out two-byte overlongs; these faults show only in the
        // decoded value. ED A0 80 gives 0xD800, a surrogate, and E0 80 80 gives 0, which needs one
        // byte.
        if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

}  // namespace vtl
