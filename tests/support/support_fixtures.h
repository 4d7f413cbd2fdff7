// Helpers for the support library's tests: a private temporary folder removed afterwards.
#pragma once

#include <string>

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

}  // namespace vtl::test
