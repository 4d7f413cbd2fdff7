// What one analysis call shares with its per-target analyses: the input, the
// options, the prepared reference and the clamped region. Everything is borrowed
// from the stack of vt::Analyze and read-only while the targets are analysed.
#pragma once

#include <atomic>
#include <vector>

#include "model/alignment_model.h"

namespace vt::analysis {

struct Ctx {
    const AudioSet* set = nullptr;
    const AnalysisOptions* options = nullptr;
    const std::vector<float>* refMono = nullptr;         // reference folded to mono, full length
    const std::vector<float>* refConditioned = nullptr;  // softened where clipped, band-passed for GCC
    const Track* reference = nullptr;
    long long regionStart = 0;
    long long regionEnd = 0;
    double sampleRate = 0.0;
    std::atomic<bool>* cancel = nullptr;

    bool cancelled() const { return cancel != nullptr && cancel->load(std::memory_order_relaxed); }
};

// The band in which the correlators look for the delay: speech energy that both
// microphones share, well above rumble and below the band where combing dominates.
inline constexpr double kConditionLoHz = 120.0;
inline constexpr double kGccLoHz = 100.0;
double correlationHiHz(double sampleRate);

// Samples within this many positions of a clipped sample are attenuated before correlation.
inline constexpr int kClipSoftenRadius = 8;

}  // namespace vt::analysis
