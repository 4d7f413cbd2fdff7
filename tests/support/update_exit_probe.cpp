// Started by update_checker_test: begins a check of the shared checker against the URL
// given (a server that never answers) and returns from main while it is in flight. The
// test measures how long the process takes to end.
#include <chrono>
#include <cstdio>
#include <thread>

#include "support/loopback_server.h"
#include "support/update_checker.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: update_exit_probe MANIFEST_URL CACHE_DIR\n");
        return 2;
    }
    vtl::test::clearProxyEnvironment();
    vtl::UpdateConfig config;
    config.manifestUrls = {argv[1]};
    config.cacheDir = argv[2];
    config.timeoutSeconds = 60;
    vtl::UpdateChecker::setSharedCurrentVersion("0.2.1");
    vtl::UpdateChecker::setSharedConfig(config);
    vtl::UpdateChecker::shared().checkNowAsync();
    while (!vtl::UpdateChecker::shared().status().checking) std::this_thread::yield();
    // Long enough for the request to reach the server.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return 0;
}
