/*
 * Data is appended at size_, which is both the next write offset and the limit for reads, through
 * a descriptor opened by the first append. A failed open or write sets failed_, which ends
 * appending but keeps the descriptor for reading.
 */
#include "analysis/trajectory/spill_file.h"

#include <utility>

#include <unistd.h>

#include "io/scratch_file.h"

namespace vt {

SpillFile::SpillFile(std::string folder) : folder_(std::move(folder)) {}

SpillFile::~SpillFile() { close(); }

// The source's descriptor becomes -1, so its destructor cannot close the file now owned here.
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
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool SpillFile::open() {
    fd_ = openScratchFile(folder_.empty() ? scratchFolder() : folder_);
    return fd_ >= 0;
}

std::int64_t SpillFile::append(const void* data, std::size_t bytes) {
    if (failed_) return -1;
    if (fd_ < 0 && !open()) {
        failed_ = true;
        return -1;
    }
    if (writeScratch(fd_, data, bytes, size_) != 0) {
        failed_ = true;  // no space left, or a limit on the file's size
        return -1;
    }
    // size_ moves only after a successful write, so read() refuses whatever a failed one left:
    // with 100 bytes held, appending 50 returns 100 and reads may end at 150.
    const std::int64_t at = size_;
    size_ += static_cast<std::int64_t>(bytes);
    return at;
}

bool SpillFile::read(std::int64_t offset, void* data, std::size_t bytes) const {
    if (fd_ < 0 || offset < 0 || offset + static_cast<std::int64_t>(bytes) > size_) return false;
    return readScratch(fd_, data, bytes, offset) == 0;
}

}  // namespace vt
