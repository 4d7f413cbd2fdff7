// A borrowed run of a longer signal, addressed by position in the whole signal: the
// readers that measure one window at a time take it, so that a long signal can be
// handed to them either whole or as the part around the window.
#pragma once

#include <cassert>
#include <vector>

namespace vt {

struct SignalSpan {
    const float* samples = nullptr;  // the sample at position `first`
    long long first = 0;
    long long count = 0;
    long long length = 0;  // length of the whole signal; positions past it do not exist

    static SignalSpan whole(const std::vector<float>& signal) {
        const auto n = static_cast<long long>(signal.size());
        return {signal.data(), 0, n, n};
    }

    long long end() const { return first + count; }
    bool covers(long long from, long long to) const { return from >= to || (from >= first && to <= end()); }

    float operator[](long long pos) const {
        assert(pos >= first && pos < end());
        return samples[pos - first];
    }
    // Pointer to the sample at `pos`, which must lie in the span (or be its end).
    const float* at(long long pos) const {
        assert(pos >= first && pos <= end());
        return samples + (pos - first);
    }
};

}  // namespace vt
