#include "support/files.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <random>
#include <vector>

namespace vtl {

namespace {

constexpr mode_t kPrivateDirMode = 0700;
constexpr mode_t kPrivateFileMode = 0600;
constexpr std::size_t kReadChunkBytes = 4096;
// A clash with another writer's temporary name is astronomically unlikely; a few fresh
// names cover it, and a name planted on purpose never makes us open what it points to.
constexpr int kTemporaryNameAttempts = 8;

std::string homeFolder() {
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') return home;
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/')
        return found->pw_dir;
    return {};
}

std::uint32_t freshRandom() {
    // One generator per thread, seeded from the system's entropy source.
    thread_local std::mt19937 gen{std::random_device{}()};
    return static_cast<std::uint32_t>(gen());
}

std::string parentFolder(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Makes a completed rename durable across a crash; a failure here loses no data.
void syncFolder(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

bool writeAll(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool isFolder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string pluginDataRoot() {
#if defined(__APPLE__)
    const std::string home = homeFolder();
    if (home.empty()) return {};
    return home + "/Library/Application Support/Veltrane/Plugins";
#else
    // Relative values are invalid by the XDG rules and are ignored.
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/Veltrane/Plugins";
    const std::string home = homeFolder();
    if (home.empty()) return {};
    return home + "/.local/share/Veltrane/Plugins";
#endif
}

bool ensurePrivateDir(const std::string& path) {
    if (path.empty()) return false;
    std::size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        const std::string part = path.substr(0, pos);
        if (part.empty() || part.back() == '/') continue;
        if (::mkdir(part.c_str(), kPrivateDirMode) != 0 && errno != EEXIST) return false;
    }
    if (!isFolder(path)) return false;
    return ::chmod(path.c_str(), kPrivateDirMode) == 0;
}

bool readFile(const std::string& path, std::string& out) {
    // Non-blocking open so that a FIFO planted at the name cannot stall the caller.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    out.clear();
    char chunk[kReadChunkBytes];
    while (out.size() <= kReadFileLimitBytes) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return true;
}

bool writePrivateFile(const std::string& path, const std::string& data) {
    if (path.empty() || path.back() == '/') return false;
    std::string tmp;
    int fd = -1;
    for (int attempt = 0; attempt < kTemporaryNameAttempts && fd < 0; ++attempt) {
        tmp = path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(freshRandom());
        // O_EXCL: never open a file or a link that is already there.
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPrivateFileMode);
        if (fd < 0 && errno != EEXIST) return false;
    }
    if (fd < 0) return false;
    // The umask may have narrowed the mode; the file is exactly owner read-write.
    bool ok = ::fchmod(fd, kPrivateFileMode) == 0;
    ok = ok && writeAll(fd, data);
    ok = ok && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return false;
    }
    syncFolder(parentFolder(path));
    return true;
}

bool removeFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }

bool createPrivateFileIfAbsent(const std::string& path, const std::string& data) {
    if (path.empty() || path.back() == '/') return false;
    const std::string staging = path + ".new." + std::to_string(::getpid()) + "." + std::to_string(freshRandom());
    if (!writePrivateFile(staging, data)) return false;
    // link() fails when any entry, a dangling link included, already has the name.
    const bool created = ::link(staging.c_str(), path.c_str()) == 0;
    ::unlink(staging.c_str());
    if (created) syncFolder(parentFolder(path));
    return created;
}

long long unixNow() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace vtl
