#include "analysis/fold_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <unistd.h>

#include "io/scratch_file.h"

namespace vt::analysis {
namespace {

// The errors a temporary file meets in words; the C library's texts are English.
std::string reasonOf(int err) {
    switch (err) {
        case ENOSPC: return "磁盘已满";
        case EDQUOT: return "超出磁盘配额";
        case EACCES:
        case EPERM: return "没有权限";
        case EROFS: return "文件系统只读";
        case ENOENT: return "目录不存在";
        case ENOTDIR: return "路径中有一段不是目录";
        case EIO: return "输入输出错误";
        case EMFILE:
        case ENFILE: return "打开的文件太多";
        default: return std::strerror(err);
    }
}

}  // namespace

FoldFile::FoldFile() {
    const std::string folder = scratchFolder();
    fd_ = openScratchFile(folder);
    if (fd_ < 0) throw std::runtime_error("无法在 " + folder + " 创建分析用的临时文件：" + reasonOf(errno));
}

FoldFile::~FoldFile() {
    if (fd_ >= 0) ::close(fd_);
}

void FoldFile::write(long long first, const float* samples, long long count) {
    const int err = writeScratch(fd_, samples, static_cast<std::size_t>(count) * sizeof(float),
                                 static_cast<std::int64_t>(first) * static_cast<std::int64_t>(sizeof(float)));
    if (err != 0) throw std::runtime_error("无法写入分析用的临时文件（" + scratchFolder() + "）：" + reasonOf(err));
    length_ = std::max(length_, first + count);
}

void FoldFile::read(long long first, long long count, float* out) const {
    const int err = readScratch(fd_, out, static_cast<std::size_t>(count) * sizeof(float),
                                static_cast<std::int64_t>(first) * static_cast<std::int64_t>(sizeof(float)));
    if (err != 0) throw std::runtime_error("无法读回分析用的临时文件（" + scratchFolder() + "）：" + reasonOf(err));
}

}  // namespace vt::analysis
