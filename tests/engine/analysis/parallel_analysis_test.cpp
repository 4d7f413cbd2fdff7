// Analyses on a worker pool give the same result document, byte for byte, as on
// one thread: static and dynamic, plain and band-pass correlation, several targets,
// silent stretches and clip boundaries. The progress they count reaches the end.
#include <gtest/gtest.h>

#include <cmath>

#include "analysis/analyze.h"
#include "document/result_document.h"
#include "parallel/worker_pool.h"
#include "support/test_signals.h"

namespace vt {
namespace {

// At 16000 Hz the 9 s clip is 144000 samples long, and a search of 10 ms reaches 160 samples
// either way, well past the delays of 20 to 50 samples used here.
constexpr double kRate = 16000;

// Both tests start from this set, so the serial and the pooled runs see the same input.
AudioSet threeTracks() {
    const long long n = static_cast<long long>(kRate * 9);
    auto ref = testing::whiteNoise(n, 11);
    // A silent second in the middle leaves windows invalid on both sides of valid ones.
    for (long long i = 4 * static_cast<long long>(kRate); i < 5 * static_cast<long long>(kRate); ++i) ref[i] = 0.0f;
    AudioSet set;
    set.sampleRate = kRate;
    // The boundary falls at sample 115200, away from the silent second (64000 to 80000), so the
    // two kinds of interruption are met separately.
    set.clipBoundaries = {static_cast<long long>(kRate * 7.2)};
    // The delay formula gives 20 at t = 0 and 50 at t = 144000, the clip length in samples, so a
    // dynamic analysis has a real trajectory to follow.
    auto moving = testing::movingDelay(ref, [](double t) { return 20.0 + 30.0 * t / (kRate * 9); });
    set.tracks = {{"boom", {{ref}}},
                  {"lav1", {{testing::lavalier(ref, kRate, 37.3, -1, 0.01f, 3)}}},
                  {"lav2", {{testing::mixed(moving, testing::whiteNoise(n, 5, 0.02f))}}}};
    return set;
}

// The name becomes the test's suffix, so it must be unique and hold only letters and digits, as
// GoogleTest requires.
struct ParallelCase {
    const char* name;
    ProcessMode mode;
    AlignMode align;
    bool gcc;
};

class ParallelAnalysis : public ::testing::TestWithParam<ParallelCase> {};

TEST_P(ParallelAnalysis, DocumentIsIdenticalForOneTwoAndEightThreads) {
    const AudioSet set = threeTracks();
    AnalysisOptions options;
    options.referenceId = "boom";
    options.targetIds = {"lav1", "lav2"};
    options.maxDelayMs = 10;
    options.processMode = GetParam().mode;
    options.alignMode = GetParam().align;
    options.useBandpassGcc = GetParam().gcc;

    // The baseline runs without a pool. Comparing the JSON text checks whatever fields toJson
    // writes without listing them here.
    const std::string single = toJson(Analyze(set, options, nullptr));
    // One thread is not redundant: it takes the pool argument with a single worker, while the
    // baseline gets no pool at all.
    for (int threads : {1, 2, 8}) {
        WorkerPool pool(threads);
        // A new counter per run, so that a fraction of 1.0 cannot be left over from the previous
        // thread count.
        AnalysisProgress progress;
        const AnalysisResult result = Analyze(set, options, nullptr, {&pool, &progress});
        // Checked first because two failed analyses could also produce equal documents.
        ASSERT_NE(result.status, ResultStatus::Failed) << result.error;
        EXPECT_EQ(toJson(result), single) << threads << " threads";
        EXPECT_DOUBLE_EQ(progress.fraction(), 1.0);
    }
}

// Phase alignment is paired with static mode only; both dynamic rows use time alignment.
INSTANTIATE_TEST_SUITE_P(Modes, ParallelAnalysis,
                         ::testing::Values(ParallelCase{"StaticGcc", ProcessMode::Static, AlignMode::Time, true},
                                           ParallelCase{"StaticPlainPhase", ProcessMode::Static, AlignMode::Phase,
                                                        false},
                                           ParallelCase{"DynamicGcc", ProcessMode::Dynamic, AlignMode::Time, true},
                                           ParallelCase{"DynamicPlain", ProcessMode::Dynamic, AlignMode::Time, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ParallelAnalysisCancel, CancelledBeforeStartGivesCancelledOnAnyPool) {
    const AudioSet set = threeTracks();
    AnalysisOptions options;
    options.referenceId = "boom";
    options.targetIds = {"lav1", "lav2"};
    // The flag is already set when Analyze is called, so the outcome does not depend on how fast
    // the workers start.
    std::atomic<bool> cancel{true};
    WorkerPool pool(4);
    // The pool is given without a progress counter, a combination the other test does not use.
    const AnalysisResult result = Analyze(set, options, &cancel, {&pool, nullptr});
    EXPECT_EQ(result.status, ResultStatus::Cancelled);
    EXPECT_EQ(result.error, "分析已取消");
}

}  // namespace
}  // namespace vt
