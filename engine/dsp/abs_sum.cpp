#include "dsp/abs_sum.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "dsp/cpu_features.h"

#if VT_X86_DISPATCH
#include <immintrin.h>
#endif

namespace vt::pre {

namespace {

constexpr std::uint32_t kAbsMask = 0x7FFFFFFFu;
constexpr std::uint32_t kInfinityBits = 0x7F800000u;

struct Parts {
    double sum = 0.0;
    std::uint32_t minBits = UINT32_MAX, maxBits = 0;
};

// Non-negative floats order as their bits do, so the smallest and largest are kept as
// integers; a NaN's bits lie above the infinity's and so show in the largest.
void addScalar(const float* x, long long from, long long n, Parts& p) {
    for (long long i = from; i < n; ++i) {
        const std::uint32_t bits = std::bit_cast<std::uint32_t>(x[i]) & kAbsMask;
        p.sum += static_cast<double>(std::bit_cast<float>(bits));
        if (bits != 0) p.minBits = std::min(p.minBits, bits);
        p.maxBits = std::max(p.maxBits, bits);
    }
}

#if VT_X86_DISPATCH
__attribute__((target("avx2"))) long long addAvx2(const float* x, long long n, Parts& p) {
    const __m256i mask = _mm256_set1_epi32(static_cast<int>(kAbsMask));
    __m256d s0 = _mm256_setzero_pd(), s1 = s0, s2 = s0, s3 = s0;
    __m256i lo = _mm256_set1_epi32(static_cast<int>(kAbsMask)), hi = _mm256_setzero_si256();
    long long i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m256i a = _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + i)), mask);
        const __m256i b = _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + i + 8)), mask);
        hi = _mm256_max_epi32(hi, _mm256_max_epi32(a, b));
        // A zero takes the mask's value, above every finite |x|, out of the smallest.
        const __m256i za = _mm256_or_si256(a, _mm256_and_si256(_mm256_cmpeq_epi32(a, _mm256_setzero_si256()), mask));
        const __m256i zb = _mm256_or_si256(b, _mm256_and_si256(_mm256_cmpeq_epi32(b, _mm256_setzero_si256()), mask));
        lo = _mm256_min_epi32(lo, _mm256_min_epi32(za, zb));
        const __m256 fa = _mm256_castsi256_ps(a), fb = _mm256_castsi256_ps(b);
        s0 = _mm256_add_pd(s0, _mm256_cvtps_pd(_mm256_castps256_ps128(fa)));
        s1 = _mm256_add_pd(s1, _mm256_cvtps_pd(_mm256_extractf128_ps(fa, 1)));
        s2 = _mm256_add_pd(s2, _mm256_cvtps_pd(_mm256_castps256_ps128(fb)));
        s3 = _mm256_add_pd(s3, _mm256_cvtps_pd(_mm256_extractf128_ps(fb, 1)));
    }
    alignas(32) double s[4];
    _mm256_store_pd(s, _mm256_add_pd(_mm256_add_pd(s0, s1), _mm256_add_pd(s2, s3)));
    alignas(32) std::uint32_t l[8], h[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(l), lo);
    _mm256_store_si256(reinterpret_cast<__m256i*>(h), hi);
    p.sum += (s[0] + s[1]) + (s[2] + s[3]);
    for (int k = 0; k < 8; ++k) {
        // The mask stands for no nonzero value in that lane.
        if (l[k] != kAbsMask) p.minBits = std::min(p.minBits, l[k]);
        p.maxBits = std::max(p.maxBits, h[k]);
    }
    return i;
}
#endif

}  // namespace

void AbsSum::add(const float* x, long long n) {
    if (n <= 0) return;
    Parts p{sum_, minBits_, maxBits_};
    long long i = 0;
#if VT_X86_DISPATCH
    if (hasAvx2()) i = addAvx2(x, n, p);
#endif
    addScalar(x, i, n, p);
    sum_ = p.sum;
    minBits_ = p.minBits;
    maxBits_ = p.maxBits;
}

std::optional<double> AbsSum::exactSum() const {
    if (maxBits_ >= kInfinityBits) return std::nullopt;
    if (maxBits_ == 0) return sum_;  // only zeros
    // Every |x| is a multiple of the smallest one's unit in the last place, 2^-q. While
    // the exact total stays below 2^53 units, every partial sum of any order is exactly a
    // double, so all orders give the same bits. Rounding is monotone and 2^53 units is a
    // double, so the lanes' total is below it exactly when the exact total is.
    const int exponent = static_cast<int>(minBits_ >> 23);
    const int q = 150 - std::max(exponent, 1);
    if (!(std::ldexp(sum_, q) < 0x1p53)) return std::nullopt;
    return sum_;
}

double AbsSum::peak() const { return static_cast<double>(std::bit_cast<float>(maxBits_)); }

}  // namespace vt::pre
