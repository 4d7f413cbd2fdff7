/*
 * Keeps a signal of floats in one scratch descriptor, turning sample indices into byte offsets, so
 * that each transfer names its own place and depends on no earlier one. Error numbers from the
 * scratch calls leave as exceptions that name the folder.
 */
#include "analysis/fold_file.h"

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include <unistd.h>

#include "io/scratch_file.h"
#include "io/system_reason.h"

namespace vt::analysis {
namespace {

// Why the file failed; a missing folder is the folder's fault, not a file's.
std::string reasonOf(int err) { return err == ENOENT ? "目录不存在" : systemReason(err); }

}  // namespace

FoldFile::FoldFile() {
    const std::string folder = scratchFolder();
    fd_ = openScratchFile(folder);
    if (fd_ < 0) throw std::runtime_error("无法在 " + folder + " 创建分析用的临时文件：" + reasonOf(errno));
}

FoldFile::~FoldFile() {
    if (fd_ >= 0) ::close(fd_);
}

// The length grows only after the write has succeeded, so a failed write never makes it cover
// samples that did not arrive.
void FoldFile::write(long long first, const float* samples, long long count) {
    const int err = writeScratch(fd_, samples, static_cast<std::size_t>(count) * sizeof(float),
                                 static_cast<std::int64_t>(first) * static_cast<std::int64_t>(sizeof(float)));
    if (err != 0) throw std::runtime_error("无法写入分析用的临时文件（" + scratchFolder() + "）：" + reasonOf(err));
    // The larger value is kept because a write may land below the end: rewriting from sample 0
    // must not shorten the signal.
    length_ = std::max(length_, first + count);
}

void FoldFile::read(long long first, long long count, float* out) const {
    const int err = readScratch(fd_, out, static_cast<std::size_t>(count) * sizeof(float),
                                static_cast<std::int64_t>(first) * static_cast<std::int64_t>(sizeof(float)));
    if (err != 0) throw std::runtime_error("无法读回分析用的临时文件（" + scratchFolder() + "）：" + reasonOf(err));
}

}  // namespace vt::analysis
