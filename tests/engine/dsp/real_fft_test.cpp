/*
 * Checks a real-input FFT and two spectrum helpers. The transform's forward and inverse results
 * are compared with slow double-precision sums that share nothing with it but the definition, over
 * the power-of-two sizes from 4 to 4096. Spectra travel as separate real and imaginary arrays of
 * n/2+1 bins, and the inverse carries the 1/n factor. Other tests pin down accepted sizes, moves,
 * use on two threads, input alignment, and how the peak search treats ties and NaNs.
 */
#include "dsp/real_fft.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/test_signals.h"

namespace {

using vt::RealFft;

// Both vectors hold n/2+1 bins; for real input the remaining bins are complex conjugates of these,
// so nothing is lost by leaving them out.
struct Spectrum {
    std::vector<double> re, im;
};

// cos and sin of 2 pi m / n for m = 0..n-1; angles k*t are reduced mod n first.
struct Twiddles {
    std::vector<double> c, s;
    explicit Twiddles(int n) : c(n), s(n) {
        for (int m = 0; m < n; ++m) {
            // The leading 2.0 makes the whole product double, so m / n is never an integer
            // division.
            c[m] = std::cos(2.0 * std::numbers::pi * m / n);
            s[m] = std::sin(2.0 * std::numbers::pi * m / n);
        }
    }
};

// Plain double-precision DFT of bins 0..n/2.
Spectrum naiveDft(const std::vector<float>& x) {
    const int n = static_cast<int>(x.size());
    const Twiddles tw(n);
    Spectrum s{std::vector<double>(n / 2 + 1), std::vector<double>(n / 2 + 1)};
    for (int k = 0; k <= n / 2; ++k) {
        double re = 0.0, im = 0.0;
        for (int t = 0; t < n; ++t) {
            // The widening to 64 bits comes before the multiplication, so k * t cannot overflow
            // int, and the remainder keeps the index inside the table. For n = 8, k = 3, t = 5 the
            // product 15 becomes entry 7, which is the same angle.
            const auto m = static_cast<size_t>((1LL * k * t) % n);
            re += x[t] * tw.c[m];
            im -= x[t] * tw.s[m];
        }
        s.re[k] = re;
        s.im[k] = im;
    }
    return s;
}

// (1/n) inverse of the Hermitian spectrum built from bins 0..n/2 (im of DC and Nyquist unused).
std::vector<double> naiveInverse(const std::vector<float>& re, const std::vector<float>& im, int n) {
    const Twiddles tw(n);
    std::vector<double> out(n);
    for (int t = 0; t < n; ++t) {
        // DC and Nyquist have no mirrored partner and count once. At Nyquist the cosine is cos(pi
        // t), so it is just +1 for even t and -1 for odd t.
        double acc = re[0] + re[n / 2] * ((t % 2) ? -1.0 : 1.0);
        for (int k = 1; k < n / 2; ++k) {
            const auto m = static_cast<size_t>((1LL * k * t) % n);
            // Bins k and n-k are conjugates, so their sum is twice the real part of one of them,
            // which is why the loop stops before n/2.
            acc += 2.0 * (re[k] * tw.c[m] - im[k] * tw.s[m]);
        }
        out[t] = acc / n;
    }
    return out;
}

std::vector<int> pow2Sizes() {
    std::vector<int> sizes;
    for (int n = 4; n <= 4096; n *= 2) sizes.push_back(n);
    return sizes;
}

TEST(RealFftSize, NextPow2Table) {
    // Requests below 4 are raised to 4, exact powers stay as they are, and others round up: 72000
    // exceeds 65536, so it gives 131072.
    const struct {
        long long n;
        int expected;
    } rows[] = {{-7, 4}, {0, 4}, {1, 4}, {3, 4}, {4, 4}, {5, 8}, {1024, 1024}, {1025, 2048}, {72000, 131072}};
    for (const auto& row : rows) EXPECT_EQ(RealFft::nextPow2(row.n), row.expected) << "n = " << row.n;
}

TEST(RealFftSize, ConstructorRejectsBadSizes) {
    // The list covers negative, zero, a power of two below the minimum (2), and sizes that are not
    // powers of two.
    for (int n : {-8, 0, 2, 3, 6, 12, 1000}) {
        try {
            RealFft fft(n);
            ADD_FAILURE() << "no exception for size " << n;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), "RealFft size must be pow2") << "size " << n;
        }
    }
    RealFft ok(4);
    EXPECT_EQ(ok.size(), 4);
}

// Random and structured inputs (impulses, constant, alternating) against the double DFT.
TEST(RealFftForward, MatchesNaiveDft) {
    for (int n : pow2Sizes()) {
        std::vector<std::vector<float>> inputs;
        inputs.push_back(vt::testing::whiteNoise(n, 1000u + static_cast<unsigned>(n)));
        // Index 3 exists even at the smallest size, 4. The constant input puts all its energy in
        // bin 0 and the alternating one in bin n/2, each reaching the value n there.
        std::vector<float> impulse0(n, 0.0f), impulse3(n, 0.0f), constant(n, 1.0f), alternating(n);
        impulse0[0] = 1.0f;
        impulse3[3] = 1.0f;
        for (int t = 0; t < n; ++t) alternating[t] = (t % 2) ? -1.0f : 1.0f;
        // The noise must stay first in the list, because the tolerance below treats input 0
        // differently from the structured ones.
        inputs.insert(inputs.end(), {impulse0, impulse3, constant, alternating});

        RealFft fft(n);
        // The 99 fill makes a bin that forward fails to write show up as a mismatch instead of
        // passing as zero.
        std::vector<float> re(n / 2 + 1, 99.0f), im(n / 2 + 1, 99.0f);
        for (size_t s = 0; s < inputs.size(); ++s) {
            const auto& x = inputs[s];
            fft.forward(x.data(), re.data(), im.data());
            const Spectrum ref = naiveDft(x);
            // Single-precision rounding grows like sqrt(n) log n; a wrong bin is off by O(sqrt(n)).
            const double tol = 2e-6 * std::sqrt(n) * std::log2(n) * (s == 0 ? 1.0 : std::sqrt(n));
            // At n = 4096 the tolerance is 2e-6 * 64 * 12, about 0.0015, for noise, and 64 times
            // that for the structured inputs, whose largest bins reach 4096.
            for (int k = 0; k <= n / 2; ++k) {
                ASSERT_NEAR(re[k], ref.re[k], tol) << "n " << n << " input " << s << " bin " << k;
                ASSERT_NEAR(im[k], ref.im[k], tol) << "n " << n << " input " << s << " bin " << k;
            }
            // The edge imaginary parts must be exactly zero, not merely within the tolerance.
            EXPECT_EQ(im[0], 0.0f);
            EXPECT_EQ(im[n / 2], 0.0f);
        }
    }
}

TEST(RealFftInverse, MatchesNaiveInverseAndIgnoresEdgeImaginaryParts) {
    for (int n : pow2Sizes()) {
        const int bins = n / 2 + 1;
        // An arbitrary spectrum, not one produced by forward.
        auto re = vt::testing::whiteNoise(bins, 7u * static_cast<unsigned>(n), 1.0f);
        auto im = vt::testing::whiteNoise(bins, 7u * static_cast<unsigned>(n) + 1u, 1.0f);
        // The edges are zeroed for the first run so that the later run with nonzero values there
        // has a baseline to match.
        im[0] = 0.0f;
        im[n / 2] = 0.0f;
        const auto reCopy = re, imCopy = im;

        RealFft fft(n);
        std::vector<float> out(n), outDirty(n);
        fft.inverse(re.data(), im.data(), out.data());
        EXPECT_EQ(re, reCopy) << "inverse modified its input";
        EXPECT_EQ(im, imCopy) << "inverse modified its input";

        const auto expected = naiveInverse(re, im, n);
        // No sqrt(n) factor is needed here, since the 1/n scaling keeps the output small; at n =
        // 4096 the limit is 1.2e-5.
        const double tol = 1e-6 * std::log2(n);
        for (int t = 0; t < n; ++t) ASSERT_NEAR(out[t], expected[t], tol) << "n " << n << " t " << t;

        // Only the two edge values change, and the outputs are then compared exactly, so any use
        // of them that alters a sample fails.
        im[0] = 123.0f;
        im[n / 2] = -77.0f;
        fft.inverse(re.data(), im.data(), outDirty.data());
        EXPECT_EQ(out, outDirty) << "n " << n;
    }
}

TEST(RealFftInverse, RoundTripReproducesInput) {
    for (int n : pow2Sizes()) {
        const auto x = vt::testing::whiteNoise(n, 42u + static_cast<unsigned>(n));
        RealFft fft(n);
        std::vector<float> re(n / 2 + 1), im(n / 2 + 1), y(n);
        fft.forward(x.data(), re.data(), im.data());
        fft.inverse(re.data(), im.data(), y.data());
        // This also fixes the scaling: forward followed by inverse must return x itself, not n
        // times x.
        for (int t = 0; t < n; ++t) ASSERT_NEAR(y[t], x[t], 2e-7 * std::log2(n)) << "n " << n << " t " << t;
    }
}

TEST(RealFftLifetime, MovedTransformKeepsWorking) {
    RealFft a(8);
    RealFft b(std::move(a));
    EXPECT_EQ(b.size(), 8);
    RealFft c(4);
    // The target already holds a size-4 transform, so the assignment must replace its whole state;
    // the size and a real transform are both checked afterwards.
    c = std::move(b);
    EXPECT_EQ(c.size(), 8);
    const std::vector<float> x{1, 0, 0, 0, 0, 0, 0, 0};
    std::vector<float> re(5), im(5);
    c.forward(x.data(), re.data(), im.data());
    for (int k = 0; k <= 4; ++k) EXPECT_FLOAT_EQ(re[k], 1.0f);
}

// Instances on two threads, made and run concurrently (plans for new sizes are made while
// the other thread transforms), give bit-identical results to a serial run.
TEST(RealFftThreads, ConcurrentInstancesMatchSerialRuns) {
    const std::vector<int> sizes{65536, 16, 8192, 256, 32768, 1024, 131072, 64};
    // The rotation shifts the starting point, so with 0 and 3 one thread begins at size 65536
    // while the other begins at 256.
    auto runAll = [&](int rotation) {
        std::vector<std::vector<float>> results;
        for (int rep = 0; rep < 3; ++rep) {
            for (size_t i = 0; i < sizes.size(); ++i) {
                const int n = sizes[(i + static_cast<size_t>(rotation)) % sizes.size()];
                RealFft fft(n);
                const auto x = vt::testing::whiteNoise(n, static_cast<unsigned>(n));
                std::vector<float> re(n / 2 + 1), im(n / 2 + 1), y(n);
                fft.forward(x.data(), re.data(), im.data());
                fft.inverse(re.data(), im.data(), y.data());
                // Real parts, imaginary parts and the round-trip signal are joined into one vector
                // of 2n+2 floats, so a single comparison covers both directions.
                re.insert(re.end(), im.begin(), im.end());
                re.insert(re.end(), y.begin(), y.end());
                results.push_back(std::move(re));
            }
        }
        return results;
    };
    std::vector<std::vector<float>> concurrentA, concurrentB;
    std::thread ta([&] { concurrentA = runAll(0); });
    std::thread tb([&] { concurrentB = runAll(3); });
    // Both joins must come before the results are read, and they also keep the captured locals
    // alive for as long as the threads use them.
    ta.join();
    tb.join();
    EXPECT_TRUE(concurrentA == runAll(0));
    EXPECT_TRUE(concurrentB == runAll(3));
}

TEST(SpectrumHelpers, ConjMultiply) {
    const std::vector<float> aRe{1.0f, 0.0f, -2.0f}, aIm{2.0f, 1.0f, 0.5f};
    const std::vector<float> bRe{3.0f, 0.0f, 4.0f}, bIm{4.0f, 1.0f, -1.0f};
    // conj(1+2i)(3+4i) = 11-2i; conj(i)(i) = 1; conj(-2+0.5i)(4-i) = -8.5+0i
    const std::vector<float> expRe{11.0f, 1.0f, -8.5f}, expIm{-2.0f, 0.0f, 0.0f};
    // The inputs are small binary fractions, so the products are exact and can be compared with
    // ==; the 9 fill exposes entries left unwritten.
    std::vector<float> re(3, 9.0f), im(3, 9.0f);
    vt::conjMultiply(aRe.data(), aIm.data(), bRe.data(), bIm.data(), re.data(), im.data(), 3);
    EXPECT_EQ(re, expRe);
    EXPECT_EQ(im, expIm);
}

TEST(SpectrumHelpers, MaxAbsIndexPrefersLowestIndexOnTies) {
    const struct {
        std::vector<float> data;
        int count;
        int expected;
    } rows[] = {
        {{0.5f, -0.9f, 0.9f}, 3, 1}, {{-3.0f}, 1, 0}, {{0.0f, 0.0f, 0.0f}, 3, 0}, {{1.0f, 2.0f, -5.0f, 5.0f}, 4, 2},
        {{1.0f, 2.0f, 9.0f}, 2, 1},  // only the first count are examined
    };
    for (const auto& row : rows) EXPECT_EQ(vt::maxAbsIndex(row.data.data(), row.count), row.expected);

    // Long enough for whole vectors: ties across and within them, a maximum in the
    // tail after the last whole vector, and NaNs, which never win unless they come first.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const auto longRow = [](std::initializer_list<std::pair<int, float>> set) {
        // Nineteen elements leave a tail of three, indices 16 to 18, for vectors of either four or
        // eight. Thus 9 against 17 is a tie between a vector and the tail, and 10 against 11 one
        // inside a vector.
        std::vector<float> v(19, 0.25f);
        for (const auto& [i, x] : set) v[static_cast<std::size_t>(i)] = x;
        return v;
    };
    const struct {
        std::vector<float> data;
        int expected;
    } longRows[] = {
        {longRow({{9, -4.0f}, {17, 4.0f}}), 9},  {longRow({{10, 4.0f}, {11, -4.0f}}), 10},
        {longRow({{18, -7.0f}, {3, 6.0f}}), 18}, {longRow({{3, nan}, {12, 2.0f}}), 12},
        {longRow({{0, nan}, {12, 2.0f}}), 0},    {longRow({}), 0},
        {longRow({{7, -0.5f}, {8, 0.5f}}), 7},
    };
    for (const auto& row : longRows)
        EXPECT_EQ(vt::maxAbsIndex(row.data.data(), static_cast<int>(row.data.size())), row.expected);
}

TEST(RealFftForward, AlignedInputGivesTheSameBitsAsAnyOther) {
    // Input aligned as the transform's own buffers is read in place, any other copied first.
    constexpr int n = 4096;
    const auto noise = vt::testing::whiteNoise(n + 1, 7);
    vt::FftFloats aligned(noise.begin(), noise.begin() + n);
    std::vector<float> shifted(noise.begin(), noise.end());
    // The same n samples now start at index 1, one float past the start of the storage; the extra
    // noise sample gives the room for that.
    std::copy(noise.begin(), noise.begin() + n, shifted.begin() + 1);
    vt::RealFft fft(n);
    std::vector<float> re1(n / 2 + 1), im1(n / 2 + 1), re2(n / 2 + 1), im2(n / 2 + 1);
    fft.forward(aligned.data(), re1.data(), im1.data());
    fft.forward(shifted.data() + 1, re2.data(), im2.data());
    EXPECT_EQ(re1, re2);
    EXPECT_EQ(im1, im2);
    EXPECT_TRUE(std::equal(aligned.begin(), aligned.end(), noise.begin()));  // left as it was
}

}  // namespace
