#include "CaptureMemory.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "PluginTexts.h"

namespace vtp {

std::int64_t CaptureMemory::lengthFor(double sampleRate) {
    return static_cast<std::int64_t>(std::ceil(kMaxSeconds * std::max(sampleRate, 0.0)));
}

void CaptureMemory::prepare(int targetChannels, int referenceChannels, std::int64_t newLength) {
    capturing.store(false);
    targetChannelCount = std::max(targetChannels, 1);
    referenceChannelCount = std::max(referenceChannels, 1);
    length = std::clamp<std::int64_t>(newLength, 0, std::numeric_limits<int>::max());
    const int n = static_cast<int>(length);
    captureTarget.setSize(targetChannelCount, n);
    captureReference.setSize(referenceChannelCount, n);
    captureTarget.clear();
    captureReference.clear();
    capturedSamples.store(0);
    captureFull.store(false);
}

void CaptureMemory::start() noexcept {
    capturedSamples.store(0, std::memory_order_relaxed);
    captureFull.store(false, std::memory_order_relaxed);
    capturing.store(true, std::memory_order_release);
}

namespace {

void copyInto(juce::AudioBuffer<float>& dst, int channels, std::int64_t offset, const float* const* src,
              int srcChannels, int n) {
    const int at = static_cast<int>(offset);
    for (int c = 0; c < channels; ++c) {
        const float* from = srcChannels > 0 && src != nullptr ? src[std::min(c, srcChannels - 1)] : nullptr;
        if (from != nullptr)
            dst.copyFrom(c, at, from, n);
        else
            dst.clear(c, at, n);
    }
}

}  // namespace

void CaptureMemory::write(const float* const* main, int mainChannels, const float* const* side, int sideChannels,
                          int numSamples) noexcept {
    if (!capturing.load(std::memory_order_acquire) || numSamples <= 0) return;
    const std::int64_t k = capturedSamples.load(std::memory_order_relaxed);
    const int n = static_cast<int>(std::min<std::int64_t>(length - k, numSamples));
    if (n > 0) {
        copyInto(captureTarget, targetChannelCount, k, main, mainChannels, n);
        copyInto(captureReference, referenceChannelCount, k, side, sideChannels, n);
        capturedSamples.store(k + n, std::memory_order_release);
    }
    if (k + std::max(n, 0) >= length) {
        capturing.store(false, std::memory_order_release);
        captureFull.store(true, std::memory_order_release);
    }
}

vt::AudioSet CaptureMemory::makeSet(std::int64_t n, double sampleRate) const {
    n = std::clamp<std::int64_t>(n, 0, length);
    vt::AudioSet set;
    set.sampleRate = sampleRate;
    auto addTrack = [&](const char* id, const juce::AudioBuffer<float>& buffer, int channels) {
        vt::Track track;
        track.id = id;
        for (int c = 0; c < channels; ++c) {
            const float* data = buffer.getReadPointer(c);
            track.audio.channels.emplace_back(data, data + n);
        }
        set.tracks.push_back(std::move(track));
    };
    addTrack(text::referenceTrackId, captureReference, referenceChannelCount);
    addTrack(text::targetTrackId, captureTarget, targetChannelCount);
    return set;
}

double CaptureMemory::referenceRms(std::int64_t n) const {
    n = std::clamp<std::int64_t>(n, 0, length);
    if (n == 0) return 0.0;
    double sum = 0.0;
    for (int c = 0; c < referenceChannelCount; ++c) {
        const float* data = captureReference.getReadPointer(c);
        for (std::int64_t i = 0; i < n; ++i) sum += static_cast<double>(data[i]) * data[i];
    }
    return std::sqrt(sum / (static_cast<double>(n) * referenceChannelCount));
}

}  // namespace vtp
