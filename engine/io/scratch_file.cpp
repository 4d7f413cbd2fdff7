/*
 * Opens nameless files and moves whole blocks to and from them at explicit offsets, so no transfer
 * depends on the file position.
 */
#include "io/scratch_file.h"

#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

namespace vt {

std::string scratchFolder() {
    const char* dir = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset; otherwise the template path below would land in the root
    // folder.
    return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

int openScratchFile(const std::string& folder) {
#ifdef O_TMPFILE
    // Nameless from the start, where the file system allows it.
    const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    // Any failure here, not just missing support, falls through to the named file.
    if (fd >= 0) return fd;
#endif
    std::string path = folder + "/.veltrane-scratch-XXXXXX";
    // mkstemp() replaces the X's in place, so `path` then holds the name to unlink.
    const int made = ::mkstemp(path.data());
    if (made < 0) return -1;
    ::unlink(path.c_str());
    ::fcntl(made, F_SETFD, FD_CLOEXEC);
    return made;
}

int writeScratch(int fd, const void* data, std::size_t bytes, std::int64_t offset) {
    const auto* p = static_cast<const char*>(data);
    while (bytes > 0) {
        const ssize_t n = ::pwrite(fd, p, bytes, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return ENOSPC;
        // A short write continues where it stopped: 60 of 100 bytes taken at offset 0 leaves 40 at
        // offset 60.
        p += n;
        bytes -= static_cast<std::size_t>(n);
        offset += n;
    }
    return 0;
}

int readScratch(int fd, void* data, std::size_t bytes, std::int64_t offset) {
    auto* p = static_cast<char*>(data);
    while (bytes > 0) {
        const ssize_t n = ::pread(fd, p, bytes, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        // End of file would return 0 again on each retry, so the loop must stop here.
        if (n == 0) return EIO;
        p += n;
        bytes -= static_cast<std::size_t>(n);
        offset += n;
    }
    return 0;
}

}  // namespace vt
