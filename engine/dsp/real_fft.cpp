#include "dsp/real_fft.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <new>
#include <stdexcept>
#include <utility>

#include "dsp/cpu_features.h"

#if VT_X86_DISPATCH
#include <immintrin.h>
#endif

namespace vt {
namespace {

// Every buffer handed to FFTW is 64-byte aligned, so the alignment FFTW saw while
// planning always matches the buffers the new-array execute functions get later.
constexpr std::size_t kAlign = FftAlignedAllocator<float>::kAlignment;

struct AlignedFree {
    void operator()(void* p) const { ::operator delete(p, std::align_val_t(kAlign)); }
};

template <typename T>
using AlignedArray = std::unique_ptr<T[], AlignedFree>;

template <typename T>
AlignedArray<T> alignedArray(std::size_t count) {
    void* p = ::operator new(count * sizeof(T), std::align_val_t(kAlign));
    return AlignedArray<T>(static_cast<T*>(p));
}

struct PlanPair {
    fftwf_plan r2c = nullptr;
    fftwf_plan c2r = nullptr;
};

// Plans per size, made once and kept for the life of the process. FFTW's planner is
// not thread-safe, so planning happens only under this mutex; executing a finished
// plan on other arrays is, so forward/inverse never touch the lock.
struct PlanCache {
    std::mutex mutex;
    std::map<int, PlanPair> plans;
};

PlanCache& planCache() {
    // Never destroyed: instances living in other static objects may still run at exit.
    static PlanCache* cache = new PlanCache;
    return *cache;
}

PlanPair plansFor(int n) {
    PlanCache& cache = planCache();
    std::lock_guard<std::mutex> lock(cache.mutex);
    if (auto it = cache.plans.find(n); it != cache.plans.end()) return it->second;

    auto real = alignedArray<float>(static_cast<std::size_t>(n));
    auto spec = alignedArray<fftwf_complex>(static_cast<std::size_t>(n / 2 + 1));
    PlanPair pair;
    pair.r2c = fftwf_plan_dft_r2c_1d(n, real.get(), spec.get(), FFTW_ESTIMATE);
    pair.c2r = fftwf_plan_dft_c2r_1d(n, spec.get(), real.get(), FFTW_ESTIMATE | FFTW_DESTROY_INPUT);
    if (pair.r2c == nullptr || pair.c2r == nullptr) {
        if (pair.r2c != nullptr) fftwf_destroy_plan(pair.r2c);
        if (pair.c2r != nullptr) fftwf_destroy_plan(pair.c2r);
        throw std::runtime_error("vDSP_create_fftsetup failed");
    }
    cache.plans.emplace(n, pair);
    return pair;
}

}  // namespace

struct RealFft::Impl {
    PlanPair plans;
    AlignedArray<float> time;          // n samples: forward input, inverse output
    AlignedArray<fftwf_complex> spec;  // bins 0..n/2; c2r overwrites it
};

int RealFft::nextPow2(long long n) {
    // Capped at the largest int power of two; no real transform comes near it.
    long long p = 4;
    while (p < n && p < (1LL << 30)) p *= 2;
    return static_cast<int>(p);
}

RealFft::RealFft(int n) {
    if (n < 4 || (n & (n - 1)) != 0) throw std::invalid_argument("RealFft size must be pow2");
    auto impl = std::make_unique<Impl>();
    impl->plans = plansFor(n);
    impl->time = alignedArray<float>(static_cast<std::size_t>(n));
    impl->spec = alignedArray<fftwf_complex>(static_cast<std::size_t>(n / 2 + 1));
    n_ = n;
    impl_ = std::move(impl);
}

RealFft::~RealFft() = default;

RealFft::RealFft(RealFft&& other) noexcept : n_(std::exchange(other.n_, 0)), impl_(std::move(other.impl_)) {}

RealFft& RealFft::operator=(RealFft&& other) noexcept {
    if (this != &other) {
        n_ = std::exchange(other.n_, 0);
        impl_ = std::move(other.impl_);
    }
    return *this;
}

void RealFft::forward(const float* in, float* re, float* im) { forward(in, re, im, 0, n_ / 2); }

void RealFft::forward(const float* in, float* re, float* im, int first, int last) {
    const int n = n_;
    const int half = n / 2;
    float* time = impl_->time.get();
    fftwf_complex* spec = impl_->spec.get();
    if (reinterpret_cast<std::uintptr_t>(in) % kAlign == 0) {
        // Aligned as the planning arrays were, so the plan runs the same code on it; an
        // out-of-place real-to-complex plan leaves its input as it is.
        fftwf_execute_dft_r2c(impl_->plans.r2c, const_cast<float*>(in), spec);
    } else {
        for (int i = 0; i < n; ++i) time[i] = in[i];
        fftwf_execute_dft_r2c(impl_->plans.r2c, time, spec);
    }
    first = std::max(first, 0);
    last = std::min(last, half);
    for (int k = first; k <= last; ++k) {
        re[k] = spec[k][0];
        im[k] = spec[k][1];
    }
    // FFTW leaves rounding residue here; callers rely on exact zeros.
    if (first == 0) im[0] = 0.0f;
    if (first <= half && half <= last) im[half] = 0.0f;
}

void RealFft::inverse(const float* re, const float* im, float* out) { inverse(re, im, out, n_); }

void RealFft::inverse(const float* re, const float* im, float* out, int count) {
    const int n = n_;
    const int half = n / 2;
    float* time = impl_->time.get();
    fftwf_complex* spec = impl_->spec.get();
    // c2r destroys its input, so it always runs on the private copy.
    for (int k = 0; k <= half; ++k) {
        spec[k][0] = re[k];
        spec[k][1] = im[k];
    }
    spec[0][1] = 0.0f;
    spec[half][1] = 0.0f;
    fftwf_execute_dft_c2r(impl_->plans.c2r, spec, time);
    const float scale = 1.0f / static_cast<float>(n);
    count = std::clamp(count, 0, n);
    for (int i = 0; i < count; ++i) out[i] = time[i] * scale;
}

void conjMultiply(const float* aRe, const float* aIm, const float* bRe, const float* bIm, float* outRe, float* outIm,
                  int count) {
    for (int i = 0; i < count; ++i) {
        const float ar = aRe[i], ai = aIm[i], br = bRe[i], bi = bIm[i];
        outRe[i] = ar * br + ai * bi;
        outIm[i] = ar * bi - ai * br;
    }
}

namespace {

int maxAbsIndexBaseline(const float* data, int count) {
    int best = 0;
    float bestMag = std::fabs(data[0]);
    for (int i = 1; i < count; ++i) {
        const float m = std::fabs(data[i]);
        if (m > bestMag) {
            bestMag = m;
            best = i;
        }
    }
    return best;
}

#if VT_X86_DISPATCH
// The largest magnitude first (a NaN never wins, as it never compares greater), then the
// first index that holds it: the scalar scan's answer, eight values at a time.
__attribute__((target("avx2"))) int maxAbsIndexAvx2(const float* data, int count) {
    const __m256 sign = _mm256_set1_ps(-0.0f);
    __m256 top = _mm256_set1_ps(std::fabs(data[0]));
    int i = 0;
    for (; i + 8 <= count; i += 8) top = _mm256_max_ps(_mm256_andnot_ps(sign, _mm256_loadu_ps(data + i)), top);
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, top);
    float best = lanes[0];
    for (int q = 1; q < 8; ++q)
        if (lanes[q] > best) best = lanes[q];
    for (; i < count; ++i)
        if (std::fabs(data[i]) > best) best = std::fabs(data[i]);
    const __m256 wanted = _mm256_set1_ps(best);
    int j = 0;
    for (; j + 8 <= count; j += 8) {
        const int hit =
            _mm256_movemask_ps(_mm256_cmp_ps(_mm256_andnot_ps(sign, _mm256_loadu_ps(data + j)), wanted, _CMP_EQ_OQ));
        if (hit != 0) return j + __builtin_ctz(static_cast<unsigned>(hit));
    }
    for (; j < count; ++j)
        if (std::fabs(data[j]) == best) return j;
    return 0;
}
#endif

}  // namespace

int maxAbsIndex(const float* data, int count) {
#if VT_X86_DISPATCH
    // A NaN first value wins the scalar scan outright; only the scalar scan says so.
    if (hasAvx2() && count >= 8 && !std::isnan(data[0])) return maxAbsIndexAvx2(data, count);
#endif
    return maxAbsIndexBaseline(data, count);
}

}  // namespace vt
