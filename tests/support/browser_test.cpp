// Opening a link: a stand-in opener, alone on PATH, shows what argument list arrives and
// that no shell took the link apart on the way.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <filesystem>

#include "support/browser.h"
#include "support/support_fixtures.h"

namespace {

using vtl::test::ScopedEnv;
using vtl::test::StandInOpener;
using vtl::test::TempDir;

std::vector<std::string> expectedRun(const std::string& name, const std::string& link) { return {name, "1", link}; }

TEST(OpenInBrowser, HandsTheLinkOverAsItsOnlyArgumentByteForByte) {
    // Each `sh -c` quoting a link might be pasted into: a shell that ran any of these would
    // create the file "pwned" with built-ins alone.
    const std::vector<std::string> hostile = {
        "$(: >pwned)",  "${IFS}$(:${IFS}>pwned)", "`: >pwned`",  "\"; : >pwned; \"", "'; : >pwned; '",
        "x\n: >pwned",  "a b|: >pwned",           "&: >pwned &", "x\\\"$(: >pwned)", "<pwned >pwned",
        "x;: >pwned #",
    };
    std::vector<std::string> links = {"https://www.veltrane.com/align/download",
                                      "https://download.veltrane.cn/a%20b?x=1#y", "https://www.veltrane.com/中文"};
    for (const std::string& h : hostile) links.push_back("https://www.veltrane.com/" + h);
    for (const std::string& link : links) {
        StandInOpener opener;
        // Relative paths in a link land in the current folder: make that the opener's.
        const std::string before = std::filesystem::current_path();
        std::filesystem::current_path(opener.dir().path());
        const bool started = vtl::openInBrowser(link);
        const auto run = opener.waitForRun();
        std::filesystem::current_path(before);
        ASSERT_TRUE(started) << link;
        ASSERT_TRUE(run.has_value()) << link;
        EXPECT_EQ(*run, expectedRun("xdg-open", link));
        EXPECT_FALSE(std::filesystem::exists(opener.dir() / "pwned")) << link;
    }
}

TEST(OpenInBrowser, LeavesNoChildOfTheCallerBehind) {
    StandInOpener opener;
    ASSERT_TRUE(vtl::openInBrowser("https://www.veltrane.com/align/download"));
    ASSERT_TRUE(opener.waitForRun().has_value());
    // Neither the short-lived go-between nor the opener is a child of ours, running or zombie.
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST(OpenInBrowser, RefusesLinksThatCouldBeReadAsOptionsOrAreCut) {
    using namespace std::string_literals;
    for (const std::string& link : {""s, "-"s, "--help"s, "-https://www.veltrane.com/"s, "https://a\0--help"s}) {
        StandInOpener opener;
        EXPECT_FALSE(vtl::openInBrowser(link)) << testing::PrintToString(link);
        EXPECT_FALSE(opener.ran()) << testing::PrintToString(link);
    }
}

TEST(OpenInBrowser, FallsBackToTheBrowserAlternativeThenGivesUp) {
    {
        StandInOpener browser("x-www-browser");
        ASSERT_TRUE(vtl::openInBrowser("https://veltrane.com/x"));
        const auto run = browser.waitForRun();
        ASSERT_TRUE(run.has_value());
        EXPECT_EQ(*run, expectedRun("x-www-browser", "https://veltrane.com/x"));
    }
    {
        // An opener that cannot be run: the failed exec is reported back, not taken for a start.
        StandInOpener broken("xdg-open", "#!/nonexistent/interpreter");
        EXPECT_FALSE(vtl::openInBrowser("https://veltrane.com/x"));
        EXPECT_FALSE(broken.ran());
    }
    TempDir notExecutable;
    vtl::test::writeWhole(notExecutable / "xdg-open", "#!/bin/sh\n: >'" + (notExecutable / "ran") + "'\n");
    StandInOpener inCurrentFolder;
    const std::string before = std::filesystem::current_path();
    std::filesystem::current_path(inCurrentFolder.dir().path());
    // Empty and relative entries name the current folder, which must not supply a program.
    for (const char* path : {"", notExecutable.path().c_str(), ".", ":", "relative/..:"}) {
        ScopedEnv env("PATH", path);
        EXPECT_FALSE(vtl::openInBrowser("https://veltrane.com/x")) << path;
    }
    std::filesystem::current_path(before);
    EXPECT_FALSE(std::filesystem::exists(notExecutable / "ran"));
    EXPECT_FALSE(inCurrentFolder.ran());
}

}  // namespace
