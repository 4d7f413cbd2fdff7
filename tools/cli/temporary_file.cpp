#include "temporary_file.h"

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <sys/stat.h>
#include <unistd.h>

namespace vtcli {

int createTemporaryBeside(const std::string& target, const char* tag, std::string& path, std::string& error) {
    const std::filesystem::path out(target);
    const std::filesystem::path folder = out.has_parent_path() ? out.parent_path() : std::filesystem::path(".");
    std::string hidden(".");
    hidden.append(out.filename().string()).append(tag).append("-XXXXXX");
    path = (folder / hidden).string();
    const int fd = mkstemp(path.data());
    if (fd < 0) {
        error = "无法写入 " + target + "：" + std::strerror(errno);
        return -1;
    }
    // mkstemp makes the file private; an output file should be like any other new file.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
    return fd;
}

}  // namespace vtcli
