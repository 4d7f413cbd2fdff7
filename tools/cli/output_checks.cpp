/*
 * Decides whether output paths can be used, leaving a message in `error` when not. The checks only
 * look at the file system; makeOutputFolder() alone changes it. A single output is compared with
 * the inputs before its folder is tested, and planned outputs are compared with one another, both
 * through samePath().
 */
#include "output_checks.h"

#include "io/system_reason.h"

#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

namespace vtcli {
namespace fs = std::filesystem;

namespace {

bool writableFolder(const fs::path& folder, const std::string& shown, std::string& error) {
    // Creating an entry in a folder takes search permission as well as write permission.
    if (::access(folder.c_str(), W_OK | X_OK) == 0) return true;
    error = "无法写入 " + shown + "：" + vt::systemReason(errno);
    return false;
}

}  // namespace

bool samePath(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    // Two existing paths are compared as files, so a symbolic or hard link matches its target;
    // otherwise only the resolved spellings can be compared.
    if (fs::exists(a, ec) && fs::exists(b, ec)) return fs::equivalent(a, b, ec);
    return fs::weakly_canonical(a, ec) == fs::weakly_canonical(b, ec);
}

bool checkOutputFile(const std::string& output, const InputSet& input, std::string& error, const std::string& option) {
    if (output.empty()) return true;
    for (const auto& file : input.files) {
        if (samePath(output, file.path)) {
            error = "输出文件 " + output + " 就是输入文件，拒绝覆盖输入；请换一个输出路径";
            return false;
        }
    }
    struct stat st {};
    if (::stat(output.c_str(), &st) == 0) {
        // Accepted before the folder test, because writing to an existing device or pipe adds no
        // entry to its folder.
        if (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode)) return true;
        if (S_ISDIR(st.st_mode)) {
            error = "输出路径 " + output + " 是目录；" + option + " 须为文件";
            return false;
        }
    }
    const fs::path path(output);
    // A bare name such as "out.json" has an empty parent path, which means the current folder.
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
        error = "无法写入 " + output + "：目录 " + folder.string() + " 不存在";
        return false;
    }
    return writableFolder(folder, output, error);
}

bool checkDistinctOutputs(const std::vector<PlannedOutput>& outputs, std::string& error) {
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        if (outputs[i].path.empty()) continue;
        // Starting after i compares each pair once and no output with itself.
        for (std::size_t j = i + 1; j < outputs.size(); ++j) {
            if (outputs[j].path.empty() || !samePath(outputs[i].path, outputs[j].path)) continue;
            error = "输出文件冲突：" + outputs[i].what + "与" + outputs[j].what + "都要写入 " +
                    outputs[i].path.string() + "，其一会覆盖另一个；请给目标文件改名，或换一个输出路径";
            return false;
        }
    }
    return true;
}

bool checkOutputFolder(const std::string& folder, std::string& error) {
    // The folder itself, or the nearest existing folder it would be created in.
    fs::path at = fs::absolute(fs::path(folder));
    std::error_code ec;
    while (!fs::exists(at, ec) && at.has_parent_path() && at.parent_path() != at) at = at.parent_path();
    // The climb also stops at a regular file in the path, under which no folder can be made.
    if (!fs::is_directory(at, ec)) {
        error = "无法创建输出目录 " + folder + "：" + at.string() + " 不是目录";
        return false;
    }
    return writableFolder(at, folder, error);
}

bool makeOutputFolder(const std::string& folder, std::string& error) {
    std::error_code ec;
    // Returns false for a folder that already exists, so success is judged by `ec` instead.
    fs::create_directories(folder, ec);
    if (!ec) return true;
    error = "无法创建输出目录 " + folder + "：" + ec.message();
    return false;
}

}  // namespace vtcli
