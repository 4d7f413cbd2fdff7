/*
 * Makes and alters test audio as float vectors: seeded noise and espeak-ng speech are the sources,
 * and delays, filters, gain and mixing return new vectors. Both kinds of delay and the rate
 * conversion use one long windowed sinc, computed directly for a fixed delay and read from a table
 * where the fraction changes with the sample. Speech runs from the espeak-ng pipe through the WAV
 * parser and the resampler, is normalised to a peak, and stays in static caches behind a mutex, so
 * asking again for speech already made starts no new process.
 */
#include "support/test_signals.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <numbers>
#include <random>
#include <tuple>

namespace vt::testing {
namespace {

// Kaiser-windowed sinc, half-width 64 taps: far more accurate than the engine's
// 16-tap reader, so it can serve as the oracle for it.
constexpr int kOracleHalfWidth = 64;
// Shape of the Kaiser window: a larger value lowers the side lobes and widens the transition band.
constexpr double kOracleBeta = 8.6;

// Sums the power series of the Bessel function, building each term from the one before. For x = 2
// the terms are 1, 1, 0.25, 0.028 and so on, adding up to about 2.28. It stops once a term no
// longer changes the sum in double precision.
double besselI0(double x) {
    double sum = 1.0, term = 1.0;
    for (int k = 1; k < 60; ++k) {
        term *= (x / (2.0 * k)) * (x / (2.0 * k));
        sum += term;
        if (term < 1e-17 * sum) break;
    }
    return sum;
}

double exactKernel(double t) {
    if (std::abs(t) >= kOracleHalfWidth) return 0.0;
    // sin(pi t) / (pi t) is 0/0 at the centre, so its limit 1 is used there. At other whole t the
    // sinc is zero up to rounding, which lets a whole-sample offset reproduce the input.
    const double s = std::abs(t) < 1e-12 ? 1.0 : std::sin(std::numbers::pi * t) / (std::numbers::pi * t);
    const double u = t / kOracleHalfWidth;
    return s * besselI0(kOracleBeta * std::sqrt(std::max(0.0, 1.0 - u * u))) / besselI0(kOracleBeta);
}

// The same kernel tabulated finely and interpolated linearly (error below 1e-7):
// evaluating the Bessel series per tap would make resampling take seconds.
constexpr int kKernelSteps = 4096;
// The kernel is symmetric, so only t >= 0 is stored. For t = 0.3001, x is 1229.21, and the result
// lies 21 % of the way from entry 1229 to entry 1230. The table is built once, on first use; its
// two extra entries keep table[i + 1] in range up to the kernel's edge.
double oracleKernel(double t) {
    static const std::vector<double> table = [] {
        std::vector<double> v(static_cast<size_t>(kOracleHalfWidth) * kKernelSteps + 2);
        for (size_t i = 0; i < v.size(); ++i) v[i] = exactKernel(static_cast<double>(i) / kKernelSteps);
        return v;
    }();
    const double x = std::abs(t) * kKernelSteps;
    if (x >= static_cast<double>(kOracleHalfWidth) * kKernelSteps) return 0.0;
    const auto i = static_cast<size_t>(x);
    const double f = x - static_cast<double>(i);
    return table[i] * (1.0 - f) + table[i + 1] * f;
}

// Coefficients already divided by a0, which is why a0 has no field; normalised() does the
// division.
struct Biquad {
    double b0, b1, b2, a1, a2;
};

// Keeps two state values in double precision, starting from silence. s1 must be updated before s2,
// since it needs the s2 of the previous sample.
std::vector<float> runBiquad(const std::vector<float>& x, const Biquad& q) {
    std::vector<float> y(x.size());
    double s1 = 0.0, s2 = 0.0;
    for (size_t i = 0; i < x.size(); ++i) {
        const double in = x[i];
        const double out = q.b0 * in + s1;
        s1 = q.b1 * in - q.a1 * out + s2;
        s2 = q.b2 * in - q.a2 * out;
        y[i] = static_cast<float>(out);
    }
    return y;
}

Biquad normalised(double b0, double b1, double b2, double a0, double a1, double a2) {
    return {b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0};
}

// Reads a canonical 16-bit PCM mono WAV as espeak-ng writes it.
bool parseWav(const std::vector<unsigned char>& bytes, std::vector<float>& out, double& rate) {
    if (bytes.size() < 44 || std::memcmp(bytes.data(), "RIFF", 4) != 0) return false;
    // The chunks start after the 12 bytes of RIFF tag, size and form type. Chunks other than the
    // two handled below are skipped by their size.
    size_t pos = 12;
    int channels = 1, bits = 16;
    while (pos + 8 <= bytes.size()) {
        const char* id = reinterpret_cast<const char*>(&bytes[pos]);
        std::uint32_t size = bytes[pos + 4] | (bytes[pos + 5] << 8) | (bytes[pos + 6] << 16) |
                             (static_cast<std::uint32_t>(bytes[pos + 7]) << 24);
        pos += 8;
        if (std::memcmp(id, "fmt ", 4) == 0 && pos + 16 <= bytes.size()) {
            channels = bytes[pos + 2] | (bytes[pos + 3] << 8);
            rate = bytes[pos + 4] | (bytes[pos + 5] << 8) | (bytes[pos + 6] << 16);
            bits = bytes[pos + 14] | (bytes[pos + 15] << 8);
        } else if (std::memcmp(id, "data", 4) == 0) {
            // espeak-ng streaming to stdout leaves the size field unset
            const size_t avail = bytes.size() - pos;
            // An unset or too large size means that the data runs to the end of what was read.
            const size_t n = (size == 0 || size == 0xFFFFFFFFu || size > avail) ? avail : size;
            if (bits != 16 || channels < 1) return false;
            // Rounds down to whole frames; the loop then takes the first channel of each.
            const size_t frames = n / (2 * static_cast<size_t>(channels));
            out.resize(frames);
            for (size_t i = 0; i < frames; ++i) {
                const size_t at = pos + i * 2 * static_cast<size_t>(channels);
                // The cast to 16 bits restores the sign: bytes 00 80 make 32768, which becomes
                // -32768 and then -1.0.
                const auto v = static_cast<std::int16_t>(bytes[at] | (bytes[at + 1] << 8));
                out[i] = static_cast<float>(v / 32768.0);
            }
            return true;
        }
        // Chunks are padded to an even length, so one of 5 bytes takes up 6.
        pos += size + (size & 1u);
    }
    return false;
}

std::vector<float> resample(const std::vector<float>& x, double fromRate, double toRate) {
    if (fromRate == toRate) return x;
    // Input samples per output sample: from 22050 to 48000 Hz it is 0.459, so 22050 samples become
    // 48000.
    const double ratio = fromRate / toRate;
    const double cutoff = std::min(1.0, 1.0 / ratio);  // low-pass when decimating
    const auto n = static_cast<long long>(std::floor(x.size() / ratio));
    std::vector<float> y(static_cast<size_t>(std::max(0LL, n)));
    for (long long i = 0; i < n; ++i) {
        const double centre = i * ratio;
        const auto base = static_cast<long long>(std::floor(centre));
        double acc = 0.0;
        for (long long k = base - kOracleHalfWidth + 1; k <= base + kOracleHalfWidth; ++k) {
            if (k < 0 || k >= static_cast<long long>(x.size())) continue;
            // Scaling the argument by the cutoff stretches the kernel when decimating, and the
            // factor in front offsets its larger sum. From 96 to 48 kHz both are 0.5; when the
            // rate goes up both are 1.
            acc += x[static_cast<size_t>(k)] * cutoff * oracleKernel((centre - k) * cutoff);
        }
        y[static_cast<size_t>(i)] = static_cast<float>(acc);
    }
    return y;
}

}  // namespace

std::vector<float> whiteNoise(long long n, std::uint32_t seed, float amplitude) {
    // A fixed seed makes the noise repeatable, so a test sees the same samples on each run with
    // the same standard library.
    std::mt19937 rng(seed);
    std::normal_distribution<float> dist(0.0f, amplitude);
    std::vector<float> out(static_cast<size_t>(std::max(0LL, n)));
    // amplitude is the standard deviation, not the peak; the clamp catches the rare large values.
    for (auto& v : out) v = std::clamp(dist(rng), -0.95f, 0.95f);
    return out;
}

std::vector<float> smoothNoise(long long n, std::uint32_t seed) {
    std::vector<float> x = whiteNoise(n, seed, 0.5f);
    // Each pass is a symmetric average, so it dulls the noise without shifting it. At a quarter of
    // the sample rate one pass halves the amplitude, and four leave a sixteenth.
    for (int pass = 0; pass < 4; ++pass) {
        std::vector<float> y(x.size(), 0.0f);
        for (size_t i = 0; i < x.size(); ++i) {
            const float a = i > 0 ? x[i - 1] : 0.0f, c = i + 1 < x.size() ? x[i + 1] : 0.0f;
            y[i] = 0.25f * a + 0.5f * x[i] + 0.25f * c;
        }
        x.swap(y);
    }
    return x;
}

std::vector<float> delayed(const std::vector<float>& x, double delay) {
    const auto n = static_cast<long long>(x.size());
    std::vector<float> out(x.size(), 0.0f);
    // Floor keeps the fraction in [0, 1) for negative delays too: -2.25 splits into -3 and 0.75.
    const double whole = std::floor(delay);
    const double frac = delay - whole;
    // A whole-sample delay is a plain copy, exact to the bit. Samples moved past either end are
    // lost, and the gap stays zero.
    if (frac == 0.0) {
        const auto d = static_cast<long long>(whole);
        for (long long i = 0; i < n; ++i)
            if (i - d >= 0 && i - d < n) out[static_cast<size_t>(i)] = x[static_cast<size_t>(i - d)];
        return out;
    }
    // The fraction is the same for each output sample, so one set of 128 taps serves the whole
    // signal and can use the exact kernel.
    std::vector<double> kernel(2 * kOracleHalfWidth);
    // out[i] = sum_k x[k] h(i - delay - k); with k = i - whole - m, the argument is m - frac.
    for (int j = 0; j < 2 * kOracleHalfWidth; ++j) kernel[j] = exactKernel((j - kOracleHalfWidth + 1) - frac);
    const auto d = static_cast<long long>(whole);
    for (long long i = 0; i < n; ++i) {
        double acc = 0.0;
        for (int j = 0; j < 2 * kOracleHalfWidth; ++j) {
            const long long k = i - d - (j - kOracleHalfWidth + 1);
            if (k >= 0 && k < n) acc += x[static_cast<size_t>(k)] * kernel[j];
        }
        out[static_cast<size_t>(i)] = static_cast<float>(acc);
    }
    return out;
}

std::vector<float> movingDelay(const std::vector<float>& x, const std::function<double(double)>& delayAt) {
    const auto n = static_cast<long long>(x.size());
    std::vector<float> y(x.size());
    for (long long i = 0; i < n; ++i) {
        // The delay is looked up at the output sample: with a delay of 2.5 at i = 100 the input is
        // read at 97.5, from samples 34 to 161. Samples outside the input count as silence.
        const double at = static_cast<double>(i) - delayAt(static_cast<double>(i));
        const auto base = static_cast<long long>(std::floor(at));
        double acc = 0.0;
        for (long long k = base - kOracleHalfWidth + 1; k <= base + kOracleHalfWidth; ++k)
            if (k >= 0 && k < n) acc += x[static_cast<size_t>(k)] * oracleKernel(at - static_cast<double>(k));
        y[static_cast<size_t>(i)] = static_cast<float>(acc);
    }
    return y;
}

std::vector<float> lowShelf(const std::vector<float>& x, double sampleRate, double fcHz, double gainDb) {
    // Dividing by 40 gives the square root of the linear gain; the coefficients apply it twice.
    // For 6 dB, A is 1.41, and the gain far below fcHz reaches A * A = 2.
    const double A = std::pow(10.0, gainDb / 40.0);
    const double w = 2.0 * std::numbers::pi * fcHz / sampleRate;
    const double c = std::cos(w), s = std::sin(w);
    const double alpha = s / 2.0 * std::sqrt(2.0);
    const double sq = 2.0 * std::sqrt(A) * alpha;
    return runBiquad(x, normalised(A * ((A + 1) - (A - 1) * c + sq), 2 * A * ((A - 1) - (A + 1) * c),
                                   A * ((A + 1) - (A - 1) * c - sq), (A + 1) + (A - 1) * c + sq,
                                   -2 * ((A - 1) + (A + 1) * c), (A + 1) + (A - 1) * c - sq));
}

std::vector<float> peaking(const std::vector<float>& x, double sampleRate, double fcHz, double q, double gainDb) {
    // The gain at fcHz is A * A, that is gainDb; a larger q narrows the peak. At 0 dB, A is 1,
    // numerator and denominator agree, and the signal passes unchanged.
    const double A = std::pow(10.0, gainDb / 40.0);
    const double w = 2.0 * std::numbers::pi * fcHz / sampleRate;
    const double alpha = std::sin(w) / (2.0 * q);
    const double c = std::cos(w);
    return runBiquad(x, normalised(1 + alpha * A, -2 * c, 1 - alpha * A, 1 + alpha / A, -2 * c, 1 - alpha / A));
}

std::vector<float> highPass(const std::vector<float>& x, double sampleRate, double fcHz) {
    const double w = 2.0 * std::numbers::pi * fcHz / sampleRate;
    // Dividing by sqrt(2) sets the Q to 0.707, the Butterworth response, 3 dB down at fcHz. The
    // numerator coefficients sum to zero, so a constant offset is removed.
    const double alpha = std::sin(w) / std::sqrt(2.0);
    const double c = std::cos(w);
    return runBiquad(x, normalised((1 + c) / 2, -(1 + c), (1 + c) / 2, 1 + alpha, -2 * c, 1 - alpha));
}

namespace {

// espeak-ng's output for one line, resampled; empty when it cannot be run.
std::vector<float> spoken(const std::string& voice, const std::string& text, double sampleRate) {
    // The text stands between double quotes in a shell command and the voice stands bare, so both
    // must be free of quotes and of characters the shell expands.
    FILE* pipe = popen(("espeak-ng -v " + voice + " -s 165 --stdout \"" + text + "\" 2>/dev/null").c_str(), "r");
    if (!pipe) return {};
    std::vector<unsigned char> bytes;
    unsigned char buf[65536];
    size_t got;
    while ((got = fread(buf, 1, sizeof buf, pipe)) > 0) bytes.insert(bytes.end(), buf, buf + got);
    pclose(pipe);

    std::vector<float> raw;
    double rate = 0.0;
    // popen succeeds even when the shell finds no espeak-ng, so that failure only shows here, as
    // output that does not parse.
    if (!parseWav(bytes, raw, rate) || rate <= 0.0 || raw.empty()) return {};
    return resample(raw, rate, sampleRate);
}

void normalise(std::vector<float>& x, float peak) {
    float maxAbs = 0.0f;
    for (float v : x) maxAbs = std::max(maxAbs, std::abs(v));
    // Silence has no peak to scale by and is left as it is.
    if (maxAbs > 0.0f)
        for (auto& v : x) v = v / maxAbs * peak;
}

}  // namespace

std::vector<float> speech(double sampleRate, double seconds, float peak) {
    static std::mutex mutex;
    static std::map<std::pair<double, double>, std::vector<float>> cache;
    std::lock_guard<std::mutex> lock(mutex);
    const auto key = std::make_pair(sampleRate, seconds);
    // The cache holds the signal at peak 1, so the peak is not part of the key and one entry
    // serves each level.
    if (auto it = cache.find(key); it != cache.end()) return scaled(it->second, peak);

    static const char* kText =
        "The quick brown fox jumps over the lazy dog. Take two, scene four, camera A. "
        "She sells sea shells by the sea shore, and the shells she sells are surely sea shells. "
        "Peter Piper picked a peck of pickled peppers. How much wood would a woodchuck chuck.";
    const auto out = spoken("en", kText, sampleRate);
    // Returns before anything is stored, so a failure is tried again on the next call.
    if (out.empty()) return {};
    const auto want = static_cast<size_t>(std::llround(seconds * sampleRate));
    // Loop the phrase when more is asked for than it lasts.
    std::vector<float> looped(want);
    // The modulo restarts the phrase at its first sample when out is used up, and cuts it when
    // fewer samples are wanted.
    for (size_t i = 0; i < want; ++i) looped[i] = out[i % out.size()];
    normalise(looped, 1.0f);
    cache[key] = looped;
    return scaled(looped, peak);
}

std::vector<float> utterance(const std::string& voice, const std::string& text, double sampleRate) {
    static std::mutex mutex;
    static std::map<std::tuple<std::string, std::string, double>, std::vector<float>> cache;
    // Held while espeak-ng runs, so a second thread asking for the same line waits and then finds
    // it in the cache.
    std::lock_guard<std::mutex> lock(mutex);
    const auto key = std::make_tuple(voice, text, sampleRate);
    if (auto it = cache.find(key); it != cache.end()) return it->second;
    auto out = spoken(voice, text, sampleRate);
    normalise(out, 0.5f);
    // Unlike speech(), this also stores an empty result, so a failed line is not tried again in
    // this process.
    cache[key] = out;
    return out;
}

std::vector<float> scaled(std::vector<float> x, float gain) {
    for (auto& v : x) v *= gain;
    return x;
}

std::vector<float> lavalier(const std::vector<float>& boom, double sampleRate, double delay, int polarity, float hiss,
                            std::uint32_t seed) {
    // Filters, then reverses. Applied twice, the second reversal restores the order and the phase
    // shifts cancel, while the gains double: the 2 dB shelf becomes 4 dB and the -1.5 dB dip -3
    // dB.
    const auto colour = [sampleRate](std::vector<float> x) {
        x = peaking(lowShelf(x, sampleRate, 200, 2), sampleRate, 3500, 1.0, -1.5);
        std::reverse(x.begin(), x.end());
        return x;
    };
    auto t = scaled(colour(colour(delayed(boom, delay))), static_cast<float>(polarity));
    return mixed(t, whiteNoise(static_cast<long long>(t.size()), seed, hiss));
}

std::vector<float> mixed(const std::vector<float>& a, const std::vector<float>& b) {
    // The shorter signal counts as silence past its end. The sum is not limited, so it may go
    // beyond 1.0.
    std::vector<float> out(std::max(a.size(), b.size()), 0.0f);
    for (size_t i = 0; i < a.size(); ++i) out[i] += a[i];
    for (size_t i = 0; i < b.size(); ++i) out[i] += b[i];
    return out;
}

}  // namespace vt::testing
