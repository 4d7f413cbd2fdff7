/*
 * Points the shared update checker at one process-wide state that the tests control. The installed
 * fetch counts itself, waits while stalled and then returns the scripted response; a mutex guards
 * these three because a fetch may run on another thread than the test. Static initialisation
 * installs the configuration, and the functions below only change the state behind it.
 */
#include "offline_updates.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "support/files.h"
#include "support/support_fixtures.h"
#include "support/update_checker.h"

namespace vt::uitest::updates {

namespace {

struct World {
    vtl::test::TempDir dir;
    std::atomic<long long> clock{vtl::unixNow()};
    std::mutex mutex;
    std::condition_variable released;
    vtl::HttpResponse response{0, "", "offline"};
    bool stalled = false;
    int fetches = 0;

    World() {
        vtl::UpdateConfig config;
        config.currentVersion = "0.2.1";
        config.cacheDir = dir.path();
        config.now = [this] { return clock.load(); };
        config.fetch = [this](const std::string&, const std::map<std::string, std::string>&, double) {
            std::unique_lock<std::mutex> lock(mutex);
            ++fetches;
            // Waiting gives up the lock, so the script can change meanwhile: an answer set during
            // a stall is the one returned.
            released.wait(lock, [this] { return !stalled; });
            return response;
        };
        vtl::UpdateChecker::setSharedConfig(std::move(config));
    }
};

// Made before main, so before any window can create the shared checker; it outlives it.
World& world() {
    static World w;
    return w;
}
[[maybe_unused]] const bool configured = (world(), true);

}  // namespace

// Leaves the fetch count and a stall as they are.
void reset() {
    World& w = world();
    vtl::ensurePrivateDir(w.dir / "Veltrane Align");
    vtl::writePrivateFile(w.dir / "Veltrane Align/update.json", "{}");
    // Past the checker's cache refresh interval, so the next status reads the file again.
    w.clock += vtl::UpdateChecker::kCacheRefreshSeconds + 1;
    vtl::UpdateChecker::shared().status();
    answer({0, "", "offline"});
}

void offer(const std::string& manifestJson) {
    answer({200, manifestJson, ""});
    // The check runs on this thread, so a stall would block here.
    vtl::UpdateChecker::shared().checkNow();
    answer({0, "", "offline"});
}

void answer(vtl::HttpResponse response) {
    World& w = world();
    const std::lock_guard<std::mutex> lock(w.mutex);
    w.response = std::move(response);
}

void stall() {
    World& w = world();
    const std::lock_guard<std::mutex> lock(w.mutex);
    w.stalled = true;
}

void release() {
    World& w = world();
    {
        const std::lock_guard<std::mutex> lock(w.mutex);
        w.stalled = false;
    }
    w.released.notify_all();
}

int fetchCount() {
    World& w = world();
    const std::lock_guard<std::mutex> lock(w.mutex);
    return w.fetches;
}

}  // namespace vt::uitest::updates
