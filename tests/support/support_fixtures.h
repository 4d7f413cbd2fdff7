// Helpers for the support library's tests: a private temporary folder removed afterwards,
// a scoped environment variable and a stand-in for the desktop's link opener.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vtl::test {

// A fresh folder below $TMPDIR (or /tmp), removed with everything in it on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::string readWhole(const std::string& path);
void writeWhole(const std::string& path, const std::string& data);
// Permission bits of a path (not following a final symbolic link), or -1.
int modeOf(const std::string& path);

// Sets (or, for nullptr, removes) an environment variable and restores it on destruction.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::string old_;
    bool had_ = false;
};

// A script named `name` (xdg-open unless told) in a folder of its own that is the whole of
// PATH while this lives. Run, it records its name, its argument count and each argument,
// every one followed by a NUL, then marks the record complete. It uses shell built-ins
// only, and a link that a shell ran would find no other program.
class StandInOpener {
public:
    explicit StandInOpener(const std::string& name = "xdg-open", const std::string& shebang = "#!/bin/sh");
    const TempDir& dir() const { return dir_; }
    // {name, count, arguments…} of the run, once the record is complete; nullopt when the
    // script has not run within 30 seconds.
    std::optional<std::vector<std::string>> waitForRun() const;
    // Whether the script has started writing a record.
    bool ran() const;

private:
    TempDir dir_;
    ScopedEnv path_;
};

}  // namespace vtl::test
