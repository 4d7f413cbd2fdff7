#include "support/support_fixtures.h"

#include <sys/stat.h>
#include <unistd.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace vtl::test {

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    // A relative or empty TMPDIR falls back to /tmp, which keeps the path valid if the working
    // directory changes.
    std::string pattern = std::string(base != nullptr && base[0] == '/' ? base : "/tmp") + "/vtl-test-XXXXXX";
    // mkdtemp replaces the X's in place, so afterwards the pattern holds the real path.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Tests may leave folders without write permission behind.
    for (auto& e : std::filesystem::recursive_directory_iterator(path_, ec))
        if (!e.is_symlink())
            std::filesystem::permissions(e.path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

std::string readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeWhole(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

int modeOf(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return -1;
    // Drops the file type and keeps the set-id and sticky bits: 0100644 becomes 0644.
    return static_cast<int>(st.st_mode & 07777);
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied at once, because setenv may invalidate the pointer getenv returned. had_ tells a
    // variable set to nothing from one that was not set.
    if (const char* old = std::getenv(name)) old_ = old, had_ = true;
    value != nullptr ? ::setenv(name, value, 1) : ::unsetenv(name);
}

ScopedEnv::~ScopedEnv() { had_ ? ::setenv(name_, old_.c_str(), 1) : ::unsetenv(name_); }

// dir_ is declared before path_, so the folder exists when PATH is pointed at it, and PATH is
// restored before the folder goes.
StandInOpener::StandInOpener(const std::string& name, const std::string& shebang) : path_("PATH", dir_.path().c_str()) {
    // The folder's name holds no quote: mkdtemp's letters and digits below TMPDIR.
    const std::string script = dir_ / name;
    // printf repeats its format for each argument, but with none it would still print one empty
    // field, hence the test of $#.
    writeWhole(script, shebang + "\n{ printf '%s\\0' \"${0##*/}\" \"$#\"; [ $# -eq 0 ] || printf '%s\\0' \"$@\"; } >'" +
                           (dir_ / "record") + "'\n: >'" + (dir_ / "complete") + "'\n");
    ::chmod(script.c_str(), 0755);
}

std::optional<std::vector<std::string>> StandInOpener::waitForRun() const {
    // Started detached, the script may still be on its way when the launch returns.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (::access((dir_ / "complete").c_str(), F_OK) != 0) {
        if (std::chrono::steady_clock::now() > giveUp) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const std::string record = readWhole(dir_ / "record");
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (std::size_t nul; (nul = record.find('\0', start)) != std::string::npos; start = nul + 1)
        fields.push_back(record.substr(start, nul - start));
    // Bytes after the last NUL are kept as a marked field, so a comparison with the expected
    // arguments fails visibly.
    if (start != record.size()) fields.push_back(record.substr(start) + "<no NUL>");
    return fields;
}

bool StandInOpener::ran() const { return ::access((dir_ / "record").c_str(), F_OK) == 0; }

}  // namespace vtl::test
