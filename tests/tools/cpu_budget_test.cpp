// The default thread count: the CPUs this process may run on, not the machine's.
#include "cpu_budget.h"

#include <gtest/gtest.h>
#include <sched.h>

#include "cli_fixture.h"

namespace vtcli {
namespace {

TEST(CpuBudget, CgroupQuotasRoundUpToWholeCpus) {
    struct Row {
        const char* text;
        std::optional<int> cpus;
    };
    for (const Row& row : {
             Row{"max 100000\n", std::nullopt},       // no limit
             Row{"200000 100000\n", 2},               // two whole CPUs
             Row{"150000 100000", 2},                 // one and a half: rounded up
             Row{"50000 100000\n", 1},                // half a CPU is still one thread
             Row{"1 100000\n", 1},                    // the smallest quota
             Row{"400000 50000\n", 8},                // another period
             Row{"", std::nullopt},                   // no file
             Row{"100000\n", std::nullopt},           // a period missing
             Row{"abc 100000\n", std::nullopt},       // not a number
             Row{"-1 100000\n", std::nullopt},        // no quota
             Row{"200000 0\n", std::nullopt},         // no period
             Row{"200000 100000 7\n", std::nullopt},  // more than the two fields
         }) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(cpusFromCpuMax(row.text), row.cpus);
    }
    EXPECT_EQ(cpusFromCfs("-1\n", "100000\n"), std::nullopt);
    EXPECT_EQ(cpusFromCfs("250000\n", "100000\n"), 3);
    EXPECT_EQ(cpusFromCfs("", ""), std::nullopt);
}

TEST(CpuBudget, TheCgroupV2PathIsItsZeroLine) {
    EXPECT_EQ(cgroupV2Path("0::/user.slice/session-3.scope\n"), "/user.slice/session-3.scope");
    EXPECT_EQ(cgroupV2Path("12:cpu,cpuacct:/docker/abc\n0::/\n"), "/");
    EXPECT_EQ(cgroupV2Path("12:cpu,cpuacct:/docker/abc\n"), std::nullopt);
    EXPECT_EQ(cgroupV2Path(""), std::nullopt);
}

TEST(CpuBudget, NeverMoreThanTheAffinityMaskAllows) {
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
    const int cpus = availableCpus();
    EXPECT_GE(cpus, 1);
    EXPECT_LE(cpus, CPU_COUNT(&set));
}

class CpuBudgetCli : public vt::clitest::Cli {};

// Pinned to one CPU, as on a shared machine, the batch runs one thread unless told otherwise.
TEST_F(CpuBudgetCli, ABatchPinnedToOneCpuRunsOneThread) {
    writePair();
    std::ofstream(path("m.csv")) << "t," << path("boom.wav") << "," << path("lav.wav") << "\n";
    const std::string batch = "batch --manifest " + path("m.csv") + " --max-delay-ms 10 -o ";
    vt::clitest::CliRun r = run(batch + path("out1"), "taskset -c 0 ");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("，1 个线程"), std::string::npos) << r.err;
    r = run(batch + path("out2") + " --jobs 3", "taskset -c 0 ");
    EXPECT_NE(r.err.find("，3 个线程"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace vtcli
