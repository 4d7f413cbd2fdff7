#include "dsp/zero_phase_lanes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "support/test_signals.h"

namespace vt::pre {
namespace {

// The plain zero-phase band-pass: each section forwards, then backwards, one sample
// after another over the signal mirrored about its end samples.
std::vector<float> serial(const std::vector<float>& x, double mean, const std::vector<Biquad>& sections,
                          std::size_t pad) {
    const std::size_t n = x.size();
    std::vector<float> ext(n + 2 * pad);
    for (std::size_t i = 0; i < n; ++i) ext[pad + i] = static_cast<float>(static_cast<double>(x[i]) - mean);
    for (const Biquad& q : sections) {
        for (std::size_t k = 1; k <= pad; ++k) {
            ext[pad - k] = ext[pad + k];
            ext[pad + n - 1 + k] = ext[pad + n - 1 - k];
        }
        Biquad::State state;
        q.forward(ext.data(), ext.size(), state);
        state = {};
        q.backward(ext.data(), ext.size(), state);
    }
    return {ext.begin() + static_cast<std::ptrdiff_t>(pad), ext.end() - static_cast<std::ptrdiff_t>(pad)};
}

std::vector<float> minus(const std::vector<float>& x, double mean) {
    std::vector<float> y(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) y[i] = static_cast<float>(static_cast<double>(x[i]) - mean);
    return y;
}

bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// Each pass runs in chunks side by side, each from rest a warm-up ahead of its start and
// run again from the true state where it did not meet it: every count of chunks and every
// warm-up must give the serial passes' samples bit for bit, two signals at once as one.
TEST(ZeroPhaseLanes, EqualsTheSerialPassesBitForBit) {
    const auto sections = bandpassSections(48000.0, 120.0, 6000.0);
    const auto noise =
        testing::mixed(testing::whiteNoise(300001, 41), std::vector<float>(static_cast<std::size_t>(300001), 0.2f));
    const auto other = testing::whiteNoise(123457, 43);
    // Noise in 16-bit steps around digital silence, with an exactly zero mean: there the
    // high-pass's true state lingers in subnormals, never reached from rest.
    std::vector<float> silence(440000, 0.0f);
    const auto burst = testing::whiteNoise(20000, 47);
    for (std::size_t i = 0; i < burst.size(); ++i) {
        silence[i] = std::round(burst[i] * 32768.0f) / 32768.0f;
        silence[silence.size() - 1 - i] = -silence[i];
    }
    struct Case {
        const std::vector<float>* a;
        const std::vector<float>* b;  // may be null
        long long chunks, warmUp;
        bool rerun;  // some chunk must be run again
    };
    const Case cases[] = {
        {&noise, nullptr, 0, -1, false},  // as picked for speed
        {&noise, nullptr, 1, -1, false},
        {&noise, nullptr, 3, -1, false},  // chunks shorter than the high-pass's warm-up
        {&noise, &other, 5, -1, false},   // two signals of other lengths, 10 lanes
        {&noise, &other, 0, 100, true},   // warm-ups far too short: chunks are run again
        {&noise, nullptr, 74, 0, true},   // a block each, from rest
        {&silence, nullptr, 4, -1, true},
        {&silence, &noise, 9, -1, true},  // more lanes than run at once
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.chunks << " chunks, warm-up " << c.warmUp);
        std::vector<const std::vector<float>*> inputs = {c.a};
        if (c.b != nullptr) inputs.push_back(c.b);
        std::vector<std::vector<float>> out;
        std::vector<HeldSignal> held;
        for (const auto* x : inputs) {
            double sum = 0.0;
            for (float v : *x) sum += v;
            const double mean = sum / static_cast<double>(x->size());
            out.push_back(minus(*x, mean));
            held.push_back({x->data(), mean, nullptr, x->size(), 64});
        }
        for (std::size_t i = 0; i < held.size(); ++i) held[i].x = out[i].data();
        const long long reruns = zeroPhaseInPlace(held, sections, c.chunks, c.warmUp);
        for (std::size_t i = 0; i < held.size(); ++i)
            EXPECT_TRUE(sameBits(out[i], serial(*inputs[i], held[i].mean, sections, 64))) << "signal " << i;
        if (c.rerun) {
            EXPECT_GT(reruns, 0);
        }
    }
}

// Biquad::runLanes() must step every run exactly as its own serial pass, forwards and
// backwards, for any count of runs (whole vectors of eight or four, and the rest) and of steps.
TEST(ZeroPhaseLanes, RunsLanesAsSerialPasses) {
    const Biquad q = Biquad::highPass(48000.0, 120.0);
    for (bool backwards : {false, true}) {
        for (std::size_t lanes : {1u, 4u, 7u, 8u, 12u, 16u, 19u, 28u}) {
            for (std::size_t steps : {0u, 3u, 4u, 1001u}) {
                std::vector<float> x = testing::whiteNoise(static_cast<long long>(lanes * steps + 1), 53);
                std::vector<float> expected = x;
                std::vector<float*> at(lanes);
                std::vector<Biquad::State> states(lanes), serialStates(lanes);
                for (std::size_t j = 0; j < lanes; ++j) {
                    states[j] = serialStates[j] = {0.01 * static_cast<double>(j), -0.02};
                    float* run = expected.data() + j * steps;
                    if (backwards) q.backward(run, steps, serialStates[j]);
                    else q.forward(run, steps, serialStates[j]);
                    at[j] = x.data() + j * steps + (backwards && steps > 0 ? steps - 1 : 0);
                }
                q.runLanes(at.data(), backwards, steps, lanes, states.data());
                EXPECT_TRUE(sameBits(x, expected)) << lanes << " lanes, " << steps << " steps";
                for (std::size_t j = 0; j < lanes; ++j) EXPECT_TRUE(states[j].sameBits(serialStates[j]));
            }
        }
    }
}

}  // namespace
}  // namespace vt::pre
