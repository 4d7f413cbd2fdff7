// The curve provider of the delay trajectory: curves measured again on demand or read
// back from its temporary file are the evaluation's own bit for bit, whatever was asked
// for in between, a file that cannot be made or fills up leaves the rest to be measured
// again, and a trajectory built from them is the one built from stored curves, under
// any search and cache budget.
#include "analysis/trajectory/window_curves.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <random>
#include <string>

#include "analysis/trajectory/trajectory.h"
#include "analysis/windows/analysis_context.h"
#include "analysis/windows/correlation_band.h"
#include "analysis/windows/window_planning.h"
#include "dsp/fractional_delay.h"
#include "dsp/signal_conditioning.h"
#include "support/result_checks.h"
#include "support/test_signals.h"

namespace vt {
namespace {

constexpr double kRate = 48000;
constexpr double kSeconds = 12;
constexpr long long kBoundary = 300000;                      // a clip boundary at 6.25 s
constexpr long long kQuietFrom = 408000, kQuietTo = 504000;  // 2 s of reference silence

// A reference with a silent stretch and an inverted target whose delay drifts from 80
// to 160 samples, as a boom and a lav on a moving speaker.
struct Material {
    AudioSet set;
    std::vector<float> refMono, refBand, tgtMono, tgtBand;
};

const Material& material() {
    static const Material m = [] {
        Material r;
        auto ref = testing::speech(kRate, kSeconds);
        const auto n = static_cast<long long>(kRate * kSeconds);
        if (ref.empty()) ref = testing::whiteNoise(n, 7);
        ref.resize(static_cast<size_t>(n), 0.0f);
        const FractionalDelay& reader = *FractionalDelay::shared();
        std::vector<float> tgt(ref.size());
        for (long long i = 0; i < n; ++i) {
            const double d = 80.0 + 80.0 * static_cast<double>(i) / static_cast<double>(n);
            tgt[static_cast<size_t>(i)] = -0.7f * reader.read(ref.data(), 0, n, static_cast<double>(i) - d, false, 0);
        }
        tgt = testing::mixed(tgt, testing::whiteNoise(n, 3, 0.003f));
        std::fill(ref.begin() + kQuietFrom, ref.begin() + kQuietTo, 0.0f);
        r.set.sampleRate = kRate;
        r.set.tracks = {{"boom", {{ref}}}, {"lav", {{tgt}}}};
        r.set.clipBoundaries = {kBoundary};
        const double hi = analysis::correlationHiHz(kRate);
        r.refMono = ref;
        r.refBand = pre::zeroPhaseBandpass(ref, kRate, analysis::kConditionLoHz, hi);
        r.tgtMono = tgt;
        r.tgtBand = pre::zeroPhaseBandpass(tgt, kRate, analysis::kConditionLoHz, hi);
        return r;
    }();
    return m;
}

// The material's signals as the analysis reads them, borrowed.
struct Signals {
    analysis::AnalysisSignal refPlain, refSignal, tgtPlain, tgtSignal;
};

const Signals& signals() {
    static const Signals s{analysis::AnalysisSignal(material().refMono), analysis::AnalysisSignal(material().refBand),
                           analysis::AnalysisSignal(material().tgtMono), analysis::AnalysisSignal(material().tgtBand)};
    return s;
}

AnalysisOptions options(bool gcc) {
    AnalysisOptions o;
    o.referenceId = "boom";
    o.targetIds = {"lav"};
    o.processMode = ProcessMode::Dynamic;
    o.useBandpassGcc = gcc;
    o.dynamicHopMs = 100;
    return o;
}

// The evaluation of the material's windows (400 ms every 100 ms, 250 ms search range).
struct Evaluation {
    AnalysisOptions options;
    analysis::Ctx ctx;
    analysis::WindowPlan plan;
    int maxLag = 12000;

    explicit Evaluation(bool gcc) : options(vt::options(gcc)) {
        const Material& m = material();
        ctx.set = &m.set;
        ctx.options = &options;
        ctx.refMono = &m.refMono;
        ctx.refPlain = &signals().refPlain;
        ctx.refConditioned = &signals().refSignal;
        ctx.reference = &m.set.tracks[0];
        ctx.regionStart = 0;
        ctx.regionEnd = static_cast<long long>(m.refMono.size());
        ctx.sampleRate = kRate;
        plan = analysis::planWindows(ctx.regionStart, ctx.regionEnd, kRate, 400, 100);
    }

    analysis::WindowCorrelator correlator() const {
        return analysis::windowCorrelator(ctx, signals().tgtSignal, signals().tgtPlain);
    }
    std::vector<TrajectoryWindowInput> run(const analysis::WindowSink& sink = {}) const {
        std::vector<TrajectoryWindowInput> records;
        EXPECT_TRUE(analysis::evalWindows(ctx, signals().tgtSignal, signals().tgtPlain, plan, maxLag, records, sink));
        return records;
    }
};

constexpr std::size_t kAll = static_cast<std::size_t>(-1);  // a budget that keeps every window

// A budget of `windows` curves of rho (2M + 1 = 24001 floats each), with a little to spare.
std::size_t budgetFor(std::size_t windows, int maxLag) {
    return windows == kAll ? kAll : windows * WindowCurves::rhoBytes(maxLag) + 100;
}

// Where the provider's rho beyond the budget goes.
enum class Spill {
    None,           // measured again
    InFolder,       // to a file in a fresh folder
    MissingFolder,  // no file can be made there: measured again
    FullAfter3,     // the file takes three curves, then a write fails half-way
};

// A fresh empty folder below the test's temporary folder, removed at the end.
struct SpillFolder {
    std::string path = ::testing::TempDir() + "/spill-XXXXXX";
    SpillFolder() { EXPECT_NE(::mkdtemp(path.data()), nullptr); }
    ~SpillFolder() { ::rmdir(path.c_str()); }
    bool empty() const {
        DIR* d = ::opendir(path.c_str());
        if (d == nullptr) return false;
        int entries = 0;
        while (::readdir(d) != nullptr) ++entries;
        ::closedir(d);
        return entries == 2;  // . and ..
    }
};

// Files this process writes cannot grow beyond `bytes` while it lives: a write across
// the limit is cut short, the next one fails, as on a full disk.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &old_);
        oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit lower = old_;
        lower.rlim_cur = bytes;
        EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &lower), 0);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, oldHandler_);
    }

private:
    rlimit old_{};
    void (*oldHandler_)(int) = SIG_DFL;
};

// A provider of the evaluation's windows under `budget` (a cache of one) with rho beyond
// it going where `spill` says; its sink has taken every window when this returns.
struct Provider {
    SpillFolder folder;
    WindowCurves curves;
    std::vector<TrajectoryWindowInput> taken;
    std::size_t spilled = 0;  // as the sink left it, before any curve was read back

    Provider(const Evaluation& eval, std::size_t budget, std::size_t cacheBytes, Spill spill)
        : curves(eval.correlator(), eval.plan.windowLength, eval.maxLag, budget, cacheBytes, nullptr,
                 spill == Spill::None ? WindowCurves::Overflow::Remeasure : WindowCurves::Overflow::Spill,
                 spill == Spill::MissingFolder ? folder.path + "/missing" : folder.path) {
        if (spill == Spill::FullAfter3) {
            const FileSizeLimit limit(3 * WindowCurves::rhoBytes(eval.maxLag) + 1000);
            taken = eval.run(curves.sink());
        } else {
            taken = eval.run(curves.sink());
        }
        spilled = curves.spilledWindows();
        // The file has no name from the start (or lost it at once).
        EXPECT_TRUE(folder.empty());
    }
};

// Windows a provider spills of `beyond` that do not fit its budget.
std::size_t spilledOf(Spill spill, std::size_t beyond) {
    switch (spill) {
        case Spill::InFolder: return beyond;
        case Spill::FullAfter3: return std::min<std::size_t>(3, beyond);
        default: return 0;
    }
}

TEST(WindowCurves, RhoIsTheEvaluationsOwnWhetherKeptOrMeasuredAgain) {
    EXPECT_EQ(WindowCurves::rhoBytes(12000), 96004u);
    const struct {
        bool gcc;
        std::size_t keep;  // windows whose rho fits the budget
        Spill spill = Spill::None;
    } rows[] = {{true, 0},
                {false, 0},
                {true, 10},
                {true, kAll},
                {true, 0, Spill::InFolder},
                {false, 10, Spill::InFolder},
                {true, 10, Spill::MissingFolder},
                {true, 10, Spill::FullAfter3}};
    for (const auto& r : rows) {
        SCOPED_TRACE(::testing::Message() << (r.gcc ? "weighted" : "plain") << ", keep " << r.keep << ", spill "
                                          << static_cast<int>(r.spill));
        const Evaluation eval(r.gcc);
        const std::vector<TrajectoryWindowInput> stored = eval.run();

        Provider provider(eval, budgetFor(r.keep, eval.maxLag), 0, r.spill);  // a cache of one
        WindowCurves& curves = provider.curves;
        const std::vector<TrajectoryWindowInput>& taken = provider.taken;
        ASSERT_EQ(taken.size(), stored.size());
        WindowCurves inRecords(stored);
        EXPECT_FALSE(static_cast<bool>(inRecords.sink()));
        EXPECT_FALSE(inRecords.remeasures());

        std::vector<size_t> order(stored.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::shuffle(order.begin(), order.end(), std::mt19937(5));  // measured in any order
        size_t withCurve = 0;
        for (size_t i : order) {
            // The sink freed the curve and kept the scalars.
            EXPECT_TRUE(taken[i].curve.sums.empty());
            EXPECT_TRUE(taken[i].curve.targetEnergy.empty());
            EXPECT_EQ(taken[i].curve.maxLag, stored[i].curve.maxLag);
            EXPECT_EQ(taken[i].window.measuredDelaySamples, stored[i].window.measuredDelaySamples);
            ASSERT_EQ(curves.hasCurve(i), !stored[i].curve.sums.empty()) << i;
            ASSERT_EQ(inRecords.hasCurve(i), curves.hasCurve(i));
            if (!curves.hasCurve(i)) {
                EXPECT_TRUE(curves.rho(i).empty());
                continue;
            }
            ++withCurve;
            EXPECT_EQ(curves.maxLag(i), eval.maxLag);
            EXPECT_TRUE(curves.complete(i));
            const std::vector<float> truth = stored[i].curve.rho();
            ASSERT_EQ(curves.rho(i), truth) << "window " << i;
            ASSERT_EQ(inRecords.rho(i), truth);
            const auto p = curves.peaks(i), q = inRecords.peaks(i);
            EXPECT_EQ(p.pos, *std::max_element(truth.begin(), truth.end()));
            EXPECT_EQ(p.neg, -static_cast<double>(*std::min_element(truth.begin(), truth.end())));
            EXPECT_EQ(p.pos, q.pos);
            EXPECT_EQ(p.neg, q.neg);
        }
        EXPECT_GT(withCurve, stored.size() / 2);
        EXPECT_LT(withCurve, stored.size());  // the silence and the boundary have none
        const size_t kept = std::min(r.keep, withCurve);
        const size_t spilled = spilledOf(r.spill, withCurve - kept);
        EXPECT_EQ(curves.keptWindows(), kept);
        EXPECT_EQ(provider.spilled, spilled);
        EXPECT_EQ(curves.spilledWindows(), spilled);
        EXPECT_EQ(curves.readBack(), spilled);
        EXPECT_EQ(curves.allInMemory(), kept == withCurve);
        EXPECT_EQ(curves.remeasures(), kept + spilled < withCurve);
        EXPECT_EQ(curves.remeasured(), withCurve - kept - spilled);
    }
}

TEST(WindowCurves, CacheKeepsTheMostRecentCurvesUntilCancelled) {
    const Evaluation eval(true);
    std::atomic<bool> cancel{false};
    WindowCurves curves(eval.correlator(), eval.plan.windowLength, eval.maxLag, 0, 0, &cancel);
    curves.reserveCache(2);
    eval.run(curves.sink());
    std::vector<size_t> withCurve;
    for (size_t i = 0; i < 10 && withCurve.size() < 4; ++i)
        if (curves.hasCurve(i)) withCurve.push_back(i);
    ASSERT_EQ(withCurve.size(), 4u);
    const size_t a = withCurve[0], b = withCurve[1], c = withCurve[2];
    const struct {
        size_t window;
        size_t remeasured;                                                // total after the request
    } rows[] = {{a, 1}, {a, 1}, {b, 2}, {a, 2}, {c, 3}, {a, 3}, {b, 4}};  // c evicts b, b evicts c
    for (const auto& r : rows) {
        curves.rho(r.window);
        EXPECT_EQ(curves.remeasured(), r.remeasured) << "window " << r.window;
    }
    curves.reserveCache(1);  // never lowers
    EXPECT_EQ(curves.cacheCapacity(), 2u);

    // Cancelled: a curve that is not at hand comes back as zeros without a measurement.
    cancel = true;
    const std::vector<float>& zeros = curves.rho(withCurve[3]);
    EXPECT_EQ(zeros, std::vector<float>(2 * static_cast<size_t>(eval.maxLag) + 1, 0.0f));
    EXPECT_EQ(curves.remeasured(), 4u);
}

void expectSameTrajectory(const TrajectoryResult& a, const TrajectoryResult& b) {
    EXPECT_EQ(a.polarity, b.polarity);
    EXPECT_EQ(a.polarityConsistency, b.polarityConsistency);
    EXPECT_EQ(a.polarityUnstable, b.polarityUnstable);
    EXPECT_EQ(a.medianDelay, b.medianDelay);
    EXPECT_EQ(a.confidence, b.confidence);
    EXPECT_EQ(a.hasTrusted, b.hasTrusted);
    ASSERT_EQ(a.delayCurve.size(), b.delayCurve.size());
    for (size_t i = 0; i < a.delayCurve.size(); ++i) testing::expectSamePoint(a.delayCurve[i], b.delayCurve[i], i);
    ASSERT_EQ(a.windows.size(), b.windows.size());
    for (size_t i = 0; i < a.windows.size(); ++i) testing::expectSameWindow(a.windows[i], b.windows[i], i);
}

TEST(WindowCurves, TrajectoryDoesNotDependOnWhereTheCurvesComeFrom) {
    const struct {
        bool gcc;
        std::size_t keep;        // windows whose rho fits the budget
        std::size_t searchRows;  // back-pointer rows per block; 0: the default budget
        std::size_t cacheBytes;  // of the provider
        Spill spill = Spill::None;
    } rows[] = {
        {true, kAll, 0, WindowCurves::kDefaultCacheBytes},  // every rho kept
        {true, 0, 0, WindowCurves::kDefaultCacheBytes},     // every rho measured again, one block
        {true, 0, 1, 0},                                    // blocks of ~2 sqrt(windows) rows, cache raised to a block
        {true, 40, 1, 0},                                   // the first 40 kept, the rest measured again
        {false, 0, 40, 0},
        {true, 0, 0, WindowCurves::kDefaultCacheBytes, Spill::InFolder},  // every rho read back
        {true, 1, 1, 0, Spill::InFolder},                                 // read back block by block
        {false, 0, 40, 0, Spill::InFolder},
        {true, 1, 1, 0, Spill::FullAfter3},  // three read back, the rest measured again
        {true, 1, 1, 0, Spill::MissingFolder},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(::testing::Message()
                     << (r.gcc ? "weighted" : "plain") << ", keep " << r.keep << ", search rows " << r.searchRows
                     << ", cache bytes " << r.cacheBytes << ", spill " << static_cast<int>(r.spill));
        const Evaluation eval(r.gcc);
        const Material& m = material();
        const long long n = eval.ctx.regionEnd;

        std::vector<TrajectoryWindowInput> stored = eval.run();
        const TrajectoryResult reference = optimizeTrajectory(
            m.refBand, m.tgtBand, stored, {m.set.clipBoundaries, 0, n, kRate, eval.options, 0.97, false});

        Provider provider(eval, budgetFor(r.keep, eval.maxLag), r.cacheBytes, r.spill);
        WindowCurves& curves = provider.curves;
        std::vector<TrajectoryWindowInput>& taken = provider.taken;
        const std::size_t grid = static_cast<std::size_t>(eval.maxLag) + 1;  // the halved grid of 2M + 1 lags
        const std::size_t budget =
            r.searchRows == 0 ? LagSearch::kDefaultBudgetBytes : r.searchRows * grid * sizeof(std::int16_t);
        const TrajectoryResult result =
            optimizeTrajectory(m.refBand, m.tgtBand, taken, curves,
                               {m.set.clipBoundaries, 0, n, kRate, eval.options, 0.97, false}, budget);
        expectSameTrajectory(reference, result);

        // Not a vacuous match: the drift was searched and trusted, the silence bypassed,
        // the boundary split the windows into runs.
        EXPECT_TRUE(reference.hasTrusted);
        const auto searched = std::count_if(reference.delayCurve.begin(), reference.delayCurve.end(),
                                            [](const DelayPoint& p) { return p.valid; });
        EXPECT_GT(searched, static_cast<long>(reference.delayCurve.size() / 2));
        EXPECT_TRUE(std::any_of(reference.delayCurve.begin(), reference.delayCurve.end(),
                                [](const DelayPoint& p) { return p.bypassed; }));
        EXPECT_GT(reference.delayCurve.back().segmentId, reference.delayCurve.front().segmentId);

        // A window measured again is measured once in the forward pass and at most once
        // more in the backtrack, its refinement reusing that measurement (but for the
        // first window of a run with a block search).
        const std::size_t dropped = static_cast<std::size_t>(searched) - curves.keptWindows();
        EXPECT_LE(curves.remeasured(), (r.searchRows == 0 ? 1 : 2) * dropped + 4);
        // A window read back from the file (cheap to read again, so the cache is not raised
        // to a block) is read at most once more, for its refinement.
        EXPECT_LE(curves.readBack() + curves.remeasured(), (r.searchRows == 0 ? 2 : 3) * dropped + 4);
        EXPECT_EQ(curves.spilledWindows() > 0, r.spill == Spill::InFolder || r.spill == Spill::FullAfter3);
        if (r.keep == kAll) {
            EXPECT_FALSE(curves.remeasures());
        }
    }
}

}  // namespace
}  // namespace vt
