// A boom/lav pair of multichannel 16-bit files for benchmarks that run the tool as a child:
// the lav 37 samples late and inverted, written block by block from seeded noise indexed by
// sample, so that the writer never holds the signal (a child's peak starts from its parent's).
// A lav whose capsule turns the phase (two all-pass sections) gives phase matching a
// compensator to fit and check.
#pragma once

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "phase/allpass.h"

namespace vt::bench {

inline constexpr long long kPairDelay = 37;  // the target lags the reference by this many samples

// Seeded noise by sample index, so that a delayed copy is written without holding the signal.
inline float noiseAt(long long n, std::uint64_t seed) {
    std::uint64_t z = static_cast<std::uint64_t>(n) * 0x9e3779b97f4a7c15ULL + seed * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    return static_cast<float>(static_cast<double>(z >> 11) / 9007199254740992.0 - 0.5);
}

// The source the boom hears: noise under a syllable-like envelope, with pauses.
inline float sourceAt(long long n, double rate) {
    if (n < 0) return 0.0f;
    const double t = static_cast<double>(n) / rate;
    const double env = std::max(0.0, std::sin(2.0 * 3.14159265358979 * 2.3 * t)) * (0.6 + 0.4 * std::sin(0.7 * t));
    return static_cast<float>(0.5 * env) * noiseAt(n, 1);
}

// boom.wav and lav.wav in `dir`, `seconds` long at `rate`, of `channels` channels each;
// the lav through the capsule's sections when `turned`.
inline void writePair(const std::filesystem::path& dir, double seconds, double rate, int channels,
                      bool turned = false) {
    const auto frames = static_cast<long long>(seconds * rate);
    SF_INFO info{};
    info.samplerate = static_cast<int>(rate);
    info.channels = channels;
    // RF64 past the 4 GB of a plain WAV file.
    const double bytes = static_cast<double>(frames) * channels * 2.0;
    info.format = (bytes > 3.9e9 ? SF_FORMAT_RF64 : SF_FORMAT_WAV) | SF_FORMAT_PCM_16;
    SNDFILE* ref = sf_open((dir / "boom.wav").c_str(), SFM_WRITE, &info);
    SNDFILE* tgt = sf_open((dir / "lav.wav").c_str(), SFM_WRITE, &info);
    constexpr long long kBlock = 1 << 16;
    std::vector<float> a(static_cast<size_t>(kBlock) * static_cast<size_t>(channels)), b(a.size());
    PhaseParams capsule;
    capsule.sections = {{0.8, 300.0, 1}, {0.7, 2000.0, 1}};
    const std::vector<allpass::ChainPass> passes =
        turned ? allpass::chainPasses(capsule, rate) : std::vector<allpass::ChainPass>{};
    // Each channel's sections carry their state from block to block.
    std::vector<std::vector<allpass::PassState>> states(static_cast<size_t>(channels),
                                                        std::vector<allpass::PassState>(passes.size()));
    std::vector<float> channel(static_cast<size_t>(kBlock));
    for (long long first = 0; first < frames; first += kBlock) {
        const long long count = std::min(kBlock, frames - first);
        for (long long i = 0; i < count; ++i) {
            const long long n = first + i;
            const float s = sourceAt(n, rate), d = sourceAt(n - kPairDelay, rate);
            for (int c = 0; c < channels; ++c) {
                const float g = 0.4f + 0.05f * static_cast<float>(c);
                a[static_cast<size_t>(i * channels + c)] = g * s + 0.01f * noiseAt(n, 10 + c);
                b[static_cast<size_t>(i * channels + c)] = -0.7f * g * d + 0.01f * noiseAt(n, 20 + c);
            }
        }
        for (int c = 0; c < channels && !passes.empty(); ++c) {
            for (long long i = 0; i < count; ++i)
                channel[static_cast<size_t>(i)] = b[static_cast<size_t>(i * channels + c)];
            for (size_t k = 0; k < passes.size(); ++k)
                allpass::runPass(passes[k], states[static_cast<size_t>(c)][k], channel.data(),
                                 static_cast<size_t>(count));
            for (long long i = 0; i < count; ++i)
                b[static_cast<size_t>(i * channels + c)] = channel[static_cast<size_t>(i)];
        }
        sf_writef_float(ref, a.data(), count);
        sf_writef_float(tgt, b.data(), count);
    }
    sf_close(ref);
    sf_close(tgt);
}

}  // namespace vt::bench
