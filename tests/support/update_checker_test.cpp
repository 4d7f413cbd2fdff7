/*
 * Drives the update checker through its public calls against scripted replies and a settable
 * clock, then compares the returned results, the status snapshots and the JSON cache file on disk.
 * Most tests build a FakeWorld, script replies by URL, construct a checker from the world's config
 * and run a blocking check, or an asynchronous one followed by waitIdle. The world has to be
 * declared before its checkers, because the config's callbacks point back into it. Two tests use
 * the real transfer against a stalling loopback server, one in this process and one in a spawned
 * process, and put a limit on the elapsed time.
 */
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <optional>
#include <thread>

#include "support/endpoints.h"
#include "support/files.h"
#include "support/json.h"
#include "support/loopback_server.h"
#include "support/support_fixtures.h"
#include "support/update_checker.h"
#include "support/update_settings.h"
#include "support/version.h"

// POSIX leaves this declaration to the program. posix_spawn needs it to hand the test's own
// environment on to the probe.
extern char** environ;

namespace {

using vtl::HttpResponse;
using vtl::UpdateChecker;
using vtl::UpdateConfig;
using vtl::test::TempDir;
using Clock = std::chrono::steady_clock;

// The world's config leaves manifestUrls at its default, so these two must match the checker's
// built-in addresses and their order, or the scripted replies are never found.
constexpr const char* kPrimary = "https://download.veltrane.com/manifests/plugins/align.json";
constexpr const char* kFallback = "https://download.veltrane.cn/manifests/plugins/align.json";
// The fake clock counts in seconds from a fixed value, which lets the cache text be compared byte
// for byte.
constexpr long long kStart = 1'800'000'000;
constexpr long long kHour = 3600;
constexpr long long kDay = 86400;

// The fields are the status, the body and the transport error. The error stays empty when a server
// answered, whatever its status.
HttpResponse ok(const std::string& body) { return HttpResponse{200, body, ""}; }

// `extra` is raw JSON members without a leading comma: "0.3.0" with "schema_version":2 gives
// {"version":"0.3.0","schema_version":2}. Nothing is escaped here, so a caller can also build
// deliberately odd manifests.
std::string manifest(const std::string& version, const std::string& extra = "") {
    return "{\"version\":\"" + version + "\"" + (extra.empty() ? "" : "," + extra) + "}";
}

// A scripted network and clock shared by every checker a test makes.
struct FakeWorld {
    // Checkers made from one world share this folder and so the same update.json, which is how a
    // second instance is imitated.
    TempDir dir;
    // Atomic because the test moves the time while a checker may be reading it on another thread.
    std::atomic<long long> now{kStart};
    // Guards replies, fetched and headers, which the fetch callback uses on whichever thread runs
    // the check. Tests read the two lists directly only after checkNow has returned or waitIdle
    // has succeeded.
    std::mutex mutex;
    std::map<std::string, HttpResponse> replies;  // by URL; missing: a transport failure
    std::vector<std::string> fetched;
    // Runs parallel to fetched: headers[i] was sent with fetched[i].
    std::vector<std::map<std::string, std::string>> headers;

    // Replaces an earlier reply for the same URL, so a test can change the server's answer between
    // two checks.
    void reply(const std::string& url, HttpResponse r) {
        const std::lock_guard<std::mutex> lock(mutex);
        replies[url] = std::move(r);
    }
    int fetchCount() {
        const std::lock_guard<std::mutex> lock(mutex);
        return static_cast<int>(fetched.size());
    }

    // Both callbacks capture `this`, so the world must stay in place and outlive the checkers
    // built from the result. The default version is lower than the 0.3.0 most manifests offer,
    // which makes an update available.
    UpdateConfig config(const std::string& version = "0.2.1") {
        UpdateConfig c;
        c.currentVersion = version;
        c.cacheDir = dir.path();
        // The request is recorded before the lookup, so an address without a reply still counts as
        // fetched.
        c.fetch = [this](const std::string& url, const std::map<std::string, std::string>& h, double) {
            const std::lock_guard<std::mutex> lock(mutex);
            fetched.push_back(url);
            headers.push_back(h);
            const auto it = replies.find(url);
            // Status 0 stands for a transfer that got no answer, and the text becomes the reason
            // shown in the failure message.
            return it != replies.end() ? it->second : HttpResponse{0, "", "Could not resolve host"};
        };
        c.now = [this] { return now.load(); };
        return c;
    }
    std::string cachePath() const { return dir / "Veltrane Align/update.json"; }
    // Reads the file anew on each call, so it shows what was written to disk and not what a
    // checker holds in memory. An unreadable file gives a default Json.
    vtl::Json cache() const {
        vtl::Json j;
        std::string text;
        if (vtl::readFile(cachePath(), text)) vtl::Json::parse(text, j);
        return j;
    }
};

// Polls every 2 ms and returns false after 10 s of real time, so a stuck check fails the test
// instead of hanging it. It relies on `checking` being set before an asynchronous call returns;
// otherwise it could report idle before the check began.
bool waitIdle(UpdateChecker& checker) {
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (checker.status().checking)
        if (Clock::now() > until) return false;
        else std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return true;
}

TEST(UpdateChecker, AcceptedManifestIsShownAndCachedPrivately) {
    FakeWorld w;
    // The blanks around the date and the first note are expected to be trimmed, and the empty note
    // and the number 3 to be dropped, which leaves two notes of four.
    w.reply(kPrimary,
            ok(manifest("0.3.0",
                        "\"schema_version\":1,\"product\":\"align\",\"published_at\":\" 2026-12-01 \","
                        "\"download_page\":\"https://www.veltrane.cn/dl\",\"notes\":[\" 修复 \",\"\",3,\"更快\"]")));
    UpdateChecker checker(w.config());
    const UpdateChecker::CheckResult r = checker.checkNow();
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(r.updateAvailable);
    EXPECT_EQ(r.message, "发现新版本 v0.3.0，点击前往官网下载");
    EXPECT_EQ(w.fetched, std::vector<std::string>{kPrimary});  // the fallback is not needed
    // The version sent is the running one from the config, not the one the manifest offers.
    EXPECT_EQ(w.headers[0].at("User-Agent"), "VeltraneAlign/0.2.1 (Linux)");

    const UpdateChecker::Status s = checker.status();
    EXPECT_EQ(s.currentVersion, "0.2.1");
    EXPECT_EQ(s.latestVersion, "0.3.0");
    EXPECT_EQ(s.publishedAt, "2026-12-01");
    EXPECT_EQ(s.downloadPage, "https://www.veltrane.cn/dl");
    EXPECT_EQ(s.notes, (std::vector<std::string>{"修复", "更快"}));
    EXPECT_TRUE(s.updateAvailable);
    EXPECT_FALSE(s.dismissed);
    EXPECT_EQ(s.lastCheckedAt, kStart);

    // Owner-only access on both the file and its folder.
    EXPECT_EQ(vtl::test::modeOf(w.cachePath()), 0600);
    EXPECT_EQ(vtl::test::modeOf(w.dir / "Veltrane Align"), 0700);
    // The whole text is fixed here: keys in alphabetical order, times as plain integers, no
    // spaces. A new cache field or another number format has to be reflected in this string.
    EXPECT_EQ(
        vtl::test::readWhole(w.cachePath()),
        "{\"dismissed_version\":\"\",\"download_page\":\"https://www.veltrane.cn/dl\",\"last_attempt_at\":1800000000,"
        "\"last_checked_at\":1800000000,\"latest_version\":\"0.3.0\",\"notes\":[\"修复\",\"更快\"],"
        "\"published_at\":\"2026-12-01\"}");
}

// One manifest body served by the primary to a program of version `current`, with the outcome
// expected of it. `name` becomes the test's suffix, so it must be unique and made of letters,
// digits or underscores.
struct ManifestCase {
    const char* name;
    std::string current;
    std::string body;
    bool ok;
    bool updateAvailable;
    std::string message;
};

class ManifestRules : public testing::TestWithParam<ManifestCase> {};

// The fallback answers 404, so a body refused from the primary ends in that later failure. An
// accepted body gives a version message instead, which tells the two outcomes apart.
TEST_P(ManifestRules, DecideTheOutcome) {
    const auto& c = GetParam();
    FakeWorld w;
    w.reply(kPrimary, ok(c.body));
    w.reply(kFallback, HttpResponse{404, "", ""});
    UpdateChecker checker(w.config(c.current));
    const auto r = checker.checkNow();
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.updateAvailable, c.updateAvailable);
    EXPECT_EQ(r.message, c.message);
    // The status must agree with the result that was returned, since both report the same check.
    EXPECT_EQ(checker.status().updateAvailable, c.updateAvailable);
}

// Names the fallback's failure, not the reason the primary's manifest was refused.
const std::string kFailedWith404 = "暂时无法检查更新（HTTP 404）";

INSTANTIATE_TEST_SUITE_P(
    Manifests, ManifestRules,
    testing::Values(
        ManifestCase{"noSchema", "0.2.1", manifest("0.3.0"), true, true, "发现新版本 v0.3.0，点击前往官网下载"},
        ManifestCase{"schemaOnePointSeven", "0.2.1", manifest("0.3.0", "\"schema_version\":1.7"), true, true,
                     "发现新版本 v0.3.0，点击前往官网下载"},
        ManifestCase{"schemaAsTextIgnored", "0.2.1", manifest("0.3.0", "\"schema_version\":\"2\""), true, true,
                     "发现新版本 v0.3.0，点击前往官网下载"},
        ManifestCase{"prefixedProduct", "0.2.1", manifest("0.3.0", "\"product\":\" veltrane-align \""), true, true,
                     "发现新版本 v0.3.0，点击前往官网下载"},
        ManifestCase{"emptyProduct", "0.2.1", manifest("0.3.0", "\"product\":\"\""), true, true,
                     "发现新版本 v0.3.0，点击前往官网下载"},
        ManifestCase{"equal", "0.2.1", manifest("0.2.1"), true, false, "当前已是最新版本（v0.2.1）"},
        ManifestCase{"older", "0.2.1", manifest("0.1.9"), true, false, "当前已是最新版本（v0.2.1）"},
        ManifestCase{"prereleaseOfCurrent", "0.2.1", manifest("0.2.1-rc.1"), true, false, "当前已是最新版本（v0.2.1）"},
        ManifestCase{"releaseOfRunningPrerelease", "0.3.0-beta", manifest("0.3.0"), true, true,
                     "发现新版本 v0.3.0，点击前往官网下载"},
        ManifestCase{"schemaTwo", "0.2.1", manifest("0.3.0", "\"schema_version\":2"), false, false, kFailedWith404},
        ManifestCase{"otherProduct", "0.2.1", manifest("0.3.0", "\"product\":\"veltrane-mix\""), false, false,
                     kFailedWith404},
        ManifestCase{"badVersion", "0.2.1", manifest("0.3.x"), false, false, kFailedWith404},
        ManifestCase{"notAnObject", "0.2.1", "[\"0.3.0\"]", false, false, kFailedWith404}),
    [](const auto& info) { return std::string(info.param.name); });

// Both hosts fail in each row for different reasons, and the message must carry the fallback's.
// The reason is a manifest fault, an HTTP status or the transport's own text; when that text is
// empty, as in the fifth row, a general "network unavailable" wording takes its place.
TEST(UpdateChecker, LastFailureNamesTheReason) {
    const struct {
        HttpResponse primary, fallback;
        std::string message;
    } rows[] = {
        {{200, "{\"product\":\"mix\",\"version\":\"1\"}", ""}, {200, "{oops", ""}, "暂时无法检查更新（清单格式无效）"},
        {{404, "", ""}, {200, "{\"schema_version\":2,\"version\":\"1\"}", ""}, "暂时无法检查更新（清单版本不受支持）"},
        {{500, "", ""}, {200, "{\"version\":\"\"}", ""}, "暂时无法检查更新（清单版本号无效）"},
        {{200, "{\"version\":\"1\",\"product\":\"mix\"}", ""}, {0, "", "timeout"}, "暂时无法检查更新（timeout）"},
        {{0, "", "timeout"}, {0, "", ""}, "暂时无法检查更新（网络不可用）"},
        {{200, "{\"version\":\"1\",\"product\":\"mix\"}", ""}, {503, "", ""}, "暂时无法检查更新（HTTP 503）"},
    };
    for (const auto& row : rows) {
        // A fresh world for each row starts the fetch count at zero and leaves no cache from the
        // row before.
        FakeWorld w;
        w.reply(kPrimary, row.primary);
        w.reply(kFallback, row.fallback);
        UpdateChecker checker(w.config());
        const auto r = checker.checkNow();
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.message, row.message);
        // A manifest that arrives but is refused moves the check on to the second host just as a
        // failed transfer does.
        EXPECT_EQ(w.fetchCount(), 2);
    }
}

TEST(UpdateChecker, FallbackServesWhenThePrimaryFails) {
    FakeWorld w;
    w.reply(kPrimary, HttpResponse{404, "gone", ""});
    w.reply(kFallback, ok(manifest("0.3.0")));
    UpdateChecker checker(w.config());
    EXPECT_TRUE(checker.checkNow().ok);
    // The order matters as well as the set: the primary is asked first.
    EXPECT_EQ(w.fetched, (std::vector<std::string>{kPrimary, kFallback}));
    EXPECT_EQ(checker.status().latestVersion, "0.3.0");
}

TEST(UpdateChecker, FailedCheckKeepsTheKnownVersionAndRecordsOnlyTheAttempt) {
    FakeWorld w;
    w.reply(kPrimary, ok(manifest("0.3.0")));
    UpdateChecker checker(w.config());
    ASSERT_TRUE(checker.checkNow().ok);
    // Only the primary's reply changes. The fallback has none, so the reason reported below is
    // "Could not resolve host" and not "timeout".
    w.reply(kPrimary, HttpResponse{0, "", "timeout"});
    w.now += kHour;
    const auto r = checker.checkNow();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "暂时无法检查更新（Could not resolve host）");
    const vtl::Json cache = w.cache();
    EXPECT_EQ(cache["latest_version"].asString(), "0.3.0");
    // The two times part after a failure: the last success stays at kStart while the last attempt
    // moves to kStart + 3600. The retry rule for failed attempts depends on that difference.
    EXPECT_EQ(cache["last_checked_at"].numberValue, kStart);
    EXPECT_EQ(cache["last_attempt_at"].numberValue, kStart + kHour);
    // An update found earlier stays on offer although the newest check failed.
    EXPECT_TRUE(checker.status().updateAvailable);
}

TEST(UpdateChecker, UnsafeLinksAndOversizeTextsNeverReachTheStatus) {
    FakeWorld w;
    std::string notes;
    // Builds twenty JSON strings, 第0条 to 第19条, joined by commas and without the brackets.
    for (int i = 0; i < 20; ++i) notes += std::string(i ? "," : "") + "\"第" + std::to_string(i) + "条\"";
    // Each character takes 3 bytes, so the loop ends at 84 characters or 252 bytes, beyond the 200
    // bytes a note may have.
    std::string zh;
    while (zh.size() < 250) zh += "新";
    // The array holds 22 entries: the long note, the one with a lone surrogate and the twenty
    // numbered ones. The page is on a host that is not accepted, and the date is 40 characters
    // long.
    w.reply(kPrimary, ok(manifest("0.3.0", "\"download_page\":\"https://evil.example/dl\",\"published_at\":\"" +
                                               std::string(40, '9') + "\",\"notes\":[\"" + zh +
                                               "\",\"\\u00ff\\udc00\"," + notes + "]")));
    UpdateConfig config = w.config();
    config.downloadPage = "http://www.veltrane.com/";  // unsafe: the built-in page serves instead
    UpdateChecker checker(config);
    ASSERT_TRUE(checker.checkNow().ok);
    const auto s = checker.status();
    // Neither the manifest's page nor the configured plain-http one is used, so the built-in page
    // is what remains.
    EXPECT_EQ(s.downloadPage, vtl::endpoints::kDownloadPage);
    // Cut from 40 characters to 32 rather than dropped.
    EXPECT_EQ(s.publishedAt, std::string(32, '9'));
    // Twelve entries are looked at; the broken one (a lone surrogate) is dropped.
    ASSERT_EQ(s.notes.size(), 11u);
    EXPECT_EQ(s.notes[0].size(), 198u);  // 66 characters of 3 bytes: the 67th would pass 200
    EXPECT_TRUE(vtl::isValidUtf8(s.notes[0]));
    EXPECT_EQ(s.notes[1], "第0条");
    // The last of the twelve entries looked at: the long one, the broken one and ten numbered
    // ones. 第10条 and later are never reached.
    EXPECT_EQ(s.notes[10], "第9条");
}

TEST(UpdateChecker, DismissalHoldsForThatVersionAndOlderOnly) {
    FakeWorld w;
    w.reply(kPrimary, ok(manifest("0.3.0")));
    UpdateChecker checker(w.config());
    ASSERT_TRUE(checker.checkNow().ok);
    // Taken after the check, so that only the dismissal can account for the rise.
    const auto before = checker.changeCounter();
    checker.dismissVersion(" 0.3.0 ");
    EXPECT_GT(checker.changeCounter(), before);
    EXPECT_TRUE(checker.status().dismissed);
    // Dismissal is a separate flag and does not withdraw the update itself.
    EXPECT_TRUE(checker.status().updateAvailable);
    EXPECT_EQ(w.cache()["dismissed_version"].asString(), "0.3.0");

    w.reply(kPrimary, ok(manifest("0.3.1")));
    const auto r = checker.checkNow();
    EXPECT_TRUE(r.updateAvailable);
    EXPECT_FALSE(checker.status().dismissed);  // a newer release shows again

    checker.dismissVersion("0.3.1");
    checker.dismissVersion("0.2.0");  // an older dismissal never lowers the stored one
    checker.dismissVersion("not a version");
    // Neither the older version nor the unreadable text replaced the stored 0.3.1.
    EXPECT_EQ(w.cache()["dismissed_version"].asString(), "0.3.1");
    EXPECT_TRUE(checker.status().dismissed);
}

TEST(UpdateChecker, AutomaticCheckRunsAtMostOnceADay) {
    FakeWorld w;
    w.reply(kPrimary, ok(manifest("0.3.0")));
    UpdateChecker checker(w.config());
    checker.checkAsync(kDay);  // nothing known yet: due
    ASSERT_TRUE(waitIdle(checker));
    EXPECT_EQ(w.fetchCount(), 1);

    // Ten hours after the success is less than the interval of 86400 seconds passed in, so no
    // request is made.
    w.now += 10 * kHour;
    checker.checkAsync(kDay);
    ASSERT_TRUE(waitIdle(checker));
    EXPECT_EQ(w.fetchCount(), 1);

    w.now += 15 * kHour;  // 25 hours after the success
    checker.checkAsync(kDay);
    ASSERT_TRUE(waitIdle(checker));
    EXPECT_EQ(w.fetchCount(), 2);

    w.now = kStart - kDay;  // the clock went back: the stored times are in the future
    checker.checkAsync(kDay);
    ASSERT_TRUE(waitIdle(checker));
    // A stored time ahead of the clock counts as due. Otherwise the automatic check would stay
    // silent until the clock caught up, here 49 hours, and then for another day.
    EXPECT_EQ(w.fetchCount(), 3);
}

TEST(UpdateChecker, FailedAttemptIsRetriedAfterSixHours) {
    FakeWorld w;
    // A success two days ago, a failed attempt since.
    vtl::ensurePrivateDir(w.dir / "Veltrane Align");
    // Writes only the two times, with the attempt's age counted back from kStart, where the clock
    // stays throughout. The success is two days old, so the daily interval has passed and only the
    // attempt's age can hold the check back.
    const auto writeCache = [&](long long attemptAgo) {
        vtl::writePrivateFile(w.cachePath(), "{\"last_checked_at\":" + std::to_string(kStart - 2 * kDay) +
                                                 ",\"last_attempt_at\":" + std::to_string(kStart - attemptAgo) + "}");
    };
    UpdateChecker checker(w.config());
    writeCache(5 * kHour);
    checker.checkAsync(kDay);
    ASSERT_TRUE(waitIdle(checker));
    EXPECT_EQ(w.fetchCount(), 0);
    // The clock does not move between the two writes, so the decision has to see the new file
    // without waiting for kCacheRefreshSeconds to pass.
    writeCache(7 * kHour);
    checker.checkAsync(kDay);
    ASSERT_TRUE(waitIdle(checker));
    EXPECT_EQ(w.fetched, (std::vector<std::string>{kPrimary, kFallback}));  // one check, both hosts
}

// The environment variable for the length of one case; the old value comes back after.
class ScopedEnv {
public:
    // A null value removes the variable, which differs from setting it to an empty string.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // The old value is copied before the change, because setenv may invalidate the pointer
        // getenv returned.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value != nullptr) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name must outlive this object.
    const char* name_;
    // Empty when the variable was not set, so the destructor can tell that apart from a variable
    // set to nothing.
    std::optional<std::string> old_;
};

struct SwitchCase {
    const char* env;       // null: not set
    const char* settings;  // null: no settings file
    bool automatic;        // whether checkAsync reaches the network
};

class AutomaticCheckSwitch : public ::testing::TestWithParam<SwitchCase> {};

// Either switch turns the automatic check off; the button's check still runs.
TEST_P(AutomaticCheckSwitch, DecidesTheAutomaticCheckOnly) {
    const SwitchCase& c = GetParam();
    // Declared before the checker and so destroyed after it: the variable keeps the case's value
    // for the checker's whole life.
    const ScopedEnv env(vtl::kUpdateCheckEnvVar, c.env);
    FakeWorld w;
    w.reply(kPrimary, ok(manifest("0.3.0")));
    if (c.settings != nullptr) {
        vtl::ensurePrivateDir(w.dir / "Veltrane Align");
        // The settings file lies beside update.json and is written before the checker is
        // constructed.
        ASSERT_TRUE(vtl::writePrivateFile(w.dir / "Veltrane Align/settings.conf", c.settings));
    }
    UpdateChecker checker(w.config());
    EXPECT_EQ(checker.automaticChecksAllowed(), c.automatic);
    checker.checkAsync(kDay);
    ASSERT_TRUE(waitIdle(checker));
    EXPECT_EQ(w.fetchCount(), c.automatic ? 1 : 0);
    EXPECT_EQ(checker.status().latestVersion, c.automatic ? "0.3.0" : "");

    w.now += 2 * kDay;
    checker.checkNowAsync();
    ASSERT_TRUE(waitIdle(checker));
    // The explicit check adds one request to whatever the automatic one made, so a case that is
    // switched off ends at 1 and the others at 2.
    EXPECT_EQ(w.fetchCount(), c.automatic ? 2 : 1);
    EXPECT_TRUE(checker.status().updateAvailable);
}

// " OFF " shows that blanks and letter case do not matter. The last two rows set the environment
// against the file in both directions, so a rule that simply turned the check off when either said
// so would fail the first of them.
INSTANTIATE_TEST_SUITE_P(
    UpdateChecker, AutomaticCheckSwitch,
    ::testing::Values(SwitchCase{nullptr, nullptr, true},                // the default
                      SwitchCase{"0", nullptr, false},                   //
                      SwitchCase{" OFF ", nullptr, false},               //
                      SwitchCase{"1", nullptr, true},                    //
                      SwitchCase{"", nullptr, true},                     // set but empty: says nothing
                      SwitchCase{nullptr, "update_check = 0\n", false},  //
                      SwitchCase{nullptr, "# update_check = 0\nother = 1\n", true},
                      SwitchCase{nullptr, "update_check=no", false},                      // no final line feed
                      SwitchCase{nullptr, "update_check = 0\nupdate_check = 1\n", true},  // the last line wins
                      SwitchCase{nullptr, "update_check = maybe\n", true},                // not a switch: the default
                      SwitchCase{"1", "update_check = 0\n", true},                        // the environment first
                      SwitchCase{"0", "update_check = 1\n", false}));

TEST(UpdateChecker, PendingCheckIsNotQueuedTwice) {
    FakeWorld w;
    std::mutex gate;
    std::condition_variable cv;
    bool open = false;
    UpdateConfig config = w.config();
    std::atomic<int> calls{0};
    // The reply is held back until `open` is set, which keeps the first check in flight while the
    // test asks for more. The counter is atomic because it is raised before the lock is taken.
    config.fetch = [&](const std::string&, const std::map<std::string, std::string>&, double) {
        ++calls;
        std::unique_lock<std::mutex> lock(gate);
        cv.wait(lock, [&] { return open; });
        return ok(manifest("0.3.0"));
    };
    UpdateChecker checker(config);
    checker.checkAsync(kDay);
    // The flag must already be set when checkAsync returns, whether or not the fetch has started.
    EXPECT_TRUE(checker.status().checking);
    checker.checkAsync(kDay);
    checker.checkAsync(kDay);
    {
        // `open` changes under the mutex the waiting fetch uses. Without it the change could fall
        // between its test of the condition and its sleep, and the notification would be lost.
        const std::lock_guard<std::mutex> lock(gate);
        open = true;
    }
    cv.notify_all();
    ASSERT_TRUE(waitIdle(checker));
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(checker.status().latestVersion, "0.3.0");
}

TEST(UpdateChecker, ExplicitChecksAreRememberedByTicket) {
    FakeWorld w;
    w.reply(kPrimary, ok(manifest("0.2.1")));
    UpdateChecker checker(w.config());
    const auto first = checker.checkNowAsync();
    const auto second = checker.checkNowAsync();  // explicit checks always run
    EXPECT_GT(second, first);
    ASSERT_TRUE(waitIdle(checker));
    // Each explicit check makes its own request, unlike repeated automatic ones, which merge while
    // one is pending.
    EXPECT_EQ(w.fetchCount(), 2);
    const auto last = checker.lastResult();
    // The result carries the ticket of the check it belongs to, so a caller can tell its own
    // answer from an earlier one.
    EXPECT_EQ(last.id, second);
    EXPECT_TRUE(last.ok);
    EXPECT_EQ(last.message, "当前已是最新版本（v0.2.1）");
}

TEST(UpdateChecker, InstancesShareOneCacheFile) {
    FakeWorld w;
    w.reply(kPrimary, ok(manifest("0.3.0", "\"notes\":[\"a\"]")));
    UpdateChecker a(w.config());
    UpdateChecker b(w.config());  // as in another host process
    const auto counterB = b.changeCounter();
    ASSERT_TRUE(a.checkNow().ok);

    EXPECT_EQ(b.status().latestVersion, "");  // its copy is fresh for a few seconds
    w.now += UpdateChecker::kCacheRefreshSeconds + 1;
    // Nothing else has been called on b since the clock moved, so changeCounter by itself has to
    // notice what a wrote.
    EXPECT_GT(b.changeCounter(), counterB);
    EXPECT_EQ(b.status().latestVersion, "0.3.0");
    EXPECT_EQ(b.status().notes, std::vector<std::string>{"a"});

    // b's automatic check is not due: a's success serves it.
    b.checkAsync(kDay);
    ASSERT_TRUE(waitIdle(b));
    EXPECT_EQ(w.fetchCount(), 1);

    // A dismissal made through b survives a's next check.
    b.dismissVersion("0.3.0");
    // a last wrote the file before the dismissal, so it has to take dismissed_version from the
    // file when it saves. Writing back only its own copy would erase what b stored.
    ASSERT_TRUE(a.checkNow().ok);
    EXPECT_TRUE(a.status().dismissed);
    EXPECT_EQ(w.cache()["dismissed_version"].asString(), "0.3.0");
}

TEST(UpdateChecker, CorruptOrHostileCacheReadsAsEmptyState) {
    // This text is valid JSON, but its values are not usable: a time out of range, a time given as
    // text, a version with a tail, a page on a host that is not accepted and a note with a lone
    // surrogate.
    const std::string hostile =
        "{\"last_checked_at\":1e300,\"last_attempt_at\":\"x\",\"latest_version\":\"0.3.0; rm\","
        "\"download_page\":\"https://evil.example/\",\"notes\":[\"\\udc00\",\"ok\"],\"dismissed_version\":\"9.9.9\"}";
    // The explicit length of 2 is needed because the text begins with a zero byte, at which the
    // plain constructor would stop and give an empty string.
    for (const std::string& text : {std::string("{\"latest_version\":\"0.3"), std::string("\x00\xff", 2), hostile}) {
        FakeWorld w;
        vtl::ensurePrivateDir(w.dir / "Veltrane Align");
        vtl::test::writeWhole(w.cachePath(), text);
        UpdateChecker checker(w.config());
        const auto s = checker.status();
        EXPECT_EQ(s.latestVersion, "");
        EXPECT_FALSE(s.updateAvailable);
        EXPECT_EQ(s.downloadPage, vtl::endpoints::kDownloadPage);
        EXPECT_EQ(s.lastCheckedAt, 0);
        // Only the third text has a usable note, "ok"; the other two cannot be parsed and give
        // none.
        EXPECT_LE(s.notes.size(), 1u);
        // A check due at once, and its result replaces the damaged file.
        w.reply(kPrimary, ok(manifest("0.3.0")));
        checker.checkAsync(kDay);
        ASSERT_TRUE(waitIdle(checker));
        EXPECT_EQ(w.fetchCount(), 1);
        EXPECT_EQ(w.cache()["latest_version"].asString(), "0.3.0");
    }
}

TEST(UpdateChecker, UnwritableCacheFolderIsNotAnError) {
    FakeWorld w;
    // A regular file where the folder belongs makes creating the folder impossible, whatever
    // rights the test runs with.
    vtl::test::writeWhole(w.dir / "Veltrane Align", "a file in the way");
    w.reply(kPrimary, ok(manifest("0.3.0")));
    UpdateChecker checker(w.config());
    EXPECT_TRUE(checker.checkNow().ok);
    // With nothing stored on disk, this answer has to come from the checker's memory.
    EXPECT_TRUE(checker.status().updateAvailable);
}

// The real transfer against a server that never answers: callers are never held up, and
// destroying the checker cancels the transfer instead of waiting for its time-out.
TEST(UpdateChecker, StalledTransferDelaysNeitherCallersNorShutdown) {
    std::atomic<int> requests{0};
    // The handler refers to the server it is being passed to. This works because it runs only once
    // a request arrives, after construction.
    vtl::test::LoopbackServer stalling([&](int, const std::string&) {
        ++requests;
        stalling.stalled();
    });
    FakeWorld w;
    UpdateConfig config = w.config();
    // Without a fetch callback the checker uses its real transfer.
    config.fetch = nullptr;
    config.manifestUrls = {stalling.url("/manifests/plugins/align.json")};
    // Far above the 2 s limit at the end, so the test cannot pass merely because the transfer
    // timed out.
    config.timeoutSeconds = 30;
    auto checker = std::make_unique<UpdateChecker>(config);
    checker->checkNowAsync();
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (requests.load() == 0 && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Timing starts only once the server has the request; destroying a checker that had not begun
    // its transfer would prove nothing.
    ASSERT_EQ(requests.load(), 1);

    // The measured time covers 200 rounds of three calls as well as the destruction.
    const auto start = Clock::now();
    for (int i = 0; i < 200; ++i) {
        EXPECT_TRUE(checker->status().checking);
        checker->checkAsync(kDay);
        checker->changeCounter();
    }
    checker.reset();
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 2.0);
}

TEST(UpdateCache, ReadsBackWhatItWrote) {
    const std::string fallback(vtl::endpoints::kDownloadPage);
    // A cut that ends in blanks must not leave them for the next read to trim away.
    const std::string text = "{\"published_at\":\"2026-12-01" + std::string(30, ' ') + "x\",\"notes\":[\"" +
                             std::string(195, 'n') +
                             "     \u00e9\"],\"last_checked_at\":1e18,\"latest_version\":\"0.3.0\"}";
    vtl::UpdateCache first;
    ASSERT_TRUE(vtl::readUpdateCache(text, fallback, first));
    // The date, 30 blanks and an x make 41 characters. The cut at 32 leaves 22 trailing blanks,
    // which have to be trimmed after the cut and not only before it.
    EXPECT_EQ(first.publishedAt, "2026-12-01");
    // 195 letters, 5 blanks and a two-byte character make 202 bytes. The cut at 200 leaves the
    // blanks at the end, and they must go too.
    EXPECT_EQ(first.notes, std::vector<std::string>{std::string(195, 'n')});
    vtl::UpdateCache second;
    ASSERT_TRUE(vtl::readUpdateCache(vtl::writeUpdateCache(first), fallback, second));
    // Reading and writing again changes nothing, so a cache passed between instances does not
    // drift.
    EXPECT_EQ(vtl::writeUpdateCache(second), vtl::writeUpdateCache(first));
    // 1e18 is exact in a double, so it survives as an integer, whereas the 1e300 in the test above
    // reads as 0.
    EXPECT_EQ(second.lastCheckedAt, 1'000'000'000'000'000'000LL);
}

// The shared checker goes with the module's statics: a process (or a host unloading the
// plug-in) never waits for the transfer's own time-out, and the worker does not outlive it.
TEST(UpdateCheckerShared, ProcessEndsPromptlyWithACheckInFlight) {
    vtl::test::LoopbackServer stalling([&](int, const std::string&) { stalling.stalled(); });
    TempDir cache;
    std::string url = stalling.url("/manifests/plugins/align.json");
    // The macro must expand to the path of the update_exit_probe program.
    std::string exe = VT_EXIT_PROBE;
    std::string dir = cache.path();
    // The probe expects the manifest URL and then the cache folder. posix_spawn takes non-const
    // pointers, hence the local strings, and a null ends the list.
    char* argv[] = {exe.data(), url.data(), dir.data(), nullptr};
    pid_t pid = 0;
    const auto start = Clock::now();
    ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ), 0);
    int status = 0;
    pid_t done = 0;
    // WNOHANG makes waitpid return 0 while the child runs, so the wait can be given up after 10 s.
    while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 && Clock::now() - start < std::chrono::seconds(10))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (done == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        // The child has been killed and reaped by now, so the failure leaves no process behind.
        FAIL() << "the process did not end with a check in flight";
    }
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    // A quick end is not enough: a crash while the statics are destroyed would show as a signal or
    // a non-zero status.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(stalling.requests().size(), 1u);  // the check really was in flight
    // Includes the 300 ms the probe sleeps before returning, and lies far below its transfer
    // time-out of 60 s.
    EXPECT_LT(took, 2.0);
}

}  // namespace
