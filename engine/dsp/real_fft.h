// Real-input FFT of a fixed power-of-two size n >= 4.
// forward: unnormalised DFT, X[k] = sum x[t] e^{-2 pi i k t / n}, bins 0..n/2 written to
//   separate re/im arrays of n/2 + 1 values; im[0] and im[n/2] are exactly 0.
// inverse: (1/n)-scaled inverse of the Hermitian spectrum built from bins 0..n/2;
//   im[0] and im[n/2] are ignored, so inverse(forward(x)) == x up to rounding.
// Single precision. Construction allocates and plans (plans are cached per size and
// shared process-wide; planning is serialised); forward/inverse never allocate.
// forward() transforms input aligned as FftFloats holds it where it lies, any other
// after a copy; the two give the same bits.
// One instance serves one thread at a time; separate instances run concurrently.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <vector>

namespace vt {

// Storage aligned as the transform's own buffers, so that forward() reads it in place
// instead of copying it first.
template <class T>
struct FftAlignedAllocator {
    using value_type = T;
    static constexpr std::size_t kAlignment = 64;
    FftAlignedAllocator() = default;
    template <class U>
    FftAlignedAllocator(const FftAlignedAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t(kAlignment))); }
    void deallocate(T* p, std::size_t) noexcept { ::operator delete(p, std::align_val_t(kAlignment)); }
    template <class U>
    bool operator==(const FftAlignedAllocator<U>&) const noexcept {
        return true;
    }
};
using FftFloats = std::vector<float, FftAlignedAllocator<float>>;

class RealFft {
public:
    // Smallest power of two >= n, never below 4.
    static int nextPow2(long long n);

    // Throws std::invalid_argument("RealFft size must be pow2") for a bad size and
    // std::runtime_error("vDSP_create_fftsetup failed") when no plan can be made.
    explicit RealFft(int n);
    ~RealFft();
    RealFft(RealFft&&) noexcept;
    RealFft& operator=(RealFft&&) noexcept;
    RealFft(const RealFft&) = delete;
    RealFft& operator=(const RealFft&) = delete;

    int size() const { return n_; }

    void forward(const float* in, float* re, float* im);
    void inverse(const float* re, const float* im, float* out);
    // The same, writing only bins [first, last] of the spectrum (at their own indices), or
    // only the first `count` samples of the inverse: for callers that read no more.
    void forward(const float* in, float* re, float* im, int first, int last);
    void inverse(const float* re, const float* im, float* out, int count);

private:
    struct Impl;
    int n_ = 0;
    std::unique_ptr<Impl> impl_;
};

// out = conj(a) * b for `count` complex values; outputs may not alias inputs.
void conjMultiply(const float* aRe, const float* aIm, const float* bRe, const float* bIm, float* outRe, float* outIm,
                  int count);

// Index of the largest |data[i]| among the first count (lowest index on a tie); count >= 1.
int maxAbsIndex(const float* data, int count);

}  // namespace vt
