// Signals for the tests and benchmarks: seeded noise, an exact band-limited delay
// (a long windowed sinc in double precision, independent of the engine's short
// interpolator), simple colouring filters and espeak-ng speech resampled to any rate.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vt::testing {

std::vector<float> whiteNoise(long long n, std::uint32_t seed, float amplitude = 0.3f);

// Seeded noise (amplitude 0.5) smoothed four times by [1/4 1/2 1/4]: little energy near
// Nyquist, where the engine's short interpolator cannot be exact.
std::vector<float> smoothNoise(long long n, std::uint32_t seed);

// out[n] = x(n - delay): a positive delay makes the copy lag the input (the target
// of a reference `x` that lags by `delay` samples). Zeros outside the input.
std::vector<float> delayed(const std::vector<float>& x, double delay);

// y[n] = x(n - d(n)): a copy whose delay varies with the output time n (a moving
// source), read with the same long windowed sinc.
std::vector<float> movingDelay(const std::vector<float>& x, const std::function<double(double)>& delayAt);

// Second-order sections (RBJ cookbook) run once forwards, for colouring a target.
std::vector<float> lowShelf(const std::vector<float>& x, double sampleRate, double fcHz, double gainDb);
std::vector<float> peaking(const std::vector<float>& x, double sampleRate, double fcHz, double q, double gainDb);
std::vector<float> highPass(const std::vector<float>& x, double sampleRate, double fcHz);

// A lavalier-like copy of `boom`: delayed, with chest boost and presence dip run forwards
// and backwards (so the colouring adds no delay of its own), the polarity, and seeded hiss.
std::vector<float> lavalier(const std::vector<float>& boom, double sampleRate, double delay, int polarity, float hiss,
                            std::uint32_t seed);

// A few seconds of espeak-ng speech at `sampleRate`, peak-normalised to `peak`;
// empty when espeak-ng cannot be run. Cached per process.
std::vector<float> speech(double sampleRate, double seconds, float peak = 0.5f);

// One espeak-ng line in `voice` at `sampleRate`, peak-normalised to 0.5, not looped;
// empty when espeak-ng cannot be run. Cached per process.
std::vector<float> utterance(const std::string& voice, const std::string& text, double sampleRate);

std::vector<float> scaled(std::vector<float> x, float gain);
std::vector<float> mixed(const std::vector<float>& a, const std::vector<float>& b);

}  // namespace vt::testing
