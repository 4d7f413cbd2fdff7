// Private per-user files: the data folder, small-file reading and crash-safe, owner-only
// writes. Blocking POSIX calls, meant for background threads or small files; no global
// state, callable from any thread.
#pragma once

#include <string>

namespace vtl {

// Largest file `readFile` takes in: the cache and manifest files are a few KiB.
inline constexpr std::size_t kReadFileLimitBytes = 1 << 20;

// The per-user data folder ("…/Veltrane/Plugins"), not created here. Linux:
// $XDG_DATA_HOME (when absolute) or ~/.local/share; macOS: ~/Library/Application Support.
// Empty when no home folder can be found.
std::string pluginDataRoot();

// Creates the folder and missing parents (0700) and sets the folder itself to 0700.
// An existing folder counts as success; a path that exists as something else does not.
bool ensurePrivateDir(const std::string& path);

// Reads a regular file into `out` (cleared first), stopping once more than
// kReadFileLimitBytes are held (at most one more 4096-byte chunk). False when it cannot
// be opened or is not a regular file.
bool readFile(const std::string& path, std::string& out);

// Replaces `path` atomically with an owner-only (0600) file holding `data`: written to a
// fresh temporary name beside it, flushed to the device, then renamed over `path`.
// A reader sees the old or the new file, never a partial one; a symbolic link planted at
// either name is replaced, never followed; nothing is left behind on failure.
bool writePrivateFile(const std::string& path, const std::string& data);

bool removeFile(const std::string& path);

// Creates `path` with `data` only when no file of that name exists (a symbolic link
// counts as existing), atomically and owner-only. True when this call created it.
bool createPrivateFileIfAbsent(const std::string& path, const std::string& data);

// Whole seconds since 1970-01-01 UTC.
long long unixNow();

}  // namespace vtl
