// The interface an offline clip-processing host adapter drives. The adapter attaches
// with an identity pointer and two callbacks, streams the selected clips for analysis
// (all channels of a block together, the key-input channel included), then asks for
// aligned audio in a render pass, and detaches with the same pointer:
//
//   asAttachHost → { asBeginAnalysis → asAnalyze … → asEndAnalysis }
//                → { asPrepareRender (pulls the clip through fetch) → asRender … → asEndRender }
//                → asDetachHost
//
// The adapter may call from its own threads. The order of the operations is the order
// of the virtual table, which adapters rely on: never reorder or insert.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class VTAudioSuiteClient {
public:
    // What the processor may ask of the attached host; either may be empty.
    struct HostControls {
        std::function<void()> analyze;  // run an analysis pass over the current selection
        std::function<void()> render;   // run a render pass
    };

    // fetch(start, count, channels): the host writes up to `count` samples of every clip
    // channel from `start` into `channels` (prepared with `count` zeros per channel) and
    // returns how many it delivered; fewer than 1 ends the pull.
    using Fetch = std::function<int(std::int64_t, int, std::vector<std::vector<float>>&)>;

    virtual ~VTAudioSuiteClient() = default;

    virtual void asAttachHost(const void* host, HostControls controls) = 0;
    virtual void asDetachHost(const void* host) = 0;
    virtual void asBeginAnalysis(int numChannels, int keyChannel, double sampleRate) = 0;
    virtual void asAnalyze(const float* const* channels, int numChannels, int numSamples) = 0;
    virtual void asEndAnalysis() = 0;
    // False when no target could be rendered aligned; the host still gets audio back.
    virtual bool asPrepareRender(int numChannels, int keyChannel, double sampleRate, std::int64_t length,
                                 const Fetch& fetch) = 0;
    // Output channel i is the i-th non-key clip channel; `startSample` counts from the clip start.
    virtual void asRender(float* const* channels, int numChannels, std::int64_t startSample, int numSamples) = 0;
    virtual void asEndRender() = 0;
    virtual void asLog(const std::string& line) = 0;
};
