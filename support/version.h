// Version strings and the link check used before a link from the network is stored or
// opened. Pure functions, thread-safe, never throw.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vtl {

struct SemVer {
    std::int32_t major = 0;   // 0…9999
    std::int32_t minor = 0;   // 0…9999; 0 when absent
    std::int32_t patch = 0;   // 0…9999; 0 when absent
    bool prerelease = false;  // a "-" suffix is present ("+" build suffixes do not count)
    bool valid = false;       // when false every other field is zero
};

// Accepts "1", "0.2.1", "V1.2", "10.0.3-beta.2", "1.2.3+build7", with blanks around;
// at most 32 bytes after trimming.
SemVer parseSemVer(const std::string& text);

// −1, 0 or 1 by major, minor, patch, then a pre-release below its release. 0 when either
// text is not a valid version.
int compareVersions(const std::string& a, const std::string& b);

bool isValidVersion(const std::string& text);

// True only for "https://" links of printable ASCII, 9 to 512 bytes, whose host (no user
// part, no port) is on the allow-list and whose path, query and fragment keep to the URL
// grammar: letters, digits, - . _ ~ ! * + , = : @ / ?, one "#", and "%" with two hex
// digits. Refused among others: " ' ` $ \ ; | & < > ( ) [ ] { } ^ and blanks, so a link
// that passed means nothing to a shell.
bool isSafeVeltraneUrl(const std::string& url);

// The text without leading and trailing bytes 0x09…0x0D and blanks.
std::string trimCopy(const std::string& text);

// The text cut to at most `maxBytes` at a UTF-8 sequence boundary, never mid-character.
std::string truncateUtf8(const std::string& text, std::size_t maxBytes);

// Well-formed UTF-8: no stray continuation byte, no truncated, overlong or surrogate
// sequence, nothing above U+10FFFF.
bool isValidUtf8(std::string_view text);

}  // namespace vtl
