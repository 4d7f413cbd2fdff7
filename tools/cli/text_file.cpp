/*
 * Writes or reads a whole text file, reporting failure as false plus a message for the user. The
 * writer first looks at what the path names: character devices and pipes go to writeThrough, other
 * non-regular files are refused, and the rest pass through createTemporaryBeside, writeAll, fsync,
 * close and rename, in that order. Both write routes copy errno before close can change it.
 */
#include "text_file.h"

#include "io/system_reason.h"
#include "temporary_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vtcli {

namespace {

bool writeAll(int fd, const std::string& text) {
    size_t written = 0;
    // One write may take only part of the text: if 4 of 10 bytes went out, the next call offers
    // the 6 from offset 4. Empty text succeeds without a call.
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        written += static_cast<size_t>(n);
    }
    return true;
}

// A device or a pipe (/dev/null, /dev/stdout, a FIFO) is written as it is: replacing it
// with a renamed file would destroy it, and it has no half-written state to protect.
bool writeThrough(const std::string& path, const std::string& text, std::string& error) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        error = "无法写入 " + path + "：" + vt::systemReason(errno);
        return false;
    }
    bool ok = writeAll(fd, text);
    const int savedErrno = errno;
    ok = (::close(fd) == 0) && ok;
    if (ok) return true;
    error = "无法写入 " + path + "：" + vt::systemReason(savedErrno);
    return false;
}

}  // namespace

bool writeTextFileAtomically(const std::string& path, const std::string& text, std::string& error) {
    struct stat st {};
    std::string target = path;
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode)) return writeThrough(path, text, error);
        if (!S_ISREG(st.st_mode)) {
            error = "无法写入 " + path + "：" + (S_ISDIR(st.st_mode) ? "这是一个目录" : "不是普通文件");
            return false;
        }
        // Through a link the file it names is replaced, never the link itself.
        std::error_code ec;
        // The temporary file then lies in the real file's folder, since rename cannot cross file
        // systems.
        if (std::filesystem::is_symlink(path, ec)) target = std::filesystem::canonical(path, ec).string();
        if (ec) target = path;
    }
    std::string pattern;
    const int fd = createTemporaryBeside(target, ".partial", pattern, error);
    if (fd < 0) return false;
    bool ok = writeAll(fd, text);
    // The data must be on disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    ok = ok && ::fsync(fd) == 0;
    const int savedErrno = errno;
    ok = (::close(fd) == 0) && ok;
    if (ok && std::rename(pattern.c_str(), target.c_str()) == 0) return true;
    // If ok is still true here, rename is what failed, and errno is its own.
    error = "无法写入 " + path + "：" + vt::systemReason(ok ? errno : savedErrno);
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
    // Assigned only on success, so a failed read leaves the caller's text as it was.
    text = buffer.str();
    return true;
}

}  // namespace vtcli
