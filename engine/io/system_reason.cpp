/*
 * Maps an errno value passed in by the caller to a message, without reading errno itself.
 */
#include "io/system_reason.h"

#include <cerrno>
#include <cstring>

namespace vt {

std::string systemReason(int err) {
    switch (err) {
        case ENOSPC: return "磁盘已满";
        case EDQUOT: return "超出磁盘配额";
        case EACCES:
        case EPERM: return "没有权限";
        case EROFS: return "文件系统只读";
        case EEXIST:
        // rename() onto a folder that is not empty may report either code, hence one text.
        case ENOTEMPTY: return "目标已存在";
        case ENAMETOOLONG: return "名字过长";
        case ENOENT: return "文件或目录不存在";
        case ENOTDIR: return "路径中有一段不是目录";
        case EISDIR: return "这是一个目录";
        case EFBIG: return "文件过大";
        case EIO: return "输入输出错误";
        case EMFILE:
        case ENFILE: return "打开的文件太多";
        case EBUSY: return "设备或资源忙";
        case EXDEV: return "不能跨文件系统移动";
        // Copied into the returned string, so a later strerror() call cannot alter it.
        default: return std::strerror(err);
    }
}

}  // namespace vt
