// An offline clip host as an AudioSuite-style host drives the processor: it makes the
// processor with the offline wrapper type, attaches with two callbacks, streams an
// analysis pass in blocks of a few thousand samples (all channels together, the key
// input included), prepares a render with a fetch that hands out the clip in pieces,
// renders in blocks and detaches.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "PluginProcessor.h"

namespace vt::plugintest {

using Channels = std::vector<std::vector<float>>;

// How the host answers the processor's fetch(start, n) calls.
struct FetchBehaviour {
    // Samples delivered for a request of n (may exceed n: a host that claims too much).
    std::function<int(int)> delivered = [](int n) { return n; };
    // From this clip position on the host delivers nothing (ends the pull early).
    std::int64_t endAt = INT64_MAX;
};

class OfflineTestHost {
public:
    explicit OfflineTestHost(VeltraneAlignProcessor& processor) : p(processor) {}
    ~OfflineTestHost() { detach(); }

    void attach();
    void detach();

    // One analysis pass of `clip` (equal-length channels) with `key` as the key input.
    void analyse(const Channels& clip, int key, double rate = 48000.0, int block = 3000);

    // One render pass; the processor's outputs, one per non-key channel, in blocks.
    struct Render {
        bool ok = false;
        Channels outputs;
        std::vector<std::pair<std::int64_t, int>> fetches;  // (start, n) the processor asked for
    };
    Render render(const Channels& clip, int key, const FetchBehaviour& fetch = {}, double rate = 48000.0,
                  int block = 2048, int outputs = -1);

    std::atomic<int> analyzeRequests{0};
    std::atomic<int> renderRequests{0};

private:
    VeltraneAlignProcessor& p;
    bool attached = false;
};

// The processor made as an offline clip host makes it.
std::unique_ptr<VeltraneAlignProcessor> makeOfflineProcessor();

// Mean power of `x` in third-octave bands from loHz to hiHz (Hann-windowed frames), in dB.
std::vector<double> bandLevelsDb(const std::vector<float>& x, double rate, double loHz, double hiHz);

}  // namespace vt::plugintest
