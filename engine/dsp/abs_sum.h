// The sum of |x| over stretches of floats in double precision, in vector lanes, for when
// that is provably the same double as the sum in order: the in-order loop waits on each
// addition, the lanes do not.
#pragma once

#include <cstdint>
#include <optional>

namespace vt::pre {

class AbsSum {
public:
    // Takes in |x[0]| .. |x[n - 1]|.
    void add(const float* x, long long n);

    // The sum of every |x| taken in, when it is exactly the sum in order (and so in any
    // order): all terms on the grid of the smallest nonzero one and the total below 2^53
    // of its units. Otherwise (also for a NaN or an infinity) nothing.
    std::optional<double> exactSum() const;

    // The largest |x| taken in (0 for none); meaningful when exactSum() has a value.
    double peak() const;

private:
    double sum_ = 0.0;
    std::uint32_t minBits_ = UINT32_MAX;  // smallest nonzero |x| as bits
    std::uint32_t maxBits_ = 0;           // largest |x| as bits
};

}  // namespace vt::pre
