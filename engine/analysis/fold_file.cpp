#include "analysis/fold_file.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <unistd.h>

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

std::string temporaryFolder() {
    const char* dir = std::getenv("TMPDIR");
    return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

}  // namespace

FoldFile::FoldFile() {
    const std::string folder = temporaryFolder();
    std::string path = folder + "/veltrane-fold-XXXXXX";
    fd_ = ::mkstemp(path.data());
    if (fd_ < 0) throw std::runtime_error("无法在 " + folder + " 创建分析用的临时文件：" + reasonOf(errno));
    ::unlink(path.c_str());
}

FoldFile::~FoldFile() {
    if (fd_ >= 0) ::close(fd_);
}

void FoldFile::write(long long first, const float* samples, long long count) {
    const char* at = reinterpret_cast<const char*>(samples);
    auto left = static_cast<std::size_t>(count) * sizeof(float);
    auto offset = static_cast<off_t>(first) * static_cast<off_t>(sizeof(float));
    while (left > 0) {
        const ssize_t done = ::pwrite(fd_, at, left, offset);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0)
            throw std::runtime_error("无法写入分析用的临时文件（" + temporaryFolder() + "）：" +
                                     reasonOf(done < 0 ? errno : ENOSPC));
        at += done;
        left -= static_cast<std::size_t>(done);
        offset += done;
    }
    length_ = std::max(length_, first + count);
}

void FoldFile::read(long long first, long long count, float* out) const {
    char* at = reinterpret_cast<char*>(out);
    auto left = static_cast<std::size_t>(count) * sizeof(float);
    auto offset = static_cast<off_t>(first) * static_cast<off_t>(sizeof(float));
    while (left > 0) {
        const ssize_t done = ::pread(fd_, at, left, offset);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0)
            throw std::runtime_error("无法读回分析用的临时文件（" + temporaryFolder() + "）：" +
                                     reasonOf(done < 0 ? errno : EIO));
        at += done;
        left -= static_cast<std::size_t>(done);
        offset += done;
    }
}

}  // namespace vt::analysis
