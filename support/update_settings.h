// Whether the plug-in may ask for updates on its own: the user's switch, read from the
// environment (VELTRANE_UPDATE_CHECK) and from the settings file beside the update cache.
// A check the user asks for (the update button) is never held back by it.
// Plain functions, no state; they read the environment and one small file.
#pragma once

#include <string>

namespace vtl {

inline constexpr const char* kUpdateCheckEnvVar = "VELTRANE_UPDATE_CHECK";
inline constexpr const char* kSettingsFileName = "settings.conf";
inline constexpr const char* kUpdateCheckKey = "update_check";

// A switch's value: 1 on, 0 off, -1 when the text is neither (so it says nothing).
// On: 1, on, yes, true; off: 0, off, no, false; blanks around it and case do not count.
int parseSwitch(const std::string& text);

// The value of `key` in a settings text of `key = value` lines (`#` starts a comment);
// the last line naming the key wins. Empty when no line names it.
std::string settingValue(const std::string& settingsText, const std::string& key);

// The environment variable when it holds a switch value, else the settings file's
// update_check line when it holds one, else on. `settingsPath` may name no file.
bool automaticUpdateChecksAllowed(const std::string& settingsPath);

}  // namespace vtl
