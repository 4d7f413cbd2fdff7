/*
 * Checks the private-file helpers by what they leave on a real file system. The tests that touch
 * the disk each work in a TempDir of their own and look at mode bits, raw content or directory
 * listings besides the returned bool. Data reaches its final name through a rename, so the
 * listings show whether a temporary name was left behind. Folders in the way, symbolic links and
 * FIFOs are made with plain system calls first, so the helpers meet the real obstacle.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "support/files.h"
#include "support/support_fixtures.h"

namespace {

using vtl::test::modeOf;
using vtl::test::readWhole;
using vtl::test::ScopedEnv;
using vtl::test::TempDir;
using vtl::test::writeWhole;

// Sorted because a directory iterator gives no fixed order, and the callers compare against
// literal lists.
std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(PluginDataRoot, FollowsXdgDataHomeThenHome) {
    ScopedEnv home("HOME", "/home/someone");
    {
        ScopedEnv xdg("XDG_DATA_HOME", "/data/xdg");
        EXPECT_EQ(vtl::pluginDataRoot(), "/data/xdg/Veltrane/Plugins");
    }
    {
        // A relative value is treated as if the variable were not set, so the HOME path is used
        // instead.
        ScopedEnv xdg("XDG_DATA_HOME", "relative/ignored");
        EXPECT_EQ(vtl::pluginDataRoot(), "/home/someone/.local/share/Veltrane/Plugins");
    }
    ScopedEnv xdg("XDG_DATA_HOME", nullptr);
    EXPECT_EQ(vtl::pluginDataRoot(), "/home/someone/.local/share/Veltrane/Plugins");
}

TEST(EnsurePrivateDir, CreatesParentsAndTightensAnExistingFolder) {
    TempDir tmp;
    const std::string deep = tmp / "a/b/c";
    ASSERT_TRUE(vtl::ensurePrivateDir(deep));
    // The parents made on the way are owner-only too, not just the last folder.
    EXPECT_EQ(modeOf(tmp / "a"), 0700);
    EXPECT_EQ(modeOf(deep), 0700);
    ::chmod(deep.c_str(), 0755);
    EXPECT_TRUE(vtl::ensurePrivateDir(deep));
    EXPECT_EQ(modeOf(deep), 0700);

    writeWhole(tmp / "file", "x");
    // A regular file is refused both as the folder itself and as a parent of it.
    EXPECT_FALSE(vtl::ensurePrivateDir(tmp / "file"));
    EXPECT_FALSE(vtl::ensurePrivateDir(tmp / "file/sub"));
    EXPECT_FALSE(vtl::ensurePrivateDir(""));
}

TEST(WritePrivateFile, ReplacesWithAnOwnerOnlyFileAndLeavesNothingElse) {
    TempDir tmp;
    const mode_t oldMask = ::umask(0);  // a permissive umask must not widen the file
    const std::string path = tmp / "f.json";
    ASSERT_TRUE(vtl::writePrivateFile(path, "first"));
    EXPECT_EQ(modeOf(path), 0600);
    ::chmod(path.c_str(), 0644);
    // The count of 7 keeps the NUL inside the string; built from the bare literal it would end
    // after "se". With the mode loosened to 0644 just before, this write also shows that the old
    // file's mode is not carried over.
    ASSERT_TRUE(vtl::writePrivateFile(path, std::string("se\0cond", 7)));
    ::umask(oldMask);
    EXPECT_EQ(readWhole(path), std::string("se\0cond", 7));
    EXPECT_EQ(modeOf(path), 0600);
    EXPECT_EQ(namesIn(tmp.path()), std::vector<std::string>{"f.json"});
}

TEST(WritePrivateFile, FailureLeavesOldFileAndNoTemporary) {
    TempDir tmp;
    // The final name is a folder: the rename fails after the data was written.
    ASSERT_EQ(::mkdir((tmp / "taken").c_str(), 0700), 0);
    EXPECT_FALSE(vtl::writePrivateFile(tmp / "taken", "data"));
    // A missing parent is not created: the listing below would show "missing" if it were.
    EXPECT_FALSE(vtl::writePrivateFile(tmp / "missing/f", "data"));
    EXPECT_EQ(namesIn(tmp.path()), std::vector<std::string>{"taken"});
}

TEST(WritePrivateFile, ReplacesAPlantedLinkInsteadOfWritingThroughIt) {
    TempDir tmp;
    const std::string victim = tmp / "victim";
    writeWhole(victim, "precious");
    ::chmod(victim.c_str(), 0644);
    const std::string path = tmp / "cache.json";
    ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
    ASSERT_TRUE(vtl::writePrivateFile(path, "new"));
    EXPECT_EQ(readWhole(victim), "precious");
    EXPECT_EQ(modeOf(victim), 0644);
    // lstat looks at the name itself. stat would follow a link still standing there and report the
    // victim as a regular file.
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(readWhole(path), "new");
}

TEST(WritePrivateFile, ConcurrentReaderSeesOnlyWholeVersions) {
    TempDir tmp;
    const std::string path = tmp / "shared.json";
    // Letter and length both differ, so a mixture or a cut-off copy equals neither. Writing b over
    // a in place, for example, could leave 150000 b's followed by 50000 a's.
    const std::string a(200000, 'a');
    const std::string b(150000, 'b');
    ASSERT_TRUE(vtl::writePrivateFile(path, a));
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        std::string got;
        while (!done.load()) {
            if (vtl::readFile(path, got) && got != a && got != b) ++torn;
            ++reads;
        }
    });
    // A second writer, as another process would be, racing on the same name.
    std::thread writer2([&] {
        // At the same step the two writers carry opposite contents: for i = 0 this one writes b
        // and the loop below writes a.
        for (int i = 0; i < 40; ++i) vtl::writePrivateFile(path, i % 2 ? a : b);
    });
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(vtl::writePrivateFile(path, i % 2 ? b : a));
    writer2.join();
    // Set after both writers are finished, so the reader keeps polling for as long as the file is
    // being replaced.
    done.store(true);
    reader.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(namesIn(tmp.path()), std::vector<std::string>{"shared.json"});
}

TEST(CreatePrivateFileIfAbsent, CreatesOnceAndNeverReplaces) {
    TempDir tmp;
    const std::string path = tmp / "lock";
    EXPECT_TRUE(vtl::createPrivateFileIfAbsent(path, "mine"));
    EXPECT_EQ(modeOf(path), 0600);
    EXPECT_FALSE(vtl::createPrivateFileIfAbsent(path, "theirs"));
    EXPECT_EQ(readWhole(path), "mine");
    // A dangling link counts as present: nothing is created where it points.
    const std::string link = tmp / "planted";
    ASSERT_EQ(::symlink((tmp / "target").c_str(), link.c_str()), 0);
    EXPECT_FALSE(vtl::createPrivateFileIfAbsent(link, "x"));
    EXPECT_FALSE(std::filesystem::exists(tmp / "target"));
    EXPECT_EQ(namesIn(tmp.path()), (std::vector<std::string>{"lock", "planted"}));
}

TEST(ReadFile, StopsAfterTheLimitAndRefusesNonFiles) {
    TempDir tmp;
    const std::string big = tmp / "big";
    writeWhole(big, std::string(3 << 20, 'x'));
    std::string out = "old";
    ASSERT_TRUE(vtl::readFile(big, out));
    // An oversized file is not an error. The result is longer than the limit, which tells the
    // caller that the file was too big, yet it stays within 4096 bytes of the limit although the
    // file holds 3145728.
    EXPECT_GT(out.size(), vtl::kReadFileLimitBytes);
    EXPECT_LE(out.size(), vtl::kReadFileLimitBytes + 4096);

    writeWhole(tmp / "empty", "");
    // An empty file is a success and clears the old content, whereas the failures below must leave
    // the output string untouched.
    EXPECT_TRUE(vtl::readFile(tmp / "empty", out));
    EXPECT_EQ(out, "");

    out = "kept";
    EXPECT_FALSE(vtl::readFile(tmp / "missing", out));
    EXPECT_FALSE(vtl::readFile(tmp.path(), out));
    // A FIFO with no writer would block an ordinary open forever.
    ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
    EXPECT_FALSE(vtl::readFile(tmp / "fifo", out));
    EXPECT_EQ(out, "kept");
}

TEST(RemoveFile, ReportsWhetherAFileWentAway) {
    TempDir tmp;
    writeWhole(tmp / "f", "x");
    EXPECT_TRUE(vtl::removeFile(tmp / "f"));
    // The name is already gone by now, and that is reported as false.
    EXPECT_FALSE(vtl::removeFile(tmp / "f"));
}

}  // namespace
