#include "dsp/fractional_delay.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "dsp/cpu_features.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace vt {

namespace {

constexpr double kBeta = 5.5;
constexpr double kInvI0Beta = 0.023422141030646812;  // 1 / I0(5.5)
// Outputs read at once by the shifted reader: enough independent sums to hide the
// latency of each one's additions.
constexpr int kLanes = 8;

// Outputs [i, last) in groups of kLanes, output k summing weights[j] * x[k * step + j]
// over j in ascending order; returns where the groups stopped. The group's sums sit in
// one vector (the compiler's generic vectors, split into what the target has), so each
// lane does exactly the scalar loop's multiplications and additions in its order.
// `Step` fixes the stride at compile time (0: the runtime `step`).
typedef float LaneFloats __attribute__((vector_size(4 * kLanes)));
typedef double LaneDoubles __attribute__((vector_size(8 * kLanes)));

template <long long Step>
long long laneSums(const float* data, long long base, long long step, const double* weights, long long i,
                   long long last, float* out) {
    constexpr int kTapCount = FractionalDelay::kTaps;
    const long long stride = Step != 0 ? Step : step;
    for (; i + kLanes <= last; i += kLanes) {
        const float* xi = data + (base + i * stride);
        LaneDoubles sum = {};
        for (int j = 0; j < kTapCount; ++j) {
            LaneFloats x;
            if constexpr (Step == 1) {
                std::memcpy(&x, xi + j, sizeof x);
            } else {
                for (int q = 0; q < kLanes; ++q) x[q] = xi[q * stride + j];
            }
            sum += weights[j] * __builtin_convertvector(x, LaneDoubles);
        }
        const LaneFloats result = __builtin_convertvector(sum, LaneFloats);
        std::memcpy(out + i, &result, sizeof result);
    }
    return i;
}

// Outputs per chunk of widenedSums().
constexpr long long kChunk = 256;

// laneSums() for the strides of 1 and 2, the same sums in the same order: a chunk of
// the samples is widened to double once, split by the stride's phase, so that every
// tap of a group reads consecutive doubles (sample base + (i + m) * Step + p at wide[p][m]).
template <long long Step>
[[gnu::always_inline]] inline long long widenedSums(const float* data, long long base, const double* weights,
                                                    long long i, long long last, float* out) {
    static_assert(Step == 1 || Step == 2);
    constexpr int kTapCount = FractionalDelay::kTaps;
    constexpr long long kReach = (kTapCount - 1) / Step;  // beyond the chunk's last output
    double wide[Step][kChunk + kReach];
    while (i + kLanes <= last) {
        const long long c = std::min(kChunk, (last - i) / kLanes * kLanes);
        const float* x = data + (base + i * Step);
        for (long long p = 0; p < Step; ++p)
            for (long long m = 0; m < c + kReach; ++m) wide[p][m] = x[m * Step + p];
        for (long long k = 0; k < c; k += kLanes) {
            LaneDoubles sum = {};
            for (int j = 0; j < kTapCount; ++j) {
                LaneDoubles v;
                std::memcpy(&v, &wide[j % Step][k + j / Step], sizeof v);
                sum += weights[j] * v;
            }
            const LaneFloats result = __builtin_convertvector(sum, LaneFloats);
            std::memcpy(out + i + k, &result, sizeof result);
        }
        i += c;
    }
    return i;
}

// The same code for the baseline instruction set and, picked at run time, for AVX2
// (wider vectors only: no fused multiply-add, which would round differently).
template <long long Step>
long long widenedSumsBaseline(const float* data, long long base, const double* weights, long long i, long long last,
                              float* out) {
    return widenedSums<Step>(data, base, weights, i, last, out);
}
#if defined(__x86_64__) && defined(__GNUC__)
// widenedSums() in AVX2 registers, written out: the generic eight-lane vector went through
// the stack at every tap. Two groups at a time, so that four sums wait on their additions
// side by side; each lane still multiplies and adds exactly as the scalar loop does.
template <long long Step>
__attribute__((target("avx2"))) long long widenedSumsAvx2(const float* data, long long base, const double* weights,
                                                          long long i, long long last, float* out) {
    static_assert(Step == 1 || Step == 2);
    static_assert(kLanes == 8);
    constexpr int kTapCount = FractionalDelay::kTaps;
    constexpr long long kReach = (kTapCount - 1) / Step;
    double wide[Step][kChunk + kReach];
    while (i + kLanes <= last) {
        const long long c = std::min(kChunk, (last - i) / kLanes * kLanes);
        const float* x = data + (base + i * Step);
        for (long long p = 0; p < Step; ++p)
            for (long long m = 0; m < c + kReach; ++m) wide[p][m] = x[m * Step + p];
        long long k = 0;
        for (; k + 2 * kLanes <= c; k += 2 * kLanes) {
            __m256d s0 = _mm256_setzero_pd(), s1 = s0, s2 = s0, s3 = s0;
            for (int j = 0; j < kTapCount; ++j) {
                const __m256d w = _mm256_set1_pd(weights[j]);
                const double* v = &wide[j % Step][k + j / Step];
                s0 = _mm256_add_pd(s0, _mm256_mul_pd(w, _mm256_loadu_pd(v)));
                s1 = _mm256_add_pd(s1, _mm256_mul_pd(w, _mm256_loadu_pd(v + 4)));
                s2 = _mm256_add_pd(s2, _mm256_mul_pd(w, _mm256_loadu_pd(v + 8)));
                s3 = _mm256_add_pd(s3, _mm256_mul_pd(w, _mm256_loadu_pd(v + 12)));
            }
            float* o = out + i + k;
            _mm_storeu_ps(o, _mm256_cvtpd_ps(s0));
            _mm_storeu_ps(o + 4, _mm256_cvtpd_ps(s1));
            _mm_storeu_ps(o + 8, _mm256_cvtpd_ps(s2));
            _mm_storeu_ps(o + 12, _mm256_cvtpd_ps(s3));
        }
        for (; k < c; k += kLanes) {
            __m256d s0 = _mm256_setzero_pd(), s1 = s0;
            for (int j = 0; j < kTapCount; ++j) {
                const __m256d w = _mm256_set1_pd(weights[j]);
                const double* v = &wide[j % Step][k + j / Step];
                s0 = _mm256_add_pd(s0, _mm256_mul_pd(w, _mm256_loadu_pd(v)));
                s1 = _mm256_add_pd(s1, _mm256_mul_pd(w, _mm256_loadu_pd(v + 4)));
            }
            _mm_storeu_ps(out + i + k, _mm256_cvtpd_ps(s0));
            _mm_storeu_ps(out + i + k + 4, _mm256_cvtpd_ps(s1));
        }
        i += c;
    }
    return i;
}

// The eight doubles as floats, rounded as every other path rounds them (the masked form:
// the plain one trips this compiler's uninitialised-value warning).
__attribute__((target("avx512f"))) inline __m256 narrowed(__m512d v) {
    return _mm512_maskz_cvtpd_ps(static_cast<__mmask8>(0xff), v);
}

// The same with eight-double registers, four groups at a time.
template <long long Step>
__attribute__((target("avx512f"))) long long widenedSumsAvx512(const float* data, long long base, const double* weights,
                                                               long long i, long long last, float* out) {
    static_assert(Step == 1 || Step == 2);
    static_assert(kLanes == 8);
    constexpr int kTapCount = FractionalDelay::kTaps;
    constexpr long long kReach = (kTapCount - 1) / Step;
    double wide[Step][kChunk + kReach];
    while (i + kLanes <= last) {
        const long long c = std::min(kChunk, (last - i) / kLanes * kLanes);
        const float* x = data + (base + i * Step);
        for (long long p = 0; p < Step; ++p)
            for (long long m = 0; m < c + kReach; ++m) wide[p][m] = x[m * Step + p];
        long long k = 0;
        for (; k + 4 * kLanes <= c; k += 4 * kLanes) {
            __m512d s0 = _mm512_setzero_pd(), s1 = s0, s2 = s0, s3 = s0;
            for (int j = 0; j < kTapCount; ++j) {
                const __m512d w = _mm512_set1_pd(weights[j]);
                const double* v = &wide[j % Step][k + j / Step];
                s0 = _mm512_add_pd(s0, _mm512_mul_pd(w, _mm512_loadu_pd(v)));
                s1 = _mm512_add_pd(s1, _mm512_mul_pd(w, _mm512_loadu_pd(v + 8)));
                s2 = _mm512_add_pd(s2, _mm512_mul_pd(w, _mm512_loadu_pd(v + 16)));
                s3 = _mm512_add_pd(s3, _mm512_mul_pd(w, _mm512_loadu_pd(v + 24)));
            }
            float* o = out + i + k;
            _mm256_storeu_ps(o, narrowed(s0));
            _mm256_storeu_ps(o + 8, narrowed(s1));
            _mm256_storeu_ps(o + 16, narrowed(s2));
            _mm256_storeu_ps(o + 24, narrowed(s3));
        }
        for (; k < c; k += kLanes) {
            __m512d s0 = _mm512_setzero_pd();
            for (int j = 0; j < kTapCount; ++j) {
                const double* v = &wide[j % Step][k + j / Step];
                s0 = _mm512_add_pd(s0, _mm512_mul_pd(_mm512_set1_pd(weights[j]), _mm512_loadu_pd(v)));
            }
            _mm256_storeu_ps(out + i + k, narrowed(s0));
        }
        i += c;
    }
    return i;
}
#endif

template <long long Step>
long long stridedSums(const float* data, long long base, const double* weights, long long i, long long last,
                      float* out) {
#if defined(__x86_64__) && defined(__GNUC__)
    if (hasAvx512()) return widenedSumsAvx512<Step>(data, base, weights, i, last, out);
    if (hasAvx2()) return widenedSumsAvx2<Step>(data, base, weights, i, last, out);
#endif
    return widenedSumsBaseline<Step>(data, base, weights, i, last, out);
}
constexpr double kHalfWidthInv = 0.125;  // 1 / 8 taps either side
constexpr double kWholeTolerance = 1e-6;
constexpr long long kZeroReach = 8;  // zero mode: nothing is read this far outside
// Below this magnitude a position's rounding (2^-23 at most) is far below kWholeTolerance.
constexpr double kExactPositions = 1073741824.0;  // 2^30

// Modified Bessel function of the first kind, order 0, by its power series.
double besselI0(double x) {
    const double half = 0.5 * x;
    double root = 1.0;  // (x/2)^k / k!
    double sum = 0.0;
    for (int k = 0; k <= 25; ++k) {
        if (k > 0) root *= half / k;
        const double term = root * root;
        sum += term;
        if (term < 1e-16 * sum) break;
    }
    return sum;
}

// Reflection with the edge sample repeated (-1 -> 0, len -> len - 1); it is periodic
// in 2 len, so a far position costs no more than a near one.
inline long long mirrorOffset(long long o, long long len) {
    if (o >= 0 && o < len) return o;
    const long long period = 2 * len;
    long long r = o % period;
    if (r < 0) r += period;
    return r < len ? r : period - 1 - r;
}

}  // namespace

FractionalDelay::FractionalDelay() {
    for (int p = 0; p < kRows; ++p) {
        const double a = static_cast<double>(p) / 256.0;
        std::array<double, kTaps> c{};
        double sum = 0.0;
        for (int j = 0; j < kTaps; ++j) {
            const double t = static_cast<double>(j - kCentreTap) - a;
            const double pt = std::numbers::pi * t;
            const double s = std::fabs(t) < 1e-12 ? 1.0 : std::sin(pt) / pt;
            const double u = t * kHalfWidthInv;
            const double w =
                std::fabs(u) <= 1.0 ? besselI0(kBeta * std::sqrt(std::max(0.0, 1.0 - u * u))) * kInvI0Beta : 0.0;
            c[static_cast<size_t>(j)] = s * w;
            sum += s * w;
        }
        const double scale = sum > 1e-12 ? 1.0 / sum : 1.0;
        for (int j = 0; j < kTaps; ++j)
            table_[static_cast<size_t>(p)][static_cast<size_t>(j)] =
                static_cast<float>(c[static_cast<size_t>(j)] * scale);
    }
}

const FractionalDelay* FractionalDelay::shared() {
    static const FractionalDelay instance;
    return &instance;
}

float FractionalDelay::read(const float* data, long long first, long long end, double pos, bool mirror,
                            long long fadeLength) const {
    return readFrom(data, 0, first, end, pos, mirror, fadeLength);
}

float FractionalDelay::readFrom(const float* data, long long dataFirst, long long first, long long end, double pos,
                                bool mirror, long long fadeLength) const {
    if (end <= first) return 0.0f;
    // A NaN position would reach an undefined float-to-integer conversion below.
    if (std::isnan(pos)) return 0.0f;

    double g = 1.0;
    const double lo = static_cast<double>(first);
    const double hi = static_cast<double>(end - 1);
    if (pos < lo || pos > hi) {
        if (mirror) {
            if (fadeLength < 1) return 0.0f;
            const double dist = pos < lo ? lo - pos : pos - hi;
            const double fade = static_cast<double>(fadeLength);
            if (dist >= fade) return 0.0f;
            g = 0.5 * (1.0 + std::cos(std::numbers::pi * dist / fade));
        } else if (pos <= static_cast<double>(first - kZeroReach) || pos >= static_cast<double>(end + kZeroReach)) {
            return 0.0f;
        }
    }

    const long long len = end - first;
    auto mirrored = [&](long long k) { return data[first + mirrorOffset(k - first, len) - dataFirst]; };

    const double nearest = std::round(pos);
    if (std::fabs(pos - nearest) < kWholeTolerance) {
        const long long n = static_cast<long long>(nearest);
        if (!mirror) return n >= first && n < end ? data[n - dataFirst] : 0.0f;
        return static_cast<float>(g * static_cast<double>(mirrored(n)));
    }

    const double d = std::floor(pos);
    const double v = (pos - d) * 256.0;
    const int r = std::clamp(static_cast<int>(v), 0, kRows - 2);
    const double f = v - static_cast<double>(r);
    const float* k0 = table_[static_cast<size_t>(r)].data();
    const float* k1 = table_[static_cast<size_t>(r + 1)].data();
    const long long base = static_cast<long long>(d) - kCentreTap;

    double sum = 0.0;
    if (base >= first && base + kTaps <= end) {
        const float* x = data + (base - dataFirst);
        for (int j = 0; j < kTaps; ++j) sum += ((1.0 - f) * k0[j] + f * k1[j]) * static_cast<double>(x[j]);
    } else if (mirror) {
        for (int j = 0; j < kTaps; ++j)
            sum += ((1.0 - f) * k0[j] + f * k1[j]) * static_cast<double>(mirrored(base + j));
    } else {
        for (int j = 0; j < kTaps; ++j) {
            const long long k = base + j;
            if (k >= first && k < end)
                sum += ((1.0 - f) * k0[j] + f * k1[j]) * static_cast<double>(data[k - dataFirst]);
        }
    }
    return static_cast<float>(g * sum);
}

void FractionalDelay::readShifted(const float* data, long long first, long long end, long long start, long long step,
                                  long long count, double shift, float* out) const {
    readShiftedFrom(data, 0, first, end, start, step, count, shift, out);
}

void FractionalDelay::readInterior(const float* data, long long from, long long to, double shift, float sign,
                                   float* out) const {
    readInteriorFrom(data, 0, from, to, shift, sign, out);
}

float FractionalDelay::read(const SignalSpan& signal, long long first, long long end, double pos, bool mirror,
                            long long fadeLength) const {
    return readFrom(signal.samples, signal.first, first, end, pos, mirror, fadeLength);
}

void FractionalDelay::readInterior(const SignalSpan& signal, long long from, long long to, double shift, float sign,
                                   float* out) const {
    readInteriorFrom(signal.samples, signal.first, from, to, shift, sign, out);
}

void FractionalDelay::readInteriorFrom(const float* data, long long dataFirst, long long from, long long to,
                                       double shift, float sign, float* out) const {
    if (to <= from) return;
    const double floorShift = std::floor(shift);
    const double v = (shift - floorShift) * 256.0;
    const int r = std::clamp(static_cast<int>(v), 0, kRows - 2);
    const double f = v - static_cast<double>(r);
    const float* k0 = row(r);
    const float* k1 = row(r + 1);
    double w[kTaps];
    for (int j = 0; j < kTaps; ++j) w[j] = (1.0 - f) * k0[j] + f * k1[j];
    const long long offset = static_cast<long long>(floorShift) - kCentreTap;
    for (long long k = from; k < to; ++k) {
        const float* xk = data + (k + offset - dataFirst);
        // Four partial sums break the dependency chain of one long accumulation.
        double acc[4] = {0.0, 0.0, 0.0, 0.0};
        for (int j = 0; j < kTaps; j += 4)
            for (int q = 0; q < 4; ++q) acc[q] += w[j + q] * static_cast<double>(xk[j + q]);
        out[k - from] = sign * static_cast<float>((acc[0] + acc[1]) + (acc[2] + acc[3]));
    }
}

FractionalDelay::Reach FractionalDelay::reach(long long from, long long to, double shift) {
    if (!std::isfinite(shift) || to < from) return {from, from};
    const double lo = std::floor(static_cast<double>(from) + shift);
    const double hi = std::floor(static_cast<double>(to) + shift);
    // One sample of slack either side covers the whole-sample path's rounding.
    return {static_cast<long long>(lo) - kCentreTap - 1, static_cast<long long>(hi) - kCentreTap + kTaps + 1};
}

void FractionalDelay::readShifted(const SignalSpan& signal, long long first, long long end, long long start,
                                  long long step, long long count, double shift, float* out) const {
    // Samples outside the span are never read, even by a caller that asked too little of it.
    readShiftedFrom(signal.samples, signal.first, std::max(first, signal.first), std::min(end, signal.end()), start,
                    step, count, shift, out);
}

void FractionalDelay::readShiftedFrom(const float* data, long long dataFirst, long long first, long long end,
                                      long long start, long long step, long long count, double shift,
                                      float* out) const {
    if (count <= 0) return;
    const double whole = std::floor(shift);
    const double fraction = shift - whole;
    auto slow = [&](long long i) {
        out[i] = readFrom(data, dataFirst, first, end, static_cast<double>(start + i * step) + shift, false, 0);
    };
    // Near-whole shifts take read()'s direct path, which this kernel would not reproduce.
    if (!std::isfinite(shift) || fraction < kWholeTolerance || fraction > 1.0 - kWholeTolerance) {
        // Well inside the tolerance and at positions whose rounding is far finer than it,
        // every read takes that path: the sample at the nearest position, or zero.
        const double lastPos = static_cast<double>(start + (count - 1) * step) + shift;
        const double startPos = static_cast<double>(start) + shift;
        if (std::isfinite(shift) && std::min(fraction, 1.0 - fraction) < 0.5 * kWholeTolerance &&
            std::max(std::fabs(startPos), std::fabs(lastPos)) < kExactPositions) {
            const long long offset = static_cast<long long>(whole) + (fraction < 0.5 ? 0 : 1);
            for (long long i = 0; i < count; ++i) {
                const long long n = start + i * step + offset;
                out[i] = n >= first && n < end ? data[n - dataFirst] : 0.0f;
            }
            return;
        }
        for (long long i = 0; i < count; ++i) slow(i);
        return;
    }
    const double v = fraction * 256.0;
    const int r = std::clamp(static_cast<int>(v), 0, kRows - 2);
    const double f = v - static_cast<double>(r);
    const float* k0 = table_[static_cast<size_t>(r)].data();
    const float* k1 = table_[static_cast<size_t>(r + 1)].data();
    std::array<double, kTaps> weights;
    for (int j = 0; j < kTaps; ++j) weights[static_cast<size_t>(j)] = (1.0 - f) * k0[j] + f * k1[j];

    const long long offset = static_cast<long long>(whole) - kCentreTap;
    // Outputs whose taps all lie inside [first, end): from the first such i to the last.
    const auto inside = [&](long long i) {
        const long long base = start + i * step + offset;
        return base >= first && base + kTaps <= end;
    };
    long long i = 0;
    for (; i < count && !inside(i); ++i) slow(i);
    long long last = count;
    while (last > i && !inside(last - 1)) --last;
    // Several outputs at once, each summed over its taps in the same order as one at a
    // time: the same bits, with independent chains instead of one long dependent one.
    const long long base = start + offset - dataFirst;
    if (step == 1) i = stridedSums<1>(data, base, weights.data(), i, last, out);
    else if (step == 2) i = stridedSums<2>(data, base, weights.data(), i, last, out);
    else i = laneSums<0>(data, base, step, weights.data(), i, last, out);
    for (; i < last; ++i) {
        const float* x = data + (start + i * step + offset - dataFirst);
        double sum = 0.0;
        for (int j = 0; j < kTaps; ++j) sum += weights[static_cast<size_t>(j)] * static_cast<double>(x[j]);
        out[i] = static_cast<float>(sum);
    }
    for (; i < count; ++i) slow(i);
}

void FractionalDelay::renderCurve(const std::vector<float>& source, long long first, long long end, long long outStart,
                                  long long outEnd, const std::vector<long long>& nodePositions,
                                  const std::vector<double>& nodeDelays, int polarity, bool mirror,
                                  long long fadeLength, std::vector<float>& out, long long* outOfRange) const {
    const long long count = std::max(0LL, outEnd - outStart);
    out.assign(static_cast<size_t>(count), 0.0f);
    if (count == 0 || source.empty() || nodePositions.empty() || nodePositions.size() != nodeDelays.size()) return;

    // The range handed in may not exceed the vector actually given.
    first = std::max(first, 0LL);
    end = std::min(end, static_cast<long long>(source.size()));

    size_t cursor = 0;
    long long missed = 0;
    for (long long n = outStart; n < outEnd; ++n) {
        const double pos = static_cast<double>(n) + curveDelayAt(nodePositions, nodeDelays, n, cursor);
        const float v = read(source.data(), first, end, pos, mirror, fadeLength);
        out[static_cast<size_t>(n - outStart)] = polarity < 0 ? -v : v;
        if (pos >= static_cast<double>(end) || pos < static_cast<double>(first)) ++missed;
    }
    if (outOfRange) *outOfRange += missed;
}

}  // namespace vt
