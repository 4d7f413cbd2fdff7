#include "temporary_file.h"
#include "io/system_reason.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace vtcli {
namespace {

// The umask, read once. The kernel reports it in /proc without changing it; setting it
// to read it back would widen every file and folder another thread makes meanwhile.
mode_t readUmask() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
    // No /proc: read it the old way, which is safe only while one thread runs.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

// Static initialisation runs before main, so before any worker thread exists.
const mode_t kUmask = readUmask();

}  // namespace

int createTemporaryBeside(const std::string& target, const char* tag, std::string& path, std::string& error) {
    const std::filesystem::path out(target);
    const std::filesystem::path folder = out.has_parent_path() ? out.parent_path() : std::filesystem::path(".");
    std::string hidden(".");
    hidden.append(out.filename().string()).append(tag).append("-XXXXXX");
    path = (folder / hidden).string();
    const int fd = mkstemp(path.data());
    if (fd < 0) {
        error = "无法写入 " + target + "：" + vt::systemReason(errno);
        return -1;
    }
    // mkstemp makes the file private; an output file should be like any other new file.
    ::fchmod(fd, 0666 & ~kUmask);
    return fd;
}

}  // namespace vtcli
