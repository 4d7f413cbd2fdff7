/*
 * Records a stretch of playing audio into buffers sized ahead of time, so that writing a block
 * needs no allocation, and later hands it out as plain vectors for analysis. prepare() comes
 * first; start() then turns incoming blocks from the lead ring to the capture buffers, until
 * stop() or a full buffer ends that. The atomic flags decide which thread may touch the ring and
 * the buffers, so the order of their stores matters.
 */
#include "CaptureMemory.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "PluginTexts.h"

namespace vtp {

// Rounds up to whole samples, 48000 Hz giving 1440000; a rate of zero or below gives 0, a length
// for which hasMemory() is false once prepared.
std::int64_t CaptureMemory::lengthFor(double sampleRate) {
    return static_cast<std::int64_t>(std::ceil(kMaxSeconds * std::max(sampleRate, 0.0)));
}

void CaptureMemory::prepare(int targetChannels, int referenceChannels, std::int64_t newLength,
                            std::int64_t leadLength) {
    capturing.store(false);
    leadFrozen.store(false);
    targetChannelCount = std::max(targetChannels, 1);
    referenceChannelCount = std::max(referenceChannels, 1);
    length = std::clamp<std::int64_t>(newLength, 0, std::numeric_limits<int>::max());
    const int n = static_cast<int>(length);
    captureTarget.setSize(targetChannelCount, n);
    captureReference.setSize(referenceChannelCount, n);
    captureTarget.clear();
    captureReference.clear();
    leadRing.setSize(targetChannelCount, static_cast<int>(std::clamp<std::int64_t>(leadLength, 0, n)));
    leadRing.clear();
    leadEnd = 0;
    leadFilled = 0;
    capturedSamples.store(0);
    captureFull.store(false);
}

void CaptureMemory::start() noexcept {
    // Freezing comes before capturing is set, so a block arriving between the two stores leaves
    // the lead alone; the release store of capturing comes last so that the audio thread sees the
    // zeroed counts with it.
    leadFrozen.store(true, std::memory_order_release);
    capturedSamples.store(0, std::memory_order_relaxed);
    lastReferenceSignal.store(0, std::memory_order_relaxed);
    captureFull.store(false, std::memory_order_relaxed);
    capturing.store(true, std::memory_order_release);
}

namespace {

void copyInto(juce::AudioBuffer<float>& dst, int channels, std::int64_t offset, const float* const* src,
              int srcChannels, int n) {
    const int at = static_cast<int>(offset);
    for (int c = 0; c < channels; ++c) {
        const float* from = srcChannels > 0 && src != nullptr ? src[std::min(c, srcChannels - 1)] : nullptr;
        if (from != nullptr) dst.copyFrom(c, at, from, n);
        else dst.clear(c, at, n);
    }
}

}  // namespace

void CaptureMemory::write(const float* const* main, int mainChannels, const float* const* side, int sideChannels,
                          int numSamples, bool playing) noexcept {
    if (numSamples <= 0) return;
    if (!capturing.load(std::memory_order_acquire)) {
        // The lead stays frozen after a capture ends, until releaseLead(), because the message
        // thread may be copying the ring.
        if (leadFrozen.load(std::memory_order_acquire)) return;
        if (playing) keepLead(main, mainChannels, numSamples);
        else leadFilled = 0;
        return;
    }
    // A pause during a capture leaves no gap: the next playing block goes directly after the last
    // one.
    if (!playing) return;
    const std::int64_t k = capturedSamples.load(std::memory_order_relaxed);
    // The last block is cut to the room left: with 100 samples free, a block of 256 stores 100 and
    // the capture is full.
    const int n = static_cast<int>(std::min<std::int64_t>(length - k, numSamples));
    if (n > 0) {
        copyInto(captureTarget, targetChannelCount, k, main, mainChannels, n);
        copyInto(captureReference, referenceChannelCount, k, side, sideChannels, n);
        // The one level sum of the block: whether the side-chain carries signal now.
        double sum = 0.0;
        for (int c = 0; c < referenceChannelCount; ++c) {
            const float* d = captureReference.getReadPointer(c, static_cast<int>(k));
            for (int i = 0; i < n; ++i) sum += static_cast<double>(d[i]) * d[i];
        }
        // Compares the sum of squares with the threshold scaled by the sample count, which avoids
        // a root and a division.
        if (sum > kSignalRms * kSignalRms * static_cast<double>(n) * std::max(referenceChannelCount, 1))
            lastReferenceSignal.store(k + n, std::memory_order_release);
        capturedSamples.store(k + n, std::memory_order_release);
    }
    if (k + std::max(n, 0) >= length) {
        // Cleared before the full flag is raised, so whoever sees isFull() also finds that capture
        // no longer running.
        capturing.store(false, std::memory_order_release);
        captureFull.store(true, std::memory_order_release);
    }
}

void CaptureMemory::keepLead(const float* const* main, int mainChannels, int numSamples) noexcept {
    const int size = leadRing.getNumSamples();
    if (size == 0) return;
    // Only the newest `size` samples of a long block can matter.
    const int skip = std::max(numSamples - size, 0);
    const int n = numSamples - skip;
    // Splits the copy at the ring's end: with size 100, leadEnd 80 and 50 new samples, 20 go to
    // the end and 30 to the start, leaving leadEnd at 30.
    const int first = std::min(n, size - leadEnd);
    for (int c = 0; c < targetChannelCount; ++c) {
        const float* from = mainChannels > 0 && main != nullptr ? main[std::min(c, mainChannels - 1)] : nullptr;
        if (from != nullptr) {
            leadRing.copyFrom(c, leadEnd, from + skip, first);
            if (n > first) leadRing.copyFrom(c, 0, from + skip + first, n - first);
        } else {
            leadRing.clear(c, leadEnd, first);
            if (n > first) leadRing.clear(c, 0, n - first);
        }
    }
    leadEnd = (leadEnd + n) % size;
    leadFilled = std::min(leadFilled + n, size);
}

std::vector<std::vector<float>> CaptureMemory::lead() const {
    const int size = leadRing.getNumSamples();
    std::vector<std::vector<float>> channels(static_cast<std::size_t>(targetChannelCount));
    if (size == 0 || leadFilled == 0) return channels;
    // Adding size keeps the modulo operand from going negative: leadEnd 30 with 50 filled in a
    // ring of 100 begins at 80.
    const int begin = (leadEnd - leadFilled + size) % size;
    for (int c = 0; c < targetChannelCount; ++c) {
        const float* data = leadRing.getReadPointer(c);
        auto& out = channels[static_cast<std::size_t>(c)];
        out.reserve(static_cast<std::size_t>(leadFilled));
        for (int i = 0; i < leadFilled; ++i) out.push_back(data[(begin + i) % size]);
    }
    return channels;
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

// Pools the channels before the root: a stereo reference with 0.1 throughout one channel and
// silence in the other gives about 0.071.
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
