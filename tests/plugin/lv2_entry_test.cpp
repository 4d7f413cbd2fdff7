// The LV2 bundle in a host that offers it nothing (as Debian's lv2apply does): no URID map,
// no options, unbounded runs, message ports left unconnected. It must instantiate, pass
// the main input through at the latency it reports, to the sample, across runs longer
// than the block length it was promised, and allocate nothing in run(). The only lock
// taken is the framework wrapper's callback lock, once a run (its VST3 wrapper takes it as
// well; the processor holds it only while re-preparing with processing suspended).
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <lv2/core/lv2.h>

#include <vector>

#include "realtime_hooks.h"
#include "support/test_signals.h"

namespace vt::plugintest {
namespace {

constexpr const char* kUri = "https://www.veltrane.com/plugins/align";
// The ports, as the bundle's dsp.ttl lists them.
constexpr uint32_t kLatencyPort = 8, kFreeWheelingPort = 9, kEnabledPort = 10;

TEST(Lv2Entry, RunsInAHostThatOffersNothing) {
    void* library = dlopen(VT_LV2_BUNDLE "/libVeltrane Align.so", RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    ASSERT_NE(library, nullptr) << dlerror();
    const auto entry = reinterpret_cast<const LV2_Descriptor* (*)(uint32_t)>(dlsym(library, "lv2_descriptor"));
    ASSERT_NE(entry, nullptr);
    const LV2_Descriptor* plugin = entry(0);
    ASSERT_NE(plugin, nullptr);
    EXPECT_STREQ(plugin->URI, kUri);
    EXPECT_EQ(entry(1), nullptr);

    const LV2_Feature* const none[] = {nullptr};
    LV2_Handle h = plugin->instantiate(plugin, 48000.0, VT_LV2_BUNDLE "/", none);
    ASSERT_NE(h, nullptr);

    const std::size_t n = 24000;
    std::vector<std::vector<float>> in(4), out(2, std::vector<float>(n, 99.0f));
    for (std::size_t c = 0; c < 4; ++c) in[c] = testing::whiteNoise(static_cast<long long>(n), 7 + c);
    float latency = -1.0f, freeWheeling = 1.0f, enabled = 1.0f;
    for (uint32_t p = 0; p < 4; ++p) plugin->connect_port(h, p, in[p].data());
    for (uint32_t p = 0; p < 2; ++p) plugin->connect_port(h, 4 + p, out[p].data());
    plugin->connect_port(h, kLatencyPort, &latency);
    plugin->connect_port(h, kFreeWheelingPort, &freeWheeling);
    plugin->connect_port(h, kEnabledPort, &enabled);
    plugin->activate(h);

    // Runs of one length, as a real-time host makes them, allocate nothing; then runs far
    // beyond the 4096 promised, as an offline tool makes them, are split. Those are not
    // guarded: the framework's wrapper regrows its buffer whenever a run is longer than
    // the one before, which only hosts without a block length do.
    std::size_t done = 0;
    const auto play = [&](std::size_t frames) {
        for (uint32_t p = 0; p < 4; ++p) plugin->connect_port(h, p, in[p].data() + done);
        for (uint32_t p = 0; p < 2; ++p) plugin->connect_port(h, 4 + p, out[p].data() + done);
        plugin->run(h, static_cast<uint32_t>(frames));
        done += frames;
    };
    play(512);
    resetThreadCounts();
    for (int i = 0; i < 20; ++i) {
        const RealtimeGuard guard;
        play(512);
    }
    EXPECT_EQ(threadCounts().allocations, 0);
    if (lowLevelHooksActive()) {
        EXPECT_EQ(threadCounts().blockingLocks, 20);
    }
    play(10000);
    play(n - done);
    ASSERT_EQ(done, n);

    EXPECT_EQ(latency, 2952.0f);
    const auto delay = static_cast<std::size_t>(latency);
    for (std::size_t c = 0; c < 2; ++c) {
        std::size_t wrong = 0;
        for (std::size_t t = 0; t < n; ++t)
            if (out[c][t] != (t < delay ? 0.0f : in[c][t - delay])) ++wrong;
        EXPECT_EQ(wrong, 0u) << "channel " << c;
    }
    plugin->deactivate(h);
    plugin->cleanup(h);
}

}  // namespace
}  // namespace vt::plugintest
