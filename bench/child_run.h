// The tool run as a user runs it, in a child process of its own: its wall time, its peak
// resident memory and its exit status, for the benchmarks of the command line.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace vt::bench {

struct ChildRun {
    double seconds = 0.0;
    double peakMb = 0.0;
    int status = -1;
};

// Runs `tool args` through the shell, standard output discarded and standard error to
// `errors`.
inline ChildRun runTool(const std::string& tool, const std::string& args, const std::string& errors = "/dev/null") {
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const std::string cmd = tool + " " + args + " 2>" + errors + " >/dev/null";
        ::execl("/bin/sh", "sh", "-c", ("exec " + cmd).c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int raw = 0;
    rusage usage{};
    ::wait4(pid, &raw, 0, &usage);
    ChildRun r;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.peakMb = static_cast<double>(usage.ru_maxrss) / 1024.0;
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return r;
}

// This process's own peak resident memory: a child's starts from its parent's.
inline double ownPeakMb() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

}  // namespace vt::bench
