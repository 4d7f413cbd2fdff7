#include "support/browser.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <string>

extern char** environ;

namespace vtl {

namespace {

// The freedesktop opener first; Debian's browser alternative where xdg-utils is missing.
constexpr std::array<const char*, 2> kOpeners = {"xdg-open", "x-www-browser"};
// What the C library searches when PATH is unset.
constexpr std::string_view kDefaultPath = "/usr/local/bin:/usr/bin:/bin";

// The first executable file `name` in an absolute PATH entry; empty and relative entries
// (the host's current folder) are skipped.
std::string findOnPath(const char* name) {
    const char* env = std::getenv("PATH");
    std::string_view rest = env != nullptr ? std::string_view(env) : kDefaultPath;
    for (;;) {
        const std::size_t colon = rest.find(':');
        const std::string_view dir = rest.substr(0, colon);
        if (!dir.empty() && dir.front() == '/') {
            std::string candidate(dir);
            candidate += '/';
            candidate += name;
            struct stat st {};
            if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        if (colon == std::string_view::npos) return {};
        rest.remove_prefix(colon + 1);
    }
}

bool makeCloseOnExecPipe(int fds[2]) {
#ifdef __linux__
    return ::pipe2(fds, O_CLOEXEC) == 0;
#else
    // No pipe2 on macOS; a fork elsewhere in this instant would hold the ends until its exec.
    if (::pipe(fds) != 0) return false;
    for (int i = 0; i < 2; ++i) ::fcntl(fds[i], F_SETFD, FD_CLOEXEC);
    return true;
#endif
}

void reportErrno(int fd) {
    const int e = errno;
    [[maybe_unused]] const ssize_t n = ::write(fd, &e, sizeof e);
}

// Runs between fork and exec of a possibly multi-threaded process: async-signal-safe calls
// only, no allocation.
[[noreturn]] void execOpener(const char* file, char* const argv[], int errorFd) {
    // What the host blocks or ignores (SIGPIPE, say) would otherwise stay so in the browser.
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    // The browser reads nothing of the host's terminal.
    const int devNull = ::open("/dev/null", O_RDONLY);
    if (devNull > 0) {
        ::dup2(devNull, 0);
        ::close(devNull);
    }
#if defined(__linux__) && defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // Nor inherits the host's sockets and devices; the error pipe closes itself on exec.
    if (errorFd > 3) ::close_range(3, static_cast<unsigned>(errorFd) - 1, 0);
    if (errorFd >= 3) ::close_range(static_cast<unsigned>(errorFd) + 1, ~0U, 0);
#endif
    ::execve(file, argv, environ);
    reportErrno(errorFd);
    ::_exit(127);
}

// Starts the opener as a grandchild: the child only forks it and exits at once, so the
// wait below is short and the grandchild, adopted by the system, leaves no zombie here.
// No thread is left behind to outlive the plug-in's code. True once the opener's exec
// succeeded, learnt from the close-on-exec pipe reaching end of file.
bool spawnDetached(const std::string& file, const char* name, std::string& link) {
    int fds[2];
    if (!makeCloseOnExecPipe(fds)) return false;
    char* argv[] = {const_cast<char*>(name), link.data(), nullptr};

    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        ::setsid();  // out of the host's session: its terminal's signals do not reach the browser
        const pid_t grandchild = ::fork();
        if (grandchild == 0) execOpener(file.c_str(), argv, fds[1]);
        if (grandchild < 0) reportErrno(fds[1]);
        ::_exit(0);
    }
    ::close(fds[1]);
    if (child < 0) {
        ::close(fds[0]);
        return false;
    }
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    int childErrno = 0;
    ssize_t n;
    do {
        n = ::read(fds[0], &childErrno, sizeof childErrno);
    } while (n < 0 && errno == EINTR);
    ::close(fds[0]);
    return n == 0;
}

}  // namespace

bool openInBrowser(std::string_view link) {
    if (link.empty() || link.front() == '-' || link.find('\0') != std::string_view::npos) return false;
    std::string arg(link);
    for (const char* name : kOpeners) {
        const std::string file = findOnPath(name);
        if (!file.empty() && spawnDetached(file, name, arg)) return true;
    }
    return false;
}

}  // namespace vtl
