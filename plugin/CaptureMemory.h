// Up to 30 s of the main input ("target") and the side-chain ("reference"), filled by
// the audio thread while a capture runs. The audio thread writes only while capturing
// and advances the captured count after each block's copy is complete (release); the
// message thread reads only after stopping the capture, up to the count it then sees.
//
// Between captures the audio thread also keeps the last `leadLength` samples of the
// main input that played (the lead): a host that delivers the side-chain late by our
// latency pairs the first captured side-chain samples with main input from before the
// capture started. The lead is frozen from start() until releaseLead(), so the message
// thread reads it with the capture.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include <juce_audio_basics/juce_audio_basics.h>

#include "model/alignment_model.h"

namespace vtp {

class CaptureMemory {
public:
    static constexpr double kMaxSeconds = 30.0;

    static std::int64_t lengthFor(double sampleRate);

    // [not while processing] Sizes both buffers and the lead (reallocating only when the
    // shape changes), clears them and forgets what was captured and what played before.
    // Channel counts of at least 1.
    void prepare(int targetChannels, int referenceChannels, std::int64_t length, std::int64_t leadLength);

    bool hasMemory() const { return length > 0; }
    int targetChannels() const { return targetChannelCount; }
    int referenceChannels() const { return referenceChannelCount; }

    // [message thread] start() also freezes the lead; once the capture has been read,
    // releaseLead() lets the audio thread keep it again.
    void start() noexcept;
    void stop() noexcept { capturing.store(false, std::memory_order_release); }
    void releaseLead() noexcept { leadFrozen.store(false, std::memory_order_release); }
    bool isCapturing() const noexcept { return capturing.load(std::memory_order_acquire); }
    bool isFull() const noexcept { return captureFull.load(std::memory_order_acquire); }
    std::int64_t captured() const noexcept { return capturedSamples.load(std::memory_order_acquire); }
    // How many captured samples ago the side-chain last carried signal (a block above
    // kSignalRms); the whole capture when it never did.
    std::int64_t samplesSinceReferenceSignal() const noexcept {
        return captured() - lastReferenceSignal.load(std::memory_order_acquire);
    }
    // A side-chain block below this RMS (about -80 dBFS) carries no signal.
    static constexpr double kSignalRms = 1e-4;

    // [audio thread] One block of the host's audio. While capturing and `playing`, it is
    // appended to the capture; otherwise the main input goes into the lead (a stopped
    // transport empties it: what plays next does not follow on). A block with fewer
    // channels than prepared repeats its last channel; with none (or no side-chain)
    // zeros are written.
    void write(const float* const* main, int mainChannels, const float* const* side, int sideChannels, int numSamples,
               bool playing) noexcept;

    // [message thread, capture stopped] The first `n` samples as a reference + target set.
    vt::AudioSet makeSet(std::int64_t n, double sampleRate) const;
    // [message thread, capture stopped, lead frozen] The main input that played just
    // before the capture, oldest first: up to `leadLength` samples per target channel.
    std::vector<std::vector<float>> lead() const;
    // RMS over all reference channels of the first `n` samples.
    double referenceRms(std::int64_t n) const;

private:
    void keepLead(const float* const* main, int mainChannels, int numSamples) noexcept;

    juce::AudioBuffer<float> captureTarget;
    juce::AudioBuffer<float> captureReference;
    // A ring of the main input between captures; leadEnd is where the next sample goes.
    // Written by the audio thread only while not frozen, read only while frozen.
    juce::AudioBuffer<float> leadRing;
    int leadEnd = 0;
    int leadFilled = 0;
    std::atomic<bool> leadFrozen{false};
    std::atomic<std::int64_t> capturedSamples{0};
    std::atomic<std::int64_t> lastReferenceSignal{0};  // the captured count after the last block with signal
    std::atomic<bool> capturing{false};
    std::atomic<bool> captureFull{false};
    int targetChannelCount = 0;
    int referenceChannelCount = 0;
    std::int64_t length = 0;
};

}  // namespace vtp
