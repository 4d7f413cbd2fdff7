// Field-by-field equality of the engine's result records, for tests that demand the
// same values from two ways of making them; each mismatch names its record and field.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>

#include "model/alignment_model.h"

namespace vt::testing {

inline void expectSameWindow(const WindowResult& x, const WindowResult& y, std::size_t i) {
    SCOPED_TRACE(::testing::Message() << "window " << i);
    EXPECT_EQ(x.start, y.start);
    EXPECT_EQ(x.length, y.length);
    EXPECT_EQ(x.valid, y.valid);
    EXPECT_EQ(x.invalidReason, y.invalidReason);
    EXPECT_EQ(x.delay, y.delay);
    EXPECT_EQ(x.measuredDelaySamples, y.measuredDelaySamples);
    EXPECT_EQ(x.sign, y.sign);
    EXPECT_EQ(x.rho, y.rho);
    EXPECT_EQ(x.confidence, y.confidence);
    EXPECT_EQ(x.atSearchEdge, y.atSearchEdge);
    EXPECT_EQ(x.trusted, y.trusted);
    EXPECT_EQ(x.held, y.held);
    EXPECT_EQ(x.bypassed, y.bypassed);
}

inline void expectSamePoint(const DelayPoint& x, const DelayPoint& y, std::size_t i) {
    SCOPED_TRACE(::testing::Message() << "delay point " << i);
    EXPECT_EQ(x.pos, y.pos);
    EXPECT_EQ(x.delaySamples, y.delaySamples);
    EXPECT_EQ(x.confidence, y.confidence);
    EXPECT_EQ(x.valid, y.valid);
    EXPECT_EQ(x.bypassed, y.bypassed);
    EXPECT_EQ(x.segmentId, y.segmentId);
    EXPECT_EQ(x.polarity, y.polarity);
}

}  // namespace vt::testing
