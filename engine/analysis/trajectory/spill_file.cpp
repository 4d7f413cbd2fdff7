#include "analysis/trajectory/spill_file.h"

#include <cerrno>
#include <cstdlib>
#include <utility>

#if defined(__unix__) || defined(__APPLE__)
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>
#define VT_SPILL_POSIX 1
#endif

namespace vt {

SpillFile::SpillFile(std::string folder) : folder_(std::move(folder)) {}

SpillFile::~SpillFile() { close(); }

SpillFile::SpillFile(SpillFile&& other) noexcept
    : folder_(std::move(other.folder_)),
      fd_(std::exchange(other.fd_, -1)),
      size_(std::exchange(other.size_, 0)),
      failed_(std::exchange(other.failed_, false)) {}

SpillFile& SpillFile::operator=(SpillFile&& other) noexcept {
    if (this != &other) {
        close();
        folder_ = std::move(other.folder_);
        fd_ = std::exchange(other.fd_, -1);
        size_ = std::exchange(other.size_, 0);
        failed_ = std::exchange(other.failed_, false);
    }
    return *this;
}

void SpillFile::close() {
#ifdef VT_SPILL_POSIX
    if (fd_ >= 0) ::close(fd_);
#endif
    fd_ = -1;
}

bool SpillFile::open() {
#ifdef VT_SPILL_POSIX
    std::string folder = folder_;
    if (folder.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        folder = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    }
#ifdef O_TMPFILE
    // A file without a name from the start, where the file system allows it.
    fd_ = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd_ >= 0) return true;
#endif
    std::string path = folder + "/.veltrane-spill-XXXXXX";
    fd_ = ::mkstemp(path.data());
    if (fd_ < 0) return false;
    ::unlink(path.c_str());
    ::fcntl(fd_, F_SETFD, FD_CLOEXEC);
    return true;
#else
    return false;
#endif
}

std::int64_t SpillFile::append(const void* data, std::size_t bytes) {
    if (failed_) return -1;
    if (fd_ < 0 && !open()) {
        failed_ = true;
        return -1;
    }
#ifdef VT_SPILL_POSIX
    const auto* p = static_cast<const char*>(data);
    std::size_t done = 0;
    while (done < bytes) {
        const ssize_t n = ::pwrite(fd_, p + done, bytes - done, static_cast<off_t>(size_) + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            failed_ = true;  // no space left, or a limit on the file's size
            return -1;
        }
        done += static_cast<std::size_t>(n);
    }
    const std::int64_t at = size_;
    size_ += static_cast<std::int64_t>(bytes);
    return at;
#else
    (void)data;
    (void)bytes;
    failed_ = true;
    return -1;
#endif
}

bool SpillFile::read(std::int64_t offset, void* data, std::size_t bytes) const {
    if (fd_ < 0 || offset < 0 || offset + static_cast<std::int64_t>(bytes) > size_) return false;
#ifdef VT_SPILL_POSIX
    auto* p = static_cast<char*>(data);
    std::size_t done = 0;
    while (done < bytes) {
        const ssize_t n = ::pread(fd_, p + done, bytes - done, static_cast<off_t>(offset) + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
#else
    (void)data;
    return false;
#endif
}

}  // namespace vt
