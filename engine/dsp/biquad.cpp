/*
 * Designs second-order Butterworth sections and runs one section in place over many separate
 * stretches of samples at once. runLanes() gives the runs to AVX-512 vectors, then AVX2 ones, then
 * a scalar loop, as far as the processor and the number of runs allow. Each tier loads a run's two
 * state values from `states`, filters, and stores them back, so a long run can be carried on by a
 * further call with the same pointers and states. The design half turns a corner frequency into
 * normalised coefficients, and bandpassSections() collects the sections for a band.
 */
#include "dsp/biquad.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "dsp/cpu_features.h"

#if VT_X86_DISPATCH
#include <immintrin.h>
#endif

namespace vt::pre {

namespace {

// The cookbook's terms for a second-order Butterworth section at `corner`.
struct Terms {
    double c;      // cos w
    double alpha;  // sin w / (2 Q), Q = 1 / sqrt 2
    // Divides all five coefficients, so the filter step needs no division.
    double a0;
};

// With Q = 1 / sqrt 2, 2 Q is sqrt 2, hence the divisor. A corner at a quarter of the sample rate
// gives w = pi / 2, c = 0, alpha = 0.7071 and a0 = 1.7071.
Terms terms(double sampleRate, double corner) {
    const double w = 2.0 * std::numbers::pi * corner / sampleRate;
    const double alpha = std::sin(w) / std::sqrt(2.0);
    return {std::cos(w), alpha, 1.0 + alpha};
}

// Both filter kinds share these poles and differ only in the numerator, which is symmetric, so b2
// repeats b0. b0 and b1 must come in already divided by a0; a1 and a2 are divided here.
Biquad withPoles(const Terms& t, double b0, double b1) {
    Biquad q;
    q.b0 = b0;
    q.b1 = b1;
    q.b2 = b0;
    q.a1 = -2.0 * t.c / t.a0;
    q.a2 = (1.0 - t.alpha) / t.a0;
    return q;
}

#if VT_X86_DISPATCH
struct Terms4 {
    __m256d b0, b1, b2, a1, a2;
};

// Four steps of four runs at p[0..3], from `offset` on: each run's four samples are loaded
// together and transposed, so that a vector holds one step of the four runs; backwards the
// steps take the transposed vectors last to first. Every lane does the scalar step's
// operations in its order (no fused multiply-add).
template <bool Backwards>
[[gnu::always_inline]] __attribute__((target("avx2"))) inline void fourSteps(const Terms4& c, float* const* p,
                                                                             std::ptrdiff_t offset, __m256d& s1,
                                                                             __m256d& s2) {
    // Backwards, p[j] is the highest sample and the steps go down, yet a load reads upwards, so it
    // starts three samples lower. At offset 4 it covers p[j] - 7 to p[j] - 4, and the first step
    // takes p[j] - 4, which the transpose puts in r[3].
    __m128 r[4];
    for (int j = 0; j < 4; ++j) r[j] = _mm_loadu_ps(Backwards ? p[j] - offset - 3 : p[j] + offset);
    _MM_TRANSPOSE4_PS(r[0], r[1], r[2], r[3]);
    for (int i = 0; i < 4; ++i) {
        const int k = Backwards ? 3 - i : i;
        const __m256d in = _mm256_cvtps_pd(r[k]);
        const __m256d y = _mm256_add_pd(_mm256_mul_pd(c.b0, in), s1);
        // s1 takes the old s2, so it must be updated before s2 is overwritten. Both use y in
        // double precision; only the stored sample is rounded to float.
        s1 = _mm256_sub_pd(_mm256_add_pd(_mm256_mul_pd(c.b1, in), s2), _mm256_mul_pd(c.a1, y));
        s2 = _mm256_sub_pd(_mm256_mul_pd(c.b2, in), _mm256_mul_pd(c.a2, y));
        r[k] = _mm256_cvtpd_ps(y);
    }
    // The same transpose undoes itself, so each run's outputs return to the addresses its inputs
    // came from.
    _MM_TRANSPOSE4_PS(r[0], r[1], r[2], r[3]);
    for (int j = 0; j < 4; ++j) _mm_storeu_ps(Backwards ? p[j] - offset - 3 : p[j] + offset, r[j]);
}

[[gnu::always_inline]] __attribute__((target("avx2"))) inline void loadStates(const Biquad::State* st, __m256d& s1,
                                                                              __m256d& s2) {
    // Run 0 goes to the lowest lane, the same order the transposed samples have.
    s1 = _mm256_setr_pd(st[0].s1, st[1].s1, st[2].s1, st[3].s1);
    s2 = _mm256_setr_pd(st[0].s2, st[1].s2, st[2].s2, st[3].s2);
}

[[gnu::always_inline]] __attribute__((target("avx2"))) inline void storeStates(Biquad::State* st, __m256d s1,
                                                                               __m256d s2) {
    alignas(32) double u1[4], u2[4];
    _mm256_store_pd(u1, s1);
    _mm256_store_pd(u2, s2);
    for (int j = 0; j < 4; ++j) st[j] = {u1[j], u2[j]};
}

// The last `rest` steps of `runs` runs that have taken `done` steps in vectors, one run at a time.
template <bool Backwards>
void finishRuns(const Biquad& q, float* const* at, std::size_t done, std::size_t rest, int runs,
                Biquad::State* states) {
    const auto d = static_cast<std::ptrdiff_t>(done);
    for (int j = 0; j < runs; ++j) {
        // The backward call gets the lowest address of what is left. With 8 steps done and 3 to
        // go, the samples are at[j][-8] down to at[j][-10], and the pointer is at[j] - 10.
        if (Backwards) q.backward(at[j] - d - static_cast<std::ptrdiff_t>(rest) + 1, rest, states[j]);
        else q.forward(at[j] + d, rest, states[j]);
    }
}

// V vectors of four runs side by side (their states in registers of their own), four
// steps at a time; the last few steps run one run at a time.
template <int V, bool Backwards>
__attribute__((target("avx2"))) void lanesAvx2(const Biquad& q, float** at, std::size_t steps, Biquad::State* states) {
    const Terms4 c{_mm256_set1_pd(q.b0), _mm256_set1_pd(q.b1), _mm256_set1_pd(q.b2), _mm256_set1_pd(q.a1),
                   _mm256_set1_pd(q.a2)};
    // Only the first V pairs are loaded, stepped and stored. A step needs the state left by the
    // one before it, so separate vectors give the processor independent work to overlap.
    __m256d x1, x2, y1, y2, z1, z2, w1, w2;
    loadStates(states, x1, x2);
    if constexpr (V > 1) loadStates(states + 4, y1, y2);
    if constexpr (V > 2) loadStates(states + 8, z1, z2);
    if constexpr (V > 3) loadStates(states + 12, w1, w2);
    std::size_t t = 0;
    for (; t + 4 <= steps; t += 4) {
        const auto offset = static_cast<std::ptrdiff_t>(t);
        fourSteps<Backwards>(c, at, offset, x1, x2);
        if constexpr (V > 1) fourSteps<Backwards>(c, at + 4, offset, y1, y2);
        if constexpr (V > 2) fourSteps<Backwards>(c, at + 8, offset, z1, z2);
        if constexpr (V > 3) fourSteps<Backwards>(c, at + 12, offset, w1, w2);
    }
    // The states must be back in memory before finishRuns(), which continues from them for the
    // last 0 to 3 steps.
    storeStates(states, x1, x2);
    if constexpr (V > 1) storeStates(states + 4, y1, y2);
    if constexpr (V > 2) storeStates(states + 8, z1, z2);
    if constexpr (V > 3) storeStates(states + 12, w1, w2);
    finishRuns<Backwards>(q, at, t, steps - t, 4 * V, states);
}

struct Terms8 {
    __m512d b0, b1, b2, a1, a2;
};

// The four-by-four transpose within each half of four registers.
[[gnu::always_inline]] __attribute__((target("avx2"))) inline void transposeHalves(__m256* r) {
    // These unpacks work within each 128-bit half. There, rows a, b, c, d first give a0 b0 a1 b1
    // and c0 d0 c1 d1; joining their low pairs gives a0 b0 c0 d0, one step of four runs.
    const __m256d t0 = _mm256_castps_pd(_mm256_unpacklo_ps(r[0], r[1]));
    const __m256d t1 = _mm256_castps_pd(_mm256_unpacklo_ps(r[2], r[3]));
    const __m256d t2 = _mm256_castps_pd(_mm256_unpackhi_ps(r[0], r[1]));
    const __m256d t3 = _mm256_castps_pd(_mm256_unpackhi_ps(r[2], r[3]));
    r[0] = _mm256_castpd_ps(_mm256_unpacklo_pd(t0, t1));
    r[1] = _mm256_castpd_ps(_mm256_unpackhi_pd(t0, t1));
    r[2] = _mm256_castpd_ps(_mm256_unpacklo_pd(t2, t3));
    r[3] = _mm256_castpd_ps(_mm256_unpackhi_pd(t2, t3));
}

// fourSteps() of eight runs at p[0..7] in one vector: runs j and j + 4 are loaded into the
// two halves of a register, so that transposing within the halves gives one step of all eight.
// (The conversions' masked forms: the plain ones trip this compiler's uninitialised-value warning.)
template <bool Backwards>
[[gnu::always_inline]] __attribute__((target("avx512f"))) inline void fourSteps8(const Terms8& c, float* const* p,
                                                                                 std::ptrdiff_t offset, __m512d& s1,
                                                                                 __m512d& s2) {
    __m256 r[4];
    const std::ptrdiff_t from = Backwards ? -offset - 3 : offset;
    // Runs 0 to 3 fill the low half and 4 to 7 the high one, so after widening, lane j belongs to
    // run j, as in loadStates8().
    for (int j = 0; j < 4; ++j)
        r[j] =
            _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(p[j] + from)), _mm_loadu_ps(p[j + 4] + from), 1);
    transposeHalves(r);
    for (int i = 0; i < 4; ++i) {
        const int k = Backwards ? 3 - i : i;
        const __m512d in = _mm512_maskz_cvtps_pd(static_cast<__mmask8>(0xff), r[k]);
        const __m512d y = _mm512_add_pd(_mm512_mul_pd(c.b0, in), s1);
        s1 = _mm512_sub_pd(_mm512_add_pd(_mm512_mul_pd(c.b1, in), s2), _mm512_mul_pd(c.a1, y));
        s2 = _mm512_sub_pd(_mm512_mul_pd(c.b2, in), _mm512_mul_pd(c.a2, y));
        r[k] = _mm512_maskz_cvtpd_ps(static_cast<__mmask8>(0xff), y);
    }
    transposeHalves(r);
    for (int j = 0; j < 4; ++j) {
        _mm_storeu_ps(p[j] + from, _mm256_castps256_ps128(r[j]));
        _mm_storeu_ps(p[j + 4] + from, _mm256_extractf128_ps(r[j], 1));
    }
}

[[gnu::always_inline]] __attribute__((target("avx512f"))) inline void loadStates8(const Biquad::State* st, __m512d& s1,
                                                                                  __m512d& s2) {
    // The aligned 512-bit load and store need a 64-byte boundary, hence the alignment of these
    // buffers.
    alignas(64) double u1[8], u2[8];
    for (int j = 0; j < 8; ++j) {
        u1[j] = st[j].s1;
        u2[j] = st[j].s2;
    }
    s1 = _mm512_load_pd(u1);
    s2 = _mm512_load_pd(u2);
}

[[gnu::always_inline]] __attribute__((target("avx512f"))) inline void storeStates8(Biquad::State* st, __m512d s1,
                                                                                   __m512d s2) {
    alignas(64) double u1[8], u2[8];
    _mm512_store_pd(u1, s1);
    _mm512_store_pd(u2, s2);
    for (int j = 0; j < 8; ++j) st[j] = {u1[j], u2[j]};
}

// V vectors of eight runs side by side, as lanesAvx2().
template <int V, bool Backwards>
__attribute__((target("avx512f"))) void lanesAvx512(const Biquad& q, float** at, std::size_t steps,
                                                    Biquad::State* states) {
    const Terms8 c{_mm512_set1_pd(q.b0), _mm512_set1_pd(q.b1), _mm512_set1_pd(q.b2), _mm512_set1_pd(q.a1),
                   _mm512_set1_pd(q.a2)};
    __m512d x1, x2, y1, y2;
    loadStates8(states, x1, x2);
    if constexpr (V > 1) loadStates8(states + 8, y1, y2);
    std::size_t t = 0;
    for (; t + 4 <= steps; t += 4) {
        const auto offset = static_cast<std::ptrdiff_t>(t);
        fourSteps8<Backwards>(c, at, offset, x1, x2);
        if constexpr (V > 1) fourSteps8<Backwards>(c, at + 8, offset, y1, y2);
    }
    storeStates8(states, x1, x2);
    if constexpr (V > 1) storeStates8(states + 8, y1, y2);
    finishRuns<Backwards>(q, at, t, steps - t, 8 * V, states);
}

// Turns the run-time direction into a template argument, so the inner loops carry no test for it.
template <int V>
void lanesOfAvx512(const Biquad& q, float** at, bool backwards, std::size_t steps, Biquad::State* states) {
    if (backwards) lanesAvx512<V, true>(q, at, steps, states);
    else lanesAvx512<V, false>(q, at, steps, states);
}

template <int V>
void lanesOfAvx2(const Biquad& q, float** at, bool backwards, std::size_t steps, Biquad::State* states) {
    if (backwards) lanesAvx2<V, true>(q, at, steps, states);
    else lanesAvx2<V, false>(q, at, steps, states);
}
#endif

}  // namespace

// Runs stepped side by side in scalar steps at most this many at a time.
constexpr std::size_t kScalarLanes = 8;

// Each at[l] points to the next sample to filter, which is the highest one when going backwards.
// The runs must not share samples, because the tiers interleave their reads and writes
// differently. On return the pointers and states stand where the next call continues.
void Biquad::runLanes(float** at, bool backwards, std::size_t steps, std::size_t lanes, State* states) const {
    std::size_t j = 0;
#if VT_X86_DISPATCH
    // Leaves at most 7 runs for the tiers below. With 31 runs and both vector sets, 16 and 8 go
    // here, 4 to AVX2 and the last 3 to the scalar loop.
    if (hasAvx512()) {
        for (; j + 16 <= lanes; j += 16) lanesOfAvx512<2>(*this, at + j, backwards, steps, states + j);
        if (j + 8 <= lanes) {
            lanesOfAvx512<1>(*this, at + j, backwards, steps, states + j);
            j += 8;
        }
    }
    if (hasAvx2()) {
        for (; j + 16 <= lanes; j += 16) lanesOfAvx2<4>(*this, at + j, backwards, steps, states + j);
        // At most 15 runs are left here, so one choice is enough to bring the rest down to 3 or
        // fewer: 15 is 12 + 3, 11 is 8 + 3, 7 is 4 + 3.
        if (j + 12 <= lanes) {
            lanesOfAvx2<3>(*this, at + j, backwards, steps, states + j);
            j += 12;
        } else if (j + 8 <= lanes) {
            lanesOfAvx2<2>(*this, at + j, backwards, steps, states + j);
            j += 8;
        } else if (j + 4 <= lanes) {
            lanesOfAvx2<1>(*this, at + j, backwards, steps, states + j);
            j += 4;
        }
    }
#endif
    // The rest interleaved in scalar steps.
    for (; j < lanes; j += kScalarLanes) {
        // The last group may be smaller than kScalarLanes; only the first m entries of the local
        // states are filled and used.
        const std::size_t m = std::min(kScalarLanes, lanes - j);
        double s1[kScalarLanes], s2[kScalarLanes];
        for (std::size_t l = 0; l < m; ++l) {
            s1[l] = states[j + l].s1;
            s2[l] = states[j + l].s2;
        }
        for (std::size_t t = 0; t < steps; ++t) {
            const auto offset = backwards ? -static_cast<std::ptrdiff_t>(t) : static_cast<std::ptrdiff_t>(t);
            for (std::size_t l = 0; l < m; ++l) step(at[j + l][offset], s1[l], s2[l]);
        }
        for (std::size_t l = 0; l < m; ++l) states[j + l] = {s1[l], s2[l]};
    }
    // The pointers move only now, since every tier above addresses its samples by offset from the
    // starting positions.
    const auto moved = static_cast<std::ptrdiff_t>(steps);
    for (std::size_t l = 0; l < lanes; ++l) at[l] += backwards ? -moved : moved;
}

// The numerator is in the ratio 1, -2, 1, so its coefficients sum to zero and a constant input is
// removed.
Biquad Biquad::highPass(double sampleRate, double corner) {
    const Terms t = terms(sampleRate, corner);
    return withPoles(t, (1.0 + t.c) / 2.0 / t.a0, -(1.0 + t.c) / t.a0);
}

// The numerator is in the ratio 1, 2, 1, and a constant passes with gain 1. For a corner at a
// quarter of the sample rate, b0, b1, b2 are 0.2929, 0.5858, 0.2929 and a2 is 0.1716 with a1 near
// 0; both 1 + a1 + a2 and the sum of the b's are 1.1716.
Biquad Biquad::lowPass(double sampleRate, double corner) {
    const Terms t = terms(sampleRate, corner);
    return withPoles(t, (1.0 - t.c) / 2.0 / t.a0, (1.0 - t.c) / t.a0);
}

long long Biquad::warmUp() const {
    // The larger pole radius sets the decay, 1/e in tau samples.
    const double d = a1 * a1 - 4.0 * a2;
    // A negative d means a complex pair, whose product a2 is the squared radius; otherwise the
    // larger real root counts.
    const double radius = d < 0.0 ? std::sqrt(a2) : (std::fabs(a1) + std::sqrt(d)) / 2.0;
    // Written as a negation so that a NaN radius also returns 0, like a filter that does not
    // decay.
    if (!(radius < 1.0)) return 0;
    // A radius of 0 must leave here, before the logarithm below.
    if (!(radius > 0.0)) return 1;
    const double tau = -1.0 / std::log(radius);
    // For a radius of 0.4142, tau is 1.1346 and the result is 1702 samples.
    return static_cast<long long>(std::ceil(1500.0 * tau));
}

// Returns zero to two sections, high-pass first. An edge that is zero, negative or NaN adds no
// section, leaving that side of the band open.
std::vector<Biquad> bandpassSections(double sampleRate, double loHz, double hiHz) {
    std::vector<Biquad> sections;
    const double nyqLimit = 0.45 * sampleRate;
    // At 48000 Hz a low edge of 19200 Hz or more is ignored, and one of 2 Hz is raised to 5 Hz.
    if (loHz > 0.0 && loHz < 0.4 * sampleRate)
        sections.push_back(Biquad::highPass(sampleRate, loHz < 5.0 ? 5.0 : std::min(nyqLimit, loHz)));
    // At 48000 Hz a high edge of 21600 Hz or more adds no low-pass; edges below 10 Hz are raised
    // to 10 Hz.
    if (hiHz > 0.0 && hiHz < nyqLimit)
        sections.push_back(Biquad::lowPass(sampleRate, hiHz < 10.0 ? 10.0 : std::min(nyqLimit, hiHz)));
    return sections;
}

}  // namespace vt::pre
