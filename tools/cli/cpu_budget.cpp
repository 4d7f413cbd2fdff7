/*
 * Works out how many threads are worth starting, as the affinity mask's CPU count cut down to the
 * cgroup's CPU quota. availableCpus reads the mask, then asks cgroupV2Cpus for a limit, and turns
 * to the v1 files only when that finds none. The parsers take text, not paths; a file that cannot
 * be read arrives as an empty string, which they treat as no limit.
 */
#include "cpu_budget.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace vtcli {
namespace {

// The whole text must be one number: "", "12a", " 5" and values too large for long long give
// nothing, while "-1" is accepted.
std::optional<long long> integer(const std::string& text) {
    long long v = 0;
    const char* first = text.data();
    const char* last = first + text.size();
    const auto [ptr, ec] = std::from_chars(first, last, v);
    if (ec != std::errc() || ptr != last || text.empty()) return std::nullopt;
    return v;
}

// Rounds up: 150000 over 100000 gives (150000 + 99999) / 100000 = 2. A quota of zero or less means
// no limit, which covers v1's -1. Clamping comes before the cast so that a huge quota still fits
// an int.
std::optional<int> quotaCpus(long long quota, long long period) {
    if (quota <= 0 || period <= 0) return std::nullopt;
    const long long cpus = (quota + period - 1) / period;
    return static_cast<int>(std::clamp<long long>(cpus, 1, 1 << 20));
}

std::string firstLine(const char* path) {
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) return {};
    return line;
}

std::string trimmed(const std::string& s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

}  // namespace

// Exactly two words are accepted, so a third one makes the text unreadable. "200000 100000" gives
// 2.
std::optional<int> cpusFromCpuMax(const std::string& text) {
    std::istringstream in(text);
    std::string quota, period, extra;
    if (!(in >> quota >> period) || (in >> extra) || quota == "max") return std::nullopt;
    const auto q = integer(quota);
    const auto p = integer(period);
    if (!q || !p) return std::nullopt;
    return quotaCpus(*q, *p);
}

// The texts are trimmed first because integer accepts no surrounding whitespace.
std::optional<int> cpusFromCfs(const std::string& quotaText, const std::string& periodText) {
    const auto q = integer(trimmed(quotaText));
    const auto p = integer(trimmed(periodText));
    if (!q || !p) return std::nullopt;
    return quotaCpus(*q, *p);
}

std::optional<std::string> cgroupV2Path(const std::string& procSelfCgroup) {
    std::istringstream in(procSelfCgroup);
    // The v2 line may follow v1 lines, so all are searched. "0::/a/b" yields "/a/b".
    for (std::string line; std::getline(in, line);)
        if (line.rfind("0::", 0) == 0) return trimmed(line.substr(3));
    return std::nullopt;
}

namespace {

std::string wholeFile(const char* path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The tightest cpu.max from this process's cgroup up to the root of the hierarchy: a
// quota on a parent (a container's, a systemd slice's) limits every cgroup below it.
std::optional<int> cgroupV2Cpus() {
    const std::filesystem::path root = "/sys/fs/cgroup";
    std::optional<int> cpus;
    // A level without a limit leaves the minimum alone: with none at the root, 4 at /a and 2 at
    // /a/b, the result is 2.
    const auto consider = [&](const std::filesystem::path& folder) {
        if (const auto q = cpusFromCpuMax(firstLine((folder / "cpu.max").c_str())); q && (!cpus || *q < *cpus))
            cpus = q;
    };
    consider(root);
    const auto path = cgroupV2Path(wholeFile("/proc/self/cgroup"));
    if (!path) return cpus;
    std::filesystem::path folder = root;
    // relative_path drops the leading slash; appending an absolute path to folder would replace
    // the root instead of extending it.
    for (const auto& part : std::filesystem::path(*path).relative_path()) {
        if (part == "..") return cpus;  // never outside the hierarchy
        folder /= part;
        consider(folder);
    }
    return cpus;
}

}  // namespace

int availableCpus() {
    int cpus = 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) cpus = CPU_COUNT(&set);
    // Used when the affinity call fails. hardware_concurrency may itself return 0, hence the quota
    // standing alone below and the final minimum of 1.
    if (cpus <= 0) cpus = static_cast<int>(std::thread::hardware_concurrency());
    std::optional<int> quota = cgroupV2Cpus();
    if (!quota)
        quota = cpusFromCfs(firstLine("/sys/fs/cgroup/cpu/cpu.cfs_quota_us"),
                            firstLine("/sys/fs/cgroup/cpu/cpu.cfs_period_us"));
    if (quota) cpus = cpus > 0 ? std::min(cpus, *quota) : *quota;
    return std::max(cpus, 1);
}

}  // namespace vtcli
