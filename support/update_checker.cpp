/*
 * Keeps the latest published version in memory and in a cache file, and runs the checks that
 * refresh it on one worker thread. A check passes from checkAsync or checkNowAsync through
 * enqueueLocked into the queue; workerLoop takes it out and runs checkNow, which fetches, updates
 * the state and saves. One mutex guards the state and another the queue, and they are not held
 * together. Before the state is changed by a check or a dismissal, the cache is read again, since
 * other processes write the same file.
 */
#include "support/update_checker.h"

#include <memory>

#include "support/endpoints.h"
#include "support/files.h"
#include "support/update_settings.h"
#include "support/version.h"

namespace vtl {

namespace {

constexpr const char* kCacheFileName = "update.json";

#if defined(__APPLE__)
constexpr const char* kPlatformName = "macOS";
#elif defined(_WIN32)
constexpr const char* kPlatformName = "Windows";
#else
constexpr const char* kPlatformName = "Linux";
#endif

// A null config means that setSharedConfig was not called, so makeSharedConfig starts from the
// defaults.
struct SharedSetup {
    std::mutex mutex;
    std::string version;
    std::unique_ptr<UpdateConfig> config;
};

SharedSetup& sharedSetup() {
    static SharedSetup setup;
    return setup;
}

UpdateConfig makeSharedConfig() {
    SharedSetup& s = sharedSetup();
    const std::lock_guard<std::mutex> lock(s.mutex);
    UpdateConfig c = s.config != nullptr ? *s.config : UpdateConfig{};
    // A version set inside the shared configuration wins over the one from
    // setSharedCurrentVersion.
    if (c.currentVersion.empty()) c.currentVersion = s.version;
    return c;
}

// 1 when a is newer than b, by the rules of compareVersions.
bool isNewer(const std::string& a, const std::string& b) { return compareVersions(a, b) > 0; }

}  // namespace

// Fills the gaps in config_ before the worker starts. Nothing changes config_ afterwards, which is
// why the other methods read it without a lock.
UpdateChecker::UpdateChecker(UpdateConfig config) : config_(std::move(config)) {
    if (config_.manifestUrls.empty())
        for (std::string_view url : endpoints::kManifestUrls) config_.manifestUrls.emplace_back(url);
    // Must be settled before loadCacheLocked, which uses this page in place of an unsafe link in
    // the cache.
    if (!isSafeVeltraneUrl(config_.downloadPage)) config_.downloadPage = std::string(endpoints::kDownloadPage);
    if (config_.cacheDir.empty()) config_.cacheDir = pluginDataRoot();
    // Before the worker exists, so that the HTTP library's exit-time clean-up is
    // registered first and therefore runs after this checker has stopped.
    if (!config_.fetch) prepareHttp();
    {
        const std::lock_guard<std::mutex> lock(stateMutex_);
        status_.currentVersion = config_.currentVersion;
        status_.downloadPage = config_.downloadPage;
        loadCacheLocked();
    }
    // Started last, because the worker uses the configuration and state set up above.
    worker_ = std::thread([this] { workerLoop(); });
}

// An entry still waiting in the queue is dropped, while a running one is waited for in join.
UpdateChecker::~UpdateChecker() {
    {
        const std::lock_guard<std::mutex> lock(queueMutex_);
        // Set under the queue mutex, so that the worker cannot test its wait condition, miss the
        // change and then sleep through the notification.
        stop_.store(true);
        queue_.clear();
    }
    queueCv_.notify_all();
    if (worker_.joinable()) worker_.join();
}

UpdateChecker& UpdateChecker::shared() {
    // Destroyed with the module's other statics: a host may unload the plug-in while the
    // process goes on, and the worker must not outlive the code it runs.
    static UpdateChecker instance(makeSharedConfig());
    return instance;
}

void UpdateChecker::setSharedCurrentVersion(const std::string& version) {
    if (version.empty()) return;
    SharedSetup& s = sharedSetup();
    const std::lock_guard<std::mutex> lock(s.mutex);
    s.version = version;
}

void UpdateChecker::setSharedConfig(UpdateConfig config) {
    SharedSetup& s = sharedSetup();
    const std::lock_guard<std::mutex> lock(s.mutex);
    s.config = std::make_unique<UpdateConfig>(std::move(config));
}

// Empty when there is no data folder; loading and saving are then skipped and the state lives in
// memory only.
std::string UpdateChecker::cachePath() const {
    if (config_.cacheDir.empty()) return {};
    return config_.cacheDir + "/" + config_.displayName + "/" + kCacheFileName;
}

std::string UpdateChecker::settingsPath() const {
    if (config_.cacheDir.empty()) return {};
    return config_.cacheDir + "/" + config_.displayName + "/" + kSettingsFileName;
}

bool UpdateChecker::automaticChecksAllowed() const { return automaticUpdateChecksAllowed(settingsPath()); }

// Also called with the state mutex held, so a custom `now` must not call back into methods that
// lock it.
long long UpdateChecker::nowUnix() const { return config_.now ? config_.now() : unixNow(); }

// Only the default transfer sees stop_. A custom fetch gets just the time-out, and the destructor
// waits until it returns.
HttpResponse UpdateChecker::fetch(const std::string& url, const std::map<std::string, std::string>& headers) {
    if (config_.fetch) return config_.fetch(url, headers, config_.timeoutSeconds);
    return httpGet(url, headers, config_.timeoutSeconds, &stop_);
}

// Needs the state mutex. When the file is missing or unreadable the values in memory stay as they
// are.
void UpdateChecker::loadCacheLocked() {
    // Stamped before the read, so a failed read also counts and status() does not retry the file
    // on every call.
    cacheReadAt_ = nowUnix();
    const std::string path = cachePath();
    std::string text;
    UpdateCache cache;
    if (!path.empty() && readFile(path, text) && readUpdateCache(text, config_.downloadPage, cache)) {
        status_.lastCheckedAt = cache.lastCheckedAt;
        lastAttemptAt_ = cache.lastAttemptAt;
        status_.latestVersion = std::move(cache.latestVersion);
        status_.publishedAt = std::move(cache.publishedAt);
        status_.downloadPage = std::move(cache.downloadPage);
        status_.notes = std::move(cache.notes);
        dismissedVersion_ = std::move(cache.dismissedVersion);
    }
    recomputeAvailabilityLocked();
}

// Needs the state mutex. It writes the whole record, so callers load first and then change only
// their own fields; otherwise they would undo what another process saved.
void UpdateChecker::saveCacheLocked() {
    if (config_.cacheDir.empty()) return;
    const std::string folder = config_.cacheDir + "/" + config_.displayName;
    if (!ensurePrivateDir(config_.cacheDir) || !ensurePrivateDir(folder)) return;
    UpdateCache cache;
    cache.lastCheckedAt = status_.lastCheckedAt;
    cache.lastAttemptAt = lastAttemptAt_;
    cache.latestVersion = status_.latestVersion;
    cache.publishedAt = status_.publishedAt;
    cache.downloadPage = status_.downloadPage;
    cache.notes = status_.notes;
    cache.dismissedVersion = dismissedVersion_;
    writePrivateFile(cachePath(), writeUpdateCache(cache));  // an unwritable cache is not reported
}

// Derives both flags from the version strings, so it must run after any change to these. With
// 1.3.0 as the latest, a dismissal of 1.3.0 or 1.4.0 hides it, while one of 1.2.0 does not.
void UpdateChecker::recomputeAvailabilityLocked() {
    status_.currentVersion = config_.currentVersion;
    if (!isSafeVeltraneUrl(status_.downloadPage)) status_.downloadPage = config_.downloadPage;
    status_.updateAvailable = isValidVersion(status_.latestVersion) && isValidVersion(status_.currentVersion) &&
                              isNewer(status_.latestVersion, status_.currentVersion);
    status_.dismissed = status_.updateAvailable && isValidVersion(dismissedVersion_) &&
                        !isNewer(status_.latestVersion, dismissedVersion_);
}

// Tries the manifest addresses in order and stops at the first acceptable one. If all fail, the
// message gives the reason of the last one tried. A cancelled check leaves state and cache
// untouched.
UpdateChecker::CheckResult UpdateChecker::checkNow() {
    const std::string version = config_.currentVersion.empty() ? "dev" : config_.currentVersion;
    const std::map<std::string, std::string> headers = {
        {"User-Agent", "VeltraneAlign/" + version + " (" + kPlatformName + ")"}};
    CheckResult cancelled;
    cancelled.message = "检查已取消";

    UpdateManifest manifest;
    bool accepted = false;
    std::string lastFailure;
    for (const std::string& url : config_.manifestUrls) {
        if (url.empty()) continue;
        if (stop_.load()) return cancelled;
        const HttpResponse r = fetch(url, headers);
        // Tested again after the transfer, because a cancelled one comes back with status 0 and
        // would otherwise be taken for a network failure.
        if (stop_.load()) return cancelled;
        if (r.status == 200) {
            std::string failure;
            if (readManifest(r.body, config_.product, config_.downloadPage, manifest, failure)) {
                accepted = true;
                break;
            }
            lastFailure = failure;
        } else if (r.status != 0) {
            lastFailure = "HTTP " + std::to_string(r.status);
        } else {
            lastFailure = r.error.empty() ? "网络不可用" : r.error;
        }
    }

    CheckResult result;
    if (accepted) {
        if (stop_.load()) return cancelled;
        const std::lock_guard<std::mutex> lock(stateMutex_);
        loadCacheLocked();  // a dismissal made elsewhere meanwhile is kept
        const long long now = nowUnix();
        // These assignments must follow the load above, which would overwrite them with the cached
        // values.
        status_.lastCheckedAt = now;
        lastAttemptAt_ = now;
        status_.latestVersion = manifest.version;
        status_.publishedAt = manifest.publishedAt;
        status_.downloadPage = manifest.downloadPage;
        status_.notes = manifest.notes;
        recomputeAvailabilityLocked();
        saveCacheLocked();
        cacheReadAt_ = now;
        ++changeCount_;
        result.ok = true;
        result.updateAvailable = status_.updateAvailable;
        result.message = status_.updateAvailable ? "发现新版本 v" + status_.latestVersion + "，点击前往官网下载"
                                                 : "当前已是最新版本（v" + status_.currentVersion + "）";
        return result;
    }
    if (stop_.load()) return cancelled;
    {
        const std::lock_guard<std::mutex> lock(stateMutex_);
        loadCacheLocked();
        // Only the attempt time moves. The last success and the known version stay, so an update
        // found earlier is still shown.
        lastAttemptAt_ = nowUnix();
        saveCacheLocked();
    }
    result.message = "暂时无法检查更新（" + (lastFailure.empty() ? std::string("请检查网络") : lastFailure) + "）";
    return result;
}

void UpdateChecker::checkAsync(long long minIntervalSeconds) {
    if (!automaticChecksAllowed()) return;
    const long long now = nowUnix();
    std::unique_lock<std::mutex> lock(stateMutex_);
    // The pending check will bring the cache up to date; a second one would repeat it.
    if (pendingChecks_ > 0) return;
    loadCacheLocked();
    // A time of 0 means never, and a time in the future means the clock was set back; both count
    // as elapsed, so a wrong clock cannot block checks for long.
    const auto elapsed = [now](long long at, long long interval) {
        return at == 0 || at > now || now - at >= interval;
    };
    // With an interval of 86400, a last success 30 hours ago and a failed attempt 2 hours ago,
    // 7200 is below 21600 and nothing is queued; 4 hours later a check is due.
    const bool due = elapsed(status_.lastCheckedAt, minIntervalSeconds) &&
                     elapsed(lastAttemptAt_, std::min(minIntervalSeconds, kRetryAfterFailureSeconds));
    if (due) enqueueLocked(false, lock);
}

std::uint64_t UpdateChecker::checkNowAsync() {
    std::unique_lock<std::mutex> lock(stateMutex_);
    return enqueueLocked(true, lock);
}

// Takes over a held state lock and returns with it released, so callers must not touch the state
// afterwards.
std::uint64_t UpdateChecker::enqueueLocked(bool remember, std::unique_lock<std::mutex>& stateLock) {
    // Tickets start at 1, so an id of 0 in lastResult() means that no remembered check has
    // finished.
    const std::uint64_t ticket = ++ticketCounter_;
    // Counted before the entry is visible to the worker, whose decrement therefore always comes
    // second.
    ++pendingChecks_;
    ++changeCount_;
    stateLock.unlock();
    {
        const std::lock_guard<std::mutex> q(queueMutex_);
        queue_.push_back(Entry{ticket, remember, [this] { return checkNow(); }});
    }
    queueCv_.notify_one();
    return ticket;
}

void UpdateChecker::workerLoop() {
    for (;;) {
        Entry entry;
        {
            std::unique_lock<std::mutex> q(queueMutex_);
            queueCv_.wait(q, [this] { return stop_.load() || !queue_.empty(); });
            // Stopping goes before any entry still queued.
            if (stop_.load()) return;
            entry = std::move(queue_.front());
            queue_.pop_front();
        }
        // Runs with neither mutex held, since checkNow locks the state itself and a transfer may
        // take seconds.
        CheckResult result = entry.task();
        result.id = entry.ticket;
        const std::lock_guard<std::mutex> lock(stateMutex_);
        // The count and the result change under one lock, so a caller that sees `checking` turn
        // false finds the result in place.
        --pendingChecks_;
        ++changeCount_;
        // Automatic checks are not kept, so they cannot replace the answer to a check the user
        // asked for.
        if (entry.remember) lastResult_ = std::move(result);
    }
}

UpdateChecker::Status UpdateChecker::status() {
    const long long now = nowUnix();
    const std::lock_guard<std::mutex> lock(stateMutex_);
    // A file read at 100 is used until 104 and read again from 105, or at once if the clock has
    // gone back.
    if (now < cacheReadAt_ || now - cacheReadAt_ > kCacheRefreshSeconds) {
        const auto fingerprint = [this] {
            return status_.latestVersion + "|" + dismissedVersion_ + "|" + (status_.updateAvailable ? "1" : "0") + "|" +
                   (status_.dismissed ? "1" : "0");
        };
        const std::string before = fingerprint();
        loadCacheLocked();
        // The counter moves only when a version or flag differs; a new check time alone does not
        // make callers redraw.
        if (fingerprint() != before) ++changeCount_;
    }
    Status copy = status_;
    copy.checking = pendingChecks_ > 0;
    return copy;
}

std::uint64_t UpdateChecker::changeCounter() {
    // Picks up changes made by other processes. It must come before the lock, as status() takes
    // the same non-recursive mutex.
    status();
    const std::lock_guard<std::mutex> lock(stateMutex_);
    return changeCount_;
}

void UpdateChecker::dismissVersion(const std::string& version) {
    const std::string v = trimCopy(version);
    if (!isValidVersion(v)) return;
    const std::lock_guard<std::mutex> lock(stateMutex_);
    loadCacheLocked();
    // The dismissal only moves upwards: with 1.4.0 stored, dismissing 1.3.0 keeps 1.4.0.
    if (!isValidVersion(dismissedVersion_) || isNewer(v, dismissedVersion_)) dismissedVersion_ = v;
    recomputeAvailabilityLocked();
    saveCacheLocked();
    ++changeCount_;
}

UpdateChecker::CheckResult UpdateChecker::lastResult() {
    const std::lock_guard<std::mutex> lock(stateMutex_);
    return lastResult_;
}

}  // namespace vtl
