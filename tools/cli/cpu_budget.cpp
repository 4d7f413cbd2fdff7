#include "cpu_budget.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <thread>

namespace vtcli {
namespace {

std::optional<long long> integer(const std::string& text) {
    long long v = 0;
    const char* first = text.data();
    const char* last = first + text.size();
    const auto [ptr, ec] = std::from_chars(first, last, v);
    if (ec != std::errc() || ptr != last || text.empty()) return std::nullopt;
    return v;
}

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

std::optional<int> cpusFromCpuMax(const std::string& text) {
    std::istringstream in(text);
    std::string quota, period, extra;
    if (!(in >> quota >> period) || (in >> extra) || quota == "max") return std::nullopt;
    const auto q = integer(quota);
    const auto p = integer(period);
    if (!q || !p) return std::nullopt;
    return quotaCpus(*q, *p);
}

std::optional<int> cpusFromCfs(const std::string& quotaText, const std::string& periodText) {
    const auto q = integer(trimmed(quotaText));
    const auto p = integer(trimmed(periodText));
    if (!q || !p) return std::nullopt;
    return quotaCpus(*q, *p);
}

int availableCpus() {
    int cpus = 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) cpus = CPU_COUNT(&set);
    if (cpus <= 0) cpus = static_cast<int>(std::thread::hardware_concurrency());
    // The quota of the cgroup this process runs in, as a container sees it mounted at the root.
    std::optional<int> quota = cpusFromCpuMax(firstLine("/sys/fs/cgroup/cpu.max"));
    if (!quota)
        quota = cpusFromCfs(firstLine("/sys/fs/cgroup/cpu/cpu.cfs_quota_us"),
                            firstLine("/sys/fs/cgroup/cpu/cpu.cfs_period_us"));
    if (quota) cpus = cpus > 0 ? std::min(cpus, *quota) : *quota;
    return std::max(cpus, 1);
}

}  // namespace vtcli
