/*
 * Decides whether automatic checks may run, asking the environment variable first, then the
 * settings file, and otherwise saying yes. Each source goes through parseSwitch, whose -1 hands
 * the decision to the next one.
 */
#include "support/update_settings.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "support/files.h"

namespace vtl {
namespace {

// The backward search stops at `first`, so text of blanks only gives an empty string.
std::string trimmed(const std::string& text) {
    const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
    auto first = std::find_if_not(text.begin(), text.end(), blank);
    auto last = std::find_if_not(text.rbegin(), std::string::const_reverse_iterator(first), blank).base();
    return std::string(first, last);
}

}  // namespace

// Returns 1 for on, 0 for off and -1 for anything else, including empty text.
int parseSwitch(const std::string& text) {
    std::string word = trimmed(text);
    std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return std::tolower(c); });
    if (word == "1" || word == "on" || word == "yes" || word == "true") return 1;
    if (word == "0" || word == "off" || word == "no" || word == "false") return 0;
    return -1;
}

// The last matching line wins, even with an empty value, and a missing key also gives an empty
// string. Keys are case-sensitive.
std::string settingValue(const std::string& settingsText, const std::string& key) {
    std::string value;
    std::size_t start = 0;
    while (start < settingsText.size()) {
        std::size_t end = settingsText.find('\n', start);
        if (end == std::string::npos) end = settingsText.size();
        std::string line = settingsText.substr(start, end - start);
        // For a last line without a newline this lands past the end and stops the loop.
        start = end + 1;
        if (const auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
        const auto equals = line.find('=');
        if (equals == std::string::npos) continue;
        if (trimmed(line.substr(0, equals)) == key) value = trimmed(line.substr(equals + 1));
    }
    return value;
}

bool automaticUpdateChecksAllowed(const std::string& settingsPath) {
    if (const char* env = std::getenv(kUpdateCheckEnvVar); env != nullptr) {
        const int fromEnv = parseSwitch(env);
        // "off" returns false without opening the file, while an unknown word such as "maybe"
        // falls through to it.
        if (fromEnv >= 0) return fromEnv == 1;
    }
    std::string text;
    if (!settingsPath.empty() && readFile(settingsPath, text)) {
        const int fromFile = parseSwitch(settingValue(text, kUpdateCheckKey));
        if (fromFile >= 0) return fromFile == 1;
    }
    return true;
}

}  // namespace vtl
