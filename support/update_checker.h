// Finds out whether a newer version has been published: downloads the manifest on a
// background worker (one check at a time), compares versions and keeps the outcome, the
// release notes and the user's dismissal in a private cache file shared by every instance
// in every process of the user, so one automatic check a day serves them all.
//
// Threads: status(), changeCounter(), checkAsync(), checkNowAsync(), dismissVersion() and
// lastResult() are for any thread (in practice the message thread); they hold the state
// mutex only for copies and a small file read, never across a transfer. Transfers run only
// on the worker. Destruction stops the worker; an in-flight default transfer is cancelled.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/http.h"
#include "support/update_records.h"

namespace vtl {

struct UpdateConfig {
    std::string displayName = "Veltrane Align";  // also the cache sub-folder
    std::string product = "align";
    std::string currentVersion;
    std::vector<std::string> manifestUrls;  // empty: the built-in ones
    std::string downloadPage;               // empty or unsafe: the built-in page
    std::string cacheDir;                   // empty: pluginDataRoot()
    double timeoutSeconds = 8.0;
    // Empty: vtl::httpGet (cancelled when the checker stops).
    std::function<HttpResponse(const std::string& url, const std::map<std::string, std::string>& headers,
                               double timeoutSeconds)>
        fetch;
    std::function<long long()> now;  // Unix seconds; empty: vtl::unixNow
};

class UpdateChecker {
public:
    struct Status {
        std::string currentVersion;
        std::string latestVersion;  // empty until a manifest is known
        std::string publishedAt;
        std::string downloadPage;  // always a safe link
        std::vector<std::string> notes;
        bool updateAvailable = false;  // latestVersion is newer than currentVersion
        bool dismissed = false;        // the user dismissed latestVersion or a newer one
        bool checking = false;         // a check is queued or running
        std::int64_t lastCheckedAt = 0;
    };

    struct CheckResult {
        std::uint64_t id = 0;  // ticket of the check
        bool ok = false;       // a manifest was accepted
        bool updateAvailable = false;
        std::string message;  // a line for the user
    };

    // A failed check is retried automatically after at most this long.
    static constexpr long long kRetryAfterFailureSeconds = 21600;
    // status() reads the shared cache file again when its copy is older than this.
    static constexpr long long kCacheRefreshSeconds = 4;

    explicit UpdateChecker(UpdateConfig config);
    ~UpdateChecker();
    UpdateChecker(const UpdateChecker&) = delete;
    UpdateChecker& operator=(const UpdateChecker&) = delete;

    // The process-wide instance, created on first use with the shared configuration and
    // the version given to setSharedCurrentVersion; it lives until the process ends or
    // the module holding it is unloaded.
    static UpdateChecker& shared();
    // Both take effect only before the first shared(). An empty version is ignored.
    static void setSharedCurrentVersion(const std::string& version);
    // Replaces the shared configuration (tests point it at a folder and a fetch of their
    // own); its currentVersion, when empty, is taken from setSharedCurrentVersion.
    static void setSharedConfig(UpdateConfig config);

    // Queues an automatic check when one is due: no success within `minIntervalSeconds`
    // and no attempt within min(minIntervalSeconds, kRetryAfterFailureSeconds). Nothing
    // when the user turned automatic checks off (automaticChecksAllowed).
    void checkAsync(long long minIntervalSeconds);
    // VELTRANE_UPDATE_CHECK, else the update_check line of settings.conf beside the cache
    // file, else on (see update_settings.h). Read afresh on every call.
    bool automaticChecksAllowed() const;
    // The settings file: cacheDir/displayName/settings.conf.
    std::string settingsPath() const;
    // Always queues a check whose result is remembered (lastResult); returns its ticket.
    std::uint64_t checkNowAsync();
    // One check, synchronously on the calling thread.
    CheckResult checkNow();

    Status status();
    std::uint64_t changeCounter();
    // The user does not want to hear about `version` (nor anything older).
    void dismissVersion(const std::string& version);
    CheckResult lastResult();

private:
    struct Entry {
        std::uint64_t ticket;
        bool remember;
        std::function<CheckResult()> task;
    };

    UpdateConfig config_;

    std::mutex stateMutex_;
    Status status_;
    std::string dismissedVersion_;
    long long lastAttemptAt_ = 0;
    long long cacheReadAt_ = -1000;
    std::uint64_t changeCount_ = 1;
    std::uint64_t ticketCounter_ = 0;
    std::int32_t pendingChecks_ = 0;
    CheckResult lastResult_;

    std::mutex queueMutex_;
    std::condition_variable queueCv_;
    std::deque<Entry> queue_;
    std::atomic<bool> stop_{false};
    std::thread worker_;

    void loadCacheLocked();
    void saveCacheLocked();
    void recomputeAvailabilityLocked();
    std::string cachePath() const;
    long long nowUnix() const;
    HttpResponse fetch(const std::string& url, const std::map<std::string, std::string>& headers);
    std::uint64_t enqueueLocked(bool remember, std::unique_lock<std::mutex>& stateLock);
    void workerLoop();
};

}  // namespace vtl
