// A temporary file that holds data a computation would otherwise keep in memory:
// written once, read back at any offset. It is unlinked as soon as it exists, so it
// leaves nothing behind whatever becomes of the process, and its pages belong to the
// system's file cache rather than to the process's resident memory.
//
// Every failure (no such folder, no space left, a read that comes back short) is
// reported as false and never thrown; a caller then has the data some other way.
// Not thread-safe; one owner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vt {

class SpillFile {
public:
    // Nothing is opened before the first write.
    SpillFile() = default;
    // In `folder`; empty: $TMPDIR, or /tmp without it.
    explicit SpillFile(std::string folder);
    ~SpillFile();
    SpillFile(SpillFile&& other) noexcept;
    SpillFile& operator=(SpillFile&& other) noexcept;
    SpillFile(const SpillFile&) = delete;
    SpillFile& operator=(const SpillFile&) = delete;

    // Appends `bytes` bytes and gives their offset, or -1 when they could not be written
    // (the file could not be made, or is full). After a failure no further write is
    // attempted; what was written before stays readable.
    std::int64_t append(const void* data, std::size_t bytes);
    // Reads `bytes` bytes written at `offset`; false when they cannot be read.
    bool read(std::int64_t offset, void* data, std::size_t bytes) const;

    // No further write will succeed.
    bool failed() const { return failed_; }
    std::int64_t size() const { return size_; }

private:
    bool open();
    void close();

    std::string folder_;
    int fd_ = -1;
    std::int64_t size_ = 0;
    bool failed_ = false;
};

}  // namespace vt
