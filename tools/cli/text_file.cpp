#include "text_file.h"

#include "temporary_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include <unistd.h>

namespace vtcli {

bool writeTextFileAtomically(const std::string& path, const std::string& text, std::string& error) {
    std::string pattern;
    const int fd = createTemporaryBeside(path, ".partial", pattern, error);
    if (fd < 0) return false;
    bool ok = true;
    size_t written = 0;
    while (ok && written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else written += static_cast<size_t>(n);
    }
    ok = ok && ::fsync(fd) == 0;
    const int savedErrno = errno;
    ok = (::close(fd) == 0) && ok;
    if (ok && std::rename(pattern.c_str(), path.c_str()) == 0) return true;
    error = "无法写入 " + path + "：" + std::strerror(ok ? errno : savedErrno);
    std::remove(pattern.c_str());
    return false;
}

bool readTextFile(const std::string& path, std::string& text, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "无法读取 " + path;
        return false;
    }
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) {
        error = "无法读取 " + path;
        return false;
    }
    text = buffer.str();
    return true;
}

}  // namespace vtcli
