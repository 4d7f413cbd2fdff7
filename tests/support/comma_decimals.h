// A numeric locale whose decimal separator is a comma, as many hosts run with, for
// tests that numbers in texts and files do not follow the process's locale. It is the
// system's de_DE.UTF-8 when installed, else one compiled with localedef into a
// temporary folder for the life of the process. LC_NUMERIC goes back to "C" at the end.
#pragma once

#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace vt::testing {

class CommaDecimals {
public:
    CommaDecimals() {
        active_ = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
        if (active_ || compiled().path.empty()) return;
        ::setenv("LOCPATH", compiled().path.c_str(), 1);
        active_ = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
    }
    ~CommaDecimals() { std::setlocale(LC_NUMERIC, "C"); }
    CommaDecimals(const CommaDecimals&) = delete;
    CommaDecimals& operator=(const CommaDecimals&) = delete;

    bool active() const { return active_; }

private:
    struct Compiled {
        std::string path;
        Compiled() {
            namespace fs = std::filesystem;
            std::error_code ec;
            const fs::path dir = fs::temp_directory_path(ec) / ("vt-locale-" + std::to_string(::getpid()));
            if (ec || !fs::create_directories(dir, ec)) return;
            // localedef may exit non-zero over warnings while still writing the locale.
            const std::string command =
                "localedef -i de_DE -f UTF-8 '" + (dir / "de_DE.UTF-8").string() + "' >/dev/null 2>&1";
            [[maybe_unused]] const int status = std::system(command.c_str());
            path = dir.string();
        }
        ~Compiled() {
            std::error_code ec;
            if (!path.empty()) std::filesystem::remove_all(path, ec);
        }
    };
    static const Compiled& compiled() {
        static const Compiled c;
        return c;
    }

    bool active_ = false;
};

}  // namespace vt::testing
