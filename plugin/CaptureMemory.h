// Up to 30 s of the main input ("target") and the side-chain ("reference"), filled by
// the audio thread while a capture runs. The audio thread writes only while capturing
// and advances the captured count after each block's copy is complete (release); the
// message thread reads only after stopping the capture, up to the count it then sees.
#pragma once

#include <atomic>
#include <cstdint>

#include <juce_audio_basics/juce_audio_basics.h>

#include "model/alignment_model.h"

namespace vtp {

class CaptureMemory {
public:
    static constexpr double kMaxSeconds = 30.0;

    static std::int64_t lengthFor(double sampleRate);

    // [not while processing] Sizes both buffers (reallocating only when the shape
    // changes), clears them and forgets what was captured. Channel counts of at least 1.
    void prepare(int targetChannels, int referenceChannels, std::int64_t length);

    bool hasMemory() const { return length > 0; }
    int targetChannels() const { return targetChannelCount; }
    int referenceChannels() const { return referenceChannelCount; }

    // [message thread]
    void start() noexcept;
    void stop() noexcept { capturing.store(false, std::memory_order_release); }
    bool isCapturing() const noexcept { return capturing.load(std::memory_order_acquire); }
    bool isFull() const noexcept { return captureFull.load(std::memory_order_acquire); }
    std::int64_t captured() const noexcept { return capturedSamples.load(std::memory_order_acquire); }

    // [audio thread] Appends one block while capturing. A block with fewer channels than
    // prepared repeats its last channel; with none (or no side-chain) zeros are written.
    void write(const float* const* main, int mainChannels, const float* const* side, int sideChannels,
               int numSamples) noexcept;

    // [message thread, capture stopped] The first `n` samples as a reference + target set.
    vt::AudioSet makeSet(std::int64_t n, double sampleRate) const;
    // RMS over all reference channels of the first `n` samples.
    double referenceRms(std::int64_t n) const;

private:
    juce::AudioBuffer<float> captureTarget;
    juce::AudioBuffer<float> captureReference;
    std::atomic<std::int64_t> capturedSamples{0};
    std::atomic<bool> capturing{false};
    std::atomic<bool> captureFull{false};
    int targetChannelCount = 0;
    int referenceChannelCount = 0;
    std::int64_t length = 0;
};

}  // namespace vtp
