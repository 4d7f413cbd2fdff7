// What the editor reads: status and error lines, per-target diagnostics with their
// staleness rules, and the live waveform visual published after each detection.
#include <gtest/gtest.h>

#include <cmath>

#include "DiagnosticSummary.h"
#include "Parameters.h"
#include "offline_host_adapter.h"
#include "processor_harness.h"
#include "support/test_signals.h"

namespace vt::plugintest {
namespace {

// Compared word for word with the summary's message, so a change of wording in the product has to
// be repeated here. kRestart asks for an engine restart before a new detection; the two kChanged
// texts only ask for the analysis to be run again, by button offline and by "检测" live.
const char* const kRestart = "已扩大范围或开启相位，请暂停/重启播放引擎后重新检测";
const char* const kChangedOffline = "参数已变更，点击「分析」或「渲染」将按新设置生效";
const char* const kChangedLive = "参数已变更，请重新「检测」";
const char* const kForcedNote = "已强制应用（低置信度结果，建议试听确认）";

//==============================================================================
// The summary itself, from hand-made visuals.

TargetVisual targetVisual(bool applied, bool forced, double before, double after) {
    // Both sums are marked valid, so a summary built from this has a summation figure, the
    // difference of the two means: -6.0 before and -0.5 after give 5.5 dB. Everything not set here
    // keeps its default.
    TargetVisual t;
    t.applied = applied;
    t.forced = forced;
    t.sumBefore.meanDb = before;
    t.sumBefore.valid = true;
    t.sumAfter.meanDb = after;
    t.sumAfter.valid = true;
    return t;
}

// Confidence follows the status, 0.9 for Ready and 0.3 otherwise, so FiguresOfTheSelectedTarget
// can expect 0.9 for both of its targets.
TrackResult track(ResultStatus status, long long delay, double fraction) {
    TrackResult t;
    t.status = status;
    t.params.delaySamples = delay;
    t.params.fractionalDelay = fraction;
    t.confidence = status == ResultStatus::Ready ? 0.9 : 0.3;
    return t;
}

// Two targets analysed at "±50 ms", time only, static: 48 samples and -96.5, inverted.
OfflineVisual twoTargets() {
    // The options recorded in the result are what staleness is judged against, so they must agree
    // with matching(); change one side only and every summary expected to be fresh turns stale.
    // The second delay is split on purpose: -96 whole plus -0.5 fractional must be reported as
    // -96.5.
    OfflineVisual v;
    v.sampleRate = 48000.0;
    v.result.options.maxDelayMs = 50.0;
    v.result.options.alignMode = AlignMode::Time;
    v.result.options.processMode = ProcessMode::Static;
    v.result.tracks = {track(ResultStatus::Ready, 48, 0.0), track(ResultStatus::Ready, -96, -0.5)};
    v.result.tracks[1].params.polarity = -1;
    v.targets = {targetVisual(true, false, -6.0, -0.5), targetVisual(true, false, -3.0, -1.0)};
    return v;
}

// The context under which twoTargets() counts as up to date. Tests start from it and change one
// thing at a time, so a stale flag can be traced to that change. The processor rate, restart flag
// and live parameters stay at their defaults until a test sets them.
vtp::DiagnosticContext matching(bool offline) {
    vtp::DiagnosticContext c;
    c.offline = offline;
    c.maxDelayMs = 50.0;
    c.phaseAlignOn = false;
    c.processMode = ProcessMode::Static;
    return c;
}

TEST(DiagnosticSummary, MissingDataGivesTheDefaults) {
    const OfflineVisual full = twoTargets();
    // Three full copies, each of which then loses one piece, so every row fails for a single
    // reason. fewerTracks keeps both targets but only one track result: index 1 is valid in one
    // list and past the end of the other.
    OfflineVisual noTargets = full, noTracks = full, fewerTracks = full;
    noTargets.targets.clear();
    noTracks.result.tracks.clear();
    fewerTracks.result.tracks.pop_back();
    struct Row {
        const char* name;
        const OfflineVisual* v;
        int target;
    };
    for (const auto& [name, v, target] :
         {Row{"no visual", nullptr, 0}, Row{"no targets", &noTargets, 0}, Row{"no track results", &noTracks, 0},
          Row{"target beyond the results", &fewerTracks, 1}}) {
        const DiagnosticSummary d = vtp::makeDiagnosticSummary(v, target, matching(true));
        EXPECT_FALSE(d.valid) << name;
        // The default polarity is 1, not 0: with nothing to show, the sign still reads as "not
        // inverted".
        EXPECT_EQ(d.polarity, 1) << name;
        EXPECT_TRUE(d.message.isEmpty()) << name;
        EXPECT_FALSE(d.stale) << name;
    }
}

TEST(DiagnosticSummary, FiguresOfTheSelectedTarget) {
    const OfflineVisual v = twoTargets();
    struct Row {
        int target;
        double delaySamples, delayMs, summationDb;
        int polarity;
    };
    // Out-of-range indices are expected to clamp to the nearest target rather than give an invalid
    // summary: 5 shows the figures of target 1, and -3 those of target 0. Milliseconds are samples
    // * 1000 / rate, so 48 samples at 48000 Hz are 1.0 ms and -96.5 samples about -2.01 ms.
    for (const Row& r : {Row{0, 48.0, 1.0, 5.5, 1}, Row{1, -96.5, -96.5 / 48.0, 2.0, -1},
                         Row{5, -96.5, -96.5 / 48.0, 2.0, -1}, Row{-3, 48.0, 1.0, 5.5, 1}}) {
        SCOPED_TRACE(r.target);
        const DiagnosticSummary d = vtp::makeDiagnosticSummary(&v, r.target, matching(true));
        EXPECT_TRUE(d.valid);
        EXPECT_TRUE(d.applied);
        EXPECT_FALSE(d.stale);
        EXPECT_TRUE(d.message.isEmpty());
        EXPECT_DOUBLE_EQ(d.delaySamples, r.delaySamples);
        EXPECT_DOUBLE_EQ(d.delayMs, r.delayMs);
        EXPECT_EQ(d.polarity, r.polarity);
        EXPECT_TRUE(d.hasSummation);
        EXPECT_DOUBLE_EQ(d.summationDb, r.summationDb);
        EXPECT_DOUBLE_EQ(d.confidence, 0.9);
    }

    // No whole or fractional delay, but a measured sub-sample one; no rate in the visual.
    OfflineVisual sub = v;
    // With a rate of 0 in the visual, the conversion to milliseconds must fall back on the
    // context's processor rate: 0.3 * 1000 / 44100 is about 0.0068 ms. Dividing by the visual's
    // own rate would not give a finite figure.
    sub.sampleRate = 0.0;
    sub.result.tracks[0] = track(ResultStatus::Ready, 0, 0.0);
    sub.result.tracks[0].measuredDelaySamples = 0.3;
    // One invalid sum is enough to withdraw the summation figure, since the difference needs both;
    // sumBefore is still valid here.
    sub.targets[0].sumAfter.valid = false;
    vtp::DiagnosticContext c = matching(true);
    c.processorRate = 44100.0;
    const DiagnosticSummary d = vtp::makeDiagnosticSummary(&sub, 0, c);
    EXPECT_DOUBLE_EQ(d.delaySamples, 0.3);
    EXPECT_DOUBLE_EQ(d.delayMs, 0.3 * 1000.0 / 44100.0);
    EXPECT_FALSE(d.hasSummation);
}

TEST(DiagnosticSummary, LowConfidenceAndForcedTargets) {
    OfflineVisual v = twoTargets();
    v.result.tracks[0] = track(ResultStatus::LowConfidence, 10, 0.0);
    // Two warnings, so that the choice between them shows: the message has to be the last one, not
    // the first and not both joined.
    v.result.tracks[0].warnings = {"第一条", "置信度不足，未自动应用；可扩大搜索范围或点击强制应用"};
    v.targets[0] = targetVisual(false, false, -6.0, -6.0);
    DiagnosticSummary d = vtp::makeDiagnosticSummary(&v, 0, matching(true));
    EXPECT_TRUE(d.lowConfidence);
    EXPECT_TRUE(d.canForce);
    EXPECT_FALSE(d.applied);
    EXPECT_FALSE(d.forced);
    EXPECT_EQ(d.message, text("置信度不足，未自动应用；可扩大搜索范围或点击强制应用"));

    // Same low-confidence track, now applied by force. The note about forcing takes the place of
    // the track's warning, although the warning is still in the result.
    v.targets[0] = targetVisual(true, true, -6.0, -1.0);
    d = vtp::makeDiagnosticSummary(&v, 0, matching(true));
    EXPECT_TRUE(d.forced);
    EXPECT_EQ(d.message, text(kForcedNote));

    // Forcing is refused for a result out of range and for one marked bypass. The first flag is
    // reset before the second is set, so each is shown to block forcing by itself.
    v.result.tracks[0].outOfRange = true;
    EXPECT_FALSE(vtp::makeDiagnosticSummary(&v, 0, matching(true)).canForce);
    v.result.tracks[0].outOfRange = false;
    v.result.tracks[0].params.bypass = true;
    EXPECT_FALSE(vtp::makeDiagnosticSummary(&v, 0, matching(true)).canForce);
}

TEST(DiagnosticSummary, StalenessAgainstTheCurrentParameters) {
    const OfflineVisual v = twoTargets();
    struct Row {
        const char* name;
        bool offline;
        double maxDelayMs;
        bool phaseOn;
        ProcessMode mode;
        bool restart;
        bool stale;
        const char* message;  // null: empty
    };
    // The range is compared with a tolerance: 50.4 against 50 is unchanged, while 25 against 50 is
    // a change even though it is smaller. Live, a due restart makes the summary stale by itself
    // and its text wins over the "detect again" one. Offline, the restart flag must not alter the
    // text, and the process mode counts only there.
    const Row rows[] = {
        {"offline, unchanged", true, 50.0, false, ProcessMode::Static, false, false, nullptr},
        {"offline, within half a millisecond", true, 50.4, false, ProcessMode::Static, false, false, nullptr},
        {"offline, other process mode", true, 50.0, false, ProcessMode::Dynamic, false, true, kChangedOffline},
        {"offline, other range", true, 150.0, false, ProcessMode::Static, false, true, kChangedOffline},
        {"offline, phase on", true, 50.0, true, ProcessMode::Static, false, true, kChangedOffline},
        {"offline ignores the restart flag", true, 150.0, false, ProcessMode::Static, true, true, kChangedOffline},
        {"live, other process mode is not compared", false, 50.0, false, ProcessMode::Dynamic, false, false, nullptr},
        {"live, other range", false, 25.0, false, ProcessMode::Static, false, true, kChangedLive},
        {"live, other range needing a restart", false, 150.0, false, ProcessMode::Static, true, true, kRestart},
        {"live, phase on needing a restart", false, 50.0, true, ProcessMode::Static, true, true, kRestart},
        {"live, unchanged but a restart is due", false, 50.0, false, ProcessMode::Static, true, true, kRestart},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // A fresh context for each row, so nothing carries over from the row before; all the
        // compared fields are then overwritten from the row.
        vtp::DiagnosticContext c = matching(r.offline);
        c.maxDelayMs = r.maxDelayMs;
        c.phaseAlignOn = r.phaseOn;
        c.processMode = r.mode;
        c.restartNeeded = r.restart;
        const DiagnosticSummary d = vtp::makeDiagnosticSummary(&v, 0, c);
        EXPECT_EQ(d.stale, r.stale);
        EXPECT_EQ(d.message, r.message ? text(r.message) : juce::String());
    }
}

TEST(DiagnosticSummary, PhaseCorrectionInEffect) {
    OfflineVisual v = twoTargets();
    // Offline, asking for phase correction is not enough: the flag and a section are present in
    // the parameters, yet the summary says "off" until the track's phase report says it was
    // applied.
    v.result.tracks[0].params.phase.enabled = true;
    v.result.tracks[0].params.phase.sections = {{0.5, 800.0, 1}};
    EXPECT_FALSE(vtp::makeDiagnosticSummary(&v, 0, matching(true)).phaseEnabled);  // the report did not apply it
    v.result.tracks[0].phaseReport.applied = true;
    EXPECT_TRUE(vtp::makeDiagnosticSummary(&v, 0, matching(true)).phaseEnabled);

    // Live: what plays, not what the result says.
    vtp::DiagnosticContext live = matching(false);
    // The same visual, whose report now says applied, still reads "off" live because liveParams is
    // at its defaults. Copying the track's parameters into liveParams turns it on, and emptying
    // the section list turns it off again even though the enabled flag remains set.
    EXPECT_FALSE(vtp::makeDiagnosticSummary(&v, 0, live).phaseEnabled);
    live.liveParams = v.result.tracks[0].params;
    EXPECT_TRUE(vtp::makeDiagnosticSummary(&v, 0, live).phaseEnabled);
    live.liveParams.phase.sections.clear();
    EXPECT_FALSE(vtp::makeDiagnosticSummary(&v, 0, live).phaseEnabled);
}

TEST(DiagnosticSummary, RestartRule) {
    // Arguments in order: prepared, prepared capacity, capacity the range needs, phase wanted,
    // look-ahead reserved. Capacity 0 and missing look-ahead would each ask for a restart here,
    // but an engine that was never prepared has nothing to restart.
    EXPECT_FALSE(vtp::restartNeeded(false, 0, 2432, true, false));     // never prepared
    // Equal capacity is enough; only a strictly smaller one calls for a restart.
    EXPECT_FALSE(vtp::restartNeeded(true, 2432, 2432, false, false));  // enough, no phase wanted
    EXPECT_FALSE(vtp::restartNeeded(true, 7232, 2432, true, true));    // enough, look-ahead reserved
    EXPECT_TRUE(vtp::restartNeeded(true, 2432, 2432, true, false));    // phase wanted without look-ahead
    EXPECT_TRUE(vtp::restartNeeded(true, 2432, 7232, false, true));    // capacity short of the range
}

//==============================================================================
// Live: the visual after a detection and the processor's own staleness inputs.

constexpr int kDelay = 240;

// One sample vector per channel on each side.
struct Material {
    Channels target, reference;
};

// Related material has the reference as the target delayed by kDelay and inverted, so the right
// answer is known in advance. Unrelated material draws the reference from seeds 50 higher: with
// seed 5 the targets use 5 and 6, the references 55 and 56, so no channel repeats another's noise.
Material material(double seconds, std::uint32_t seed = 1, bool related = true) {
    Material m;
    const auto n = static_cast<long long>(seconds * 48000.0);
    for (std::uint32_t c = 0; c < 2; ++c) {
        m.target.push_back(testing::whiteNoise(n, seed + c));
        m.reference.push_back(related ? testing::scaled(testing::delayed(m.target.back(), kDelay), -1.0f)
                                      : testing::whiteNoise(n, seed + 50 + c));
    }
    return m;
}

TEST(LiveStatus, DetectionPublishesANumberedVisual) {
    auto p = makeProcessor();
    prepare(*p, 48000.0);
    EXPECT_EQ(p->visual(), nullptr);
    const Material m = material(2.0);
    ASSERT_TRUE(detect(*p, m.target, m.reference));
    const auto v = p->visual();
    ASSERT_NE(v, nullptr);
    // Live visuals are numbered above kLiveIdBase. The later checks rely on the number growing
    // with each rebuild, which lets a reader tell a new visual from the one it holds.
    EXPECT_GT(v->id, OfflineVisual::kLiveIdBase);
    ASSERT_EQ(v->targets.size(), 1u);
    EXPECT_EQ(v->targets[0].trackId, "target (this track)");
    EXPECT_TRUE(v->targets[0].applied);
    // Two seconds at 48000 Hz: the visual covers the whole capture.
    EXPECT_EQ(v->length, 96000);
    EXPECT_GT(v->targets[0].sumAfter.meanDb, v->targets[0].sumBefore.meanDb + 1.0);
    EXPECT_TRUE(p->errorText().isEmpty());  // a visual exists

    const DiagnosticSummary d = p->diagnosticSummary(0);
    EXPECT_TRUE(d.valid);
    EXPECT_TRUE(d.applied);
    EXPECT_FALSE(d.stale);
    EXPECT_TRUE(d.message.isEmpty());
    // The delay is positive when the target lags the reference. Here the reference is the late
    // one, by 240 samples, hence -240, or -240 * 1000 / 48000 = -5.0 ms.
    EXPECT_DOUBLE_EQ(d.delaySamples, -kDelay);
    EXPECT_EQ(d.polarity, -1);
    EXPECT_DOUBLE_EQ(d.delayMs, -5.0);
    EXPECT_TRUE(d.hasSummation);
    EXPECT_GT(d.summationDb, 1.0);

    // Forcing a ready result changes nothing but rebuilds the visual.
    p->setForceLowConfidence(true);
    // v is kept alongside the rebuilt visual on purpose, to check that a rebuild publishes a new
    // object and leaves the held one as it was.
    const auto rebuilt = p->visual();
    EXPECT_GT(rebuilt->id, v->id);
    EXPECT_TRUE(rebuilt->targets[0].applied);
    EXPECT_FALSE(rebuilt->targets[0].forced);
    EXPECT_EQ(v->targets[0].applied, true);  // the one held is never changed

    // Cleared: the target is shown as it plays, unaligned; the waveforms stay.
    p->clearAlignment();
    const auto cleared = p->visual();
    ASSERT_NE(cleared, nullptr);
    EXPECT_GT(cleared->id, rebuilt->id);
    EXPECT_FALSE(cleared->targets[0].applied);
    // Unaligned means the aligned trace is the raw one sample for sample, so the sums before and
    // after must be exactly equal, not just close.
    EXPECT_EQ(cleared->targets[0].aligned.samples, cleared->targets[0].raw.samples);
    EXPECT_EQ(cleared->targets[0].sumAfter.meanDb, cleared->targets[0].sumBefore.meanDb);
    EXPECT_FALSE(p->diagnosticSummary(0).applied);

    // Identity numbers are counted across instances.
    auto q = makeProcessor();
    prepare(*q, 48000.0);
    ASSERT_TRUE(detect(*q, m.target, m.reference));
    EXPECT_GT(q->visual()->id, cleared->id);
}

TEST(LiveStatus, LargerRangeAndPhaseAskForARestartThenANewDetection) {
    auto p = makeProcessor();
    prepare(*p, 48000.0);  // "±50 ms", no phase look-ahead
    const Material m = material(2.0);
    ASSERT_TRUE(detect(*p, m.target, m.reference));

    // Normalised values pick among three choices: 0.0 is ±25 ms, 0.5 is ±50 ms and 1.0 is ±150 ms.
    setParameter(*p, vtp::ParamId::maxDelay, 1.0f);  // "±150 ms": the prepared capacity is too small
    DiagnosticSummary d = p->diagnosticSummary(0);
    EXPECT_TRUE(d.stale);
    EXPECT_EQ(d.message, text(kRestart));
    // Preparing again gives enough capacity for ±150 ms, so the restart request goes away, but the
    // result stays stale: it still carries the ±50 ms it was searched with.
    prepare(*p, 48000.0);  // the host restarts the engine
    d = p->diagnosticSummary(0);
    EXPECT_TRUE(d.stale);
    EXPECT_EQ(d.message, text(kChangedLive));  // the result was searched with a different range

    // Back at the range of the result, the old detection is valid again without a new one. The
    // prepare also sets up the engine for the next step, where phase is the only difference.
    setParameter(*p, vtp::ParamId::maxDelay, 0.5f);
    prepare(*p, 48000.0);
    EXPECT_FALSE(p->diagnosticSummary(0).stale);
    setParameter(*p, vtp::ParamId::phaseAlign, 1.0f);
    d = p->diagnosticSummary(0);
    EXPECT_TRUE(d.stale);
    EXPECT_EQ(d.message, text(kRestart));

    // "Process Mode" plays no part live: the live analysis is always static.
    setParameter(*p, vtp::ParamId::phaseAlign, 0.0f);
    // 0.0 is "动态", which differs from the static analysis behind the live result; the summary must
    // stay fresh all the same.
    setParameter(*p, vtp::ParamId::processMode, 0.0f);
    EXPECT_FALSE(p->diagnosticSummary(0).stale);
}

TEST(LiveStatus, LowConfidenceDetectionAndForcing) {
    auto p = makeProcessor();
    prepare(*p, 48000.0);
    // Unrelated noise gives the detector no true delay to find, so the result should come out as
    // low confidence and not be applied.
    const Material m = material(2.0, 5, false);
    ASSERT_TRUE(detect(*p, m.target, m.reference));
    ASSERT_NE(p->visual(), nullptr);
    EXPECT_FALSE(p->visual()->targets[0].applied);
    DiagnosticSummary d = p->diagnosticSummary(0);
    ASSERT_TRUE(d.lowConfidence);
    ASSERT_TRUE(d.canForce);
    EXPECT_FALSE(d.applied);
    EXPECT_EQ(d.message, text(p->visual()->result.tracks[0].warnings.back().c_str()));
    // Rules out the comparison above passing merely because both texts are empty.
    EXPECT_FALSE(d.message.isEmpty());

    // Forcing acts on the result already there, with no new detection, and switching it off below
    // withdraws the alignment again.
    p->setForceLowConfidence(true);
    EXPECT_TRUE(p->visual()->targets[0].forced);
    d = p->diagnosticSummary(0);
    EXPECT_TRUE(d.forced);
    EXPECT_EQ(d.message, text(kForcedNote));

    p->setForceLowConfidence(false);
    EXPECT_FALSE(p->visual()->targets[0].applied);
    EXPECT_FALSE(p->diagnosticSummary(0).forced);
}

TEST(LiveStatus, ALateSideChainIsShownInThePairingItWasMeasuredIn) {
    // The host delivers the side-chain late by our latency: the waveforms must pair
    // reference and target as the result does, or the aligned target would look off by it.
    auto p = makeProcessor();
    prepare(*p, 48000.0);
    const auto latency = static_cast<std::size_t>(p->getLatencySamples());
    // Half a second of lead comes before the part that is analysed: n is 120000 samples, but the
    // visual is expected to cover only the 96000 after the lead.
    const std::size_t lead = 24000, n = lead + 96000;
    const std::vector<float> reference = testing::whiteNoise(static_cast<long long>(n), 8);
    std::vector<float> side(n, 0.0f);
    // Shifts the reference late by the latency. The first `latency` samples of side stay silent,
    // and as many are dropped from the end of the reference so that the copy fits in n.
    std::copy(reference.begin(), reference.end() - static_cast<std::ptrdiff_t>(latency), side.begin() + latency);
    // Built from the undelayed reference, so the true offset is kDelay alone; the latency on the
    // side-chain is the host's doing and must not show up in the pairing.
    const Channels main = {testing::scaled(testing::delayed(reference, kDelay), -1.0f)};
    ASSERT_TRUE(detect(*p, main, {side}, 512, lead));
    const auto v = p->visual();
    ASSERT_NE(v, nullptr);
    ASSERT_TRUE(v->targets[0].applied);
    ASSERT_TRUE(v->targets[0].sumAfter.valid);
    EXPECT_GT(v->targets[0].sumAfter.meanDb, -0.5);  // they sum as one signal
    EXPECT_EQ(v->length, static_cast<std::int64_t>(n - lead));
}

TEST(LiveStatus, RequestAnalyzeTogglesDetect) {
    auto p = makeProcessor();
    // Each request flips the parameter rather than setting it, so the second call ends what the
    // first began. This works on a processor that has not been prepared.
    p->requestAnalyze();
    EXPECT_EQ(parameterValue(*p, vtp::ParamId::detect), 1.0f);
    p->requestAnalyze();
    EXPECT_EQ(parameterValue(*p, vtp::ParamId::detect), 0.0f);
    p->requestRender();  // live: nothing
    EXPECT_FALSE(p->hostAttached());
    EXPECT_FALSE(p->offlinePassActive());
}

//==============================================================================
// Offline: texts as the session leaves them.

TEST(OfflineStatus, ProcessModeChangeMakesTheResultStale) {
    auto p = makeOfflineProcessor();
    OfflineTestHost host(*p);
    host.attach();
    EXPECT_EQ(p->statusText(), text("选中要对齐的片段，在 key input 中选择参考轨，然后点击“分析”"));
    EXPECT_TRUE(p->errorText().isEmpty());
    // Attaching a host is not enough for a summary; there is nothing to show before the first
    // analysis.
    EXPECT_FALSE(p->diagnosticSummary(0).valid);

    const std::vector<float> key = testing::whiteNoise(96000, 3);
    // The target is the late one here, by 24 samples, so the delay is positive: 24 * 1000 / 48000
    // = 0.5 ms.
    host.analyse({testing::delayed(key, 24.0), key}, 1);
    DiagnosticSummary d = p->diagnosticSummary(0);
    EXPECT_TRUE(d.valid);
    EXPECT_FALSE(d.stale);
    EXPECT_NEAR(d.delaySamples, 24.0, 0.05);
    EXPECT_NEAR(d.delayMs, 0.5, 0.002);

    setParameter(*p, vtp::ParamId::processMode, 1.0f);  // "静态"
    d = p->diagnosticSummary(0);
    EXPECT_TRUE(d.stale);
    EXPECT_EQ(d.message, text(kChangedOffline));
    // Restores the mode used for the analysis, so that the range, now ±25 ms, is the only thing
    // left to make the result stale.
    setParameter(*p, vtp::ParamId::processMode, 0.0f);
    setParameter(*p, vtp::ParamId::maxDelay, 0.0f);
    EXPECT_EQ(p->diagnosticSummary(0).message, text(kChangedOffline));
}

}  // namespace
}  // namespace vt::plugintest
