/*
 * Checks that toJson and fromJson carry an AnalysisResult into one-line JSON text and back, and
 * pins down the exact text, the error messages and the leniency of the reader. The expectSame
 * overloads compare results field by field and call each other from the result down to tracks,
 * segments and parameters. richResult builds the heavily filled input for the round trip, while
 * document, withTrack and withWindow wrap small JSON fragments for the reading tests. Most cases
 * sit in tables of rows, each run against a fresh result. The failure and reading tests first put
 * known values into the result or the error string, so that an unwanted write, or a missing one,
 * shows up.
 */
#include "document/result_document.h"
#include "json/utf8_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <utility>

#include "support/result_checks.h"

namespace vt {
namespace {

// A bare member without braces, so tests can splice it in right after an opening brace. The reader
// refuses a document whose format value differs from it, even only in case or in the number after
// the slash.
const std::string kTag = R"("format":"veltrane-align-result/1")";

// ---------------------------------------------------------------- equality

void expectSame(const AlignParams& a, const AlignParams& b) {
    // The comparisons are exact, for doubles too: 17 significant digits identify a double
    // uniquely, so no tolerance is needed and one would hide a lost digit.
    EXPECT_EQ(a.bypass, b.bypass);
    EXPECT_EQ(a.delaySamples, b.delaySamples);
    EXPECT_EQ(a.fractionalDelay, b.fractionalDelay);
    EXPECT_EQ(a.polarity, b.polarity);
    EXPECT_EQ(a.phase.enabled, b.phase.enabled);
    EXPECT_EQ(a.phase.bulkShift, b.phase.bulkShift);
    // The size check has to be an ASSERT, because the loop indexes b by the size of a. It leaves
    // only this helper on failure; the calling test carries on.
    ASSERT_EQ(a.phase.sections.size(), b.phase.sections.size());
    for (std::size_t i = 0; i < a.phase.sections.size(); ++i) {
        EXPECT_EQ(a.phase.sections[i].r, b.phase.sections[i].r);
        EXPECT_EQ(a.phase.sections[i].fcHz, b.phase.sections[i].fcHz);
        EXPECT_EQ(a.phase.sections[i].direction, b.phase.sections[i].direction);
    }
}

// Compares the options one by one, so a field added to AnalysisOptions must be added here as well,
// or its loss in a round trip goes unnoticed by this comparison.
void expectSame(const AnalysisOptions& a, const AnalysisOptions& b) {
    EXPECT_EQ(a.referenceId, b.referenceId);
    EXPECT_EQ(a.targetIds, b.targetIds);
    EXPECT_EQ(a.regionStart, b.regionStart);
    EXPECT_EQ(a.regionEnd, b.regionEnd);
    EXPECT_EQ(a.alignMode, b.alignMode);
    EXPECT_EQ(a.processMode, b.processMode);
    EXPECT_EQ(a.featureOverride, b.featureOverride);
    EXPECT_EQ(a.maxDelayMs, b.maxDelayMs);
    EXPECT_EQ(a.staticWindowMs, b.staticWindowMs);
    EXPECT_EQ(a.staticHopMs, b.staticHopMs);
    EXPECT_EQ(a.dynamicWindowMs, b.dynamicWindowMs);
    EXPECT_EQ(a.dynamicHopMs, b.dynamicHopMs);
    EXPECT_EQ(a.numBands, b.numBands);
    EXPECT_EQ(a.confidenceThreshold, b.confidenceThreshold);
    EXPECT_EQ(a.polarityConsistencyThreshold, b.polarityConsistencyThreshold);
    EXPECT_EQ(a.phaseLoHz, b.phaseLoHz);
    EXPECT_EQ(a.phaseHiHz, b.phaseHiHz);
    EXPECT_EQ(a.numAllpassSections, b.numAllpassSections);
    EXPECT_EQ(a.coherenceThreshold, b.coherenceThreshold);
    EXPECT_EQ(a.minPhaseImprovement, b.minPhaseImprovement);
    EXPECT_EQ(a.lowConfidenceRun, b.lowConfidenceRun);
    EXPECT_EQ(a.silenceAbsDb, b.silenceAbsDb);
    EXPECT_EQ(a.silenceRelDb, b.silenceRelDb);
    EXPECT_EQ(a.useBandpassGcc, b.useBandpassGcc);
    EXPECT_EQ(a.gccBeta, b.gccBeta);
    EXPECT_EQ(a.maxSpeedMsPerSec, b.maxSpeedMsPerSec);
}

// Covers the plain fields first, then the phase report, then the lists. Each list has its size
// asserted before its elements are compared, so a length mismatch ends the comparison of that
// track instead of reading past the shorter list.
void expectSame(const TrackResult& a, const TrackResult& b) {
    EXPECT_EQ(a.trackId, b.trackId);
    EXPECT_EQ(a.status, b.status);
    expectSame(a.params, b.params);
    EXPECT_EQ(a.measuredDelaySamples, b.measuredDelaySamples);
    // An empty value equals only another empty value, so a drift of 0 does not pass for a missing
    // one.
    EXPECT_EQ(a.clockDriftPpm, b.clockDriftPpm);
    EXPECT_EQ(a.confidence, b.confidence);
    EXPECT_EQ(a.delayConfidence, b.delayConfidence);
    EXPECT_EQ(a.polarityConsistency, b.polarityConsistency);
    EXPECT_EQ(a.outOfRange, b.outOfRange);

    const PhaseReport& p = a.phaseReport;
    const PhaseReport& q = b.phaseReport;
    EXPECT_EQ(p.attempted, q.attempted);
    EXPECT_EQ(p.applied, q.applied);
    EXPECT_EQ(p.loHz, q.loHz);
    EXPECT_EQ(p.hiHz, q.hiHz);
    EXPECT_EQ(p.errorBefore, q.errorBefore);
    EXPECT_EQ(p.errorAfter, q.errorAfter);
    EXPECT_EQ(p.improvement, q.improvement);
    EXPECT_EQ(p.validWeightFraction, q.validWeightFraction);
    EXPECT_EQ(p.fitConfidence, q.fitConfidence);
    EXPECT_EQ(p.note, q.note);

    ASSERT_EQ(a.segments.size(), b.segments.size());
    for (std::size_t i = 0; i < a.segments.size(); ++i) {
        // The trace adds the index to failures raised inside the nested expectSame call, which
        // knows nothing of the segment it is comparing.
        SCOPED_TRACE("segment " + std::to_string(i));
        EXPECT_EQ(a.segments[i].start, b.segments[i].start);
        EXPECT_EQ(a.segments[i].end, b.segments[i].end);
        expectSame(a.segments[i].params, b.segments[i].params);
    }
    ASSERT_EQ(a.delayCurve.size(), b.delayCurve.size());
    for (std::size_t i = 0; i < a.delayCurve.size(); ++i) testing::expectSamePoint(a.delayCurve[i], b.delayCurve[i], i);
    ASSERT_EQ(a.windows.size(), b.windows.size());
    for (std::size_t i = 0; i < a.windows.size(); ++i) testing::expectSameWindow(a.windows[i], b.windows[i], i);
    ASSERT_EQ(a.bands.size(), b.bands.size());
    for (std::size_t i = 0; i < a.bands.size(); ++i) {
        SCOPED_TRACE("band " + std::to_string(i));
        EXPECT_EQ(a.bands[i].loHz, b.bands[i].loHz);
        EXPECT_EQ(a.bands[i].hiHz, b.bands[i].hiHz);
        EXPECT_EQ(a.bands[i].energyDb, b.bands[i].energyDb);
        EXPECT_EQ(a.bands[i].coherence, b.bands[i].coherence);
        EXPECT_EQ(a.bands[i].phaseRad, b.bands[i].phaseRad);
    }
    EXPECT_EQ(a.warnings, b.warnings);
}

// Top of the comparison chain. A failed size assertion in a nested call returns from that call
// alone, so the remaining tracks are still compared.
void expectSame(const AnalysisResult& a, const AnalysisResult& b) {
    EXPECT_EQ(a.status, b.status);
    EXPECT_EQ(a.error, b.error);
    EXPECT_EQ(a.sampleRate, b.sampleRate);
    EXPECT_EQ(a.regionStart, b.regionStart);
    EXPECT_EQ(a.regionEnd, b.regionEnd);
    EXPECT_EQ(a.inputVersion, b.inputVersion);
    EXPECT_EQ(a.optionsDigest, b.optionsDigest);
    expectSame(a.options, b.options);
    ASSERT_EQ(a.tracks.size(), b.tracks.size());
    for (std::size_t i = 0; i < a.tracks.size(); ++i) {
        SCOPED_TRACE("track " + std::to_string(i));
        expectSame(a.tracks[i], b.tracks[i]);
    }
}

// ---------------------------------------------------------------- fixtures

AlignParams phaseParams(long long delay, double frac, int sections) {
    AlignParams p;
    p.delaySamples = delay;
    p.fractionalDelay = frac;
    p.polarity = -1;
    p.phase.enabled = true;
    p.phase.bulkShift = -7;
    // Gives each section its own values, so a swapped or repeated section is noticed: i = 0 gives
    // fc 137.35 and direction 1, i = 1 gives fc 274.6 and direction -1. The 1/3e5 term leaves r
    // without a short decimal form.
    for (int i = 0; i < sections; ++i)
        p.phase.sections.push_back({0.9 + 0.01 * i + 1.0 / 3e5, 137.25 * (i + 1) + 0.1, i % 2 ? -1 : 1});
    return p;
}

// Every field away from its default, doubles that need all 17 digits.
AnalysisResult richResult() {
    AnalysisResult r;
    r.status = ResultStatus::LowConfidence;
    // Non-ASCII text has to pass through writer and reader unchanged.
    r.error = "分析完成，但置信度低";
    r.sampleRate = 48000.0;
    r.regionStart = 12345;
    // 1099511627779, which needs more than 32 bits, so narrowing to a 32-bit integer on the way
    // would change it.
    r.regionEnd = (1LL << 40) + 3;
    r.inputVersion = "0123456789abcdef";
    r.optionsDigest = "fedcba9876543210";

    AnalysisOptions& o = r.options;
    o.referenceId = "boom";
    // A space, embedded quotes and non-ASCII text each take a different path through string
    // escaping. The track loop below indexes this list with k up to 2, so it must keep at least
    // three entries.
    o.targetIds = {"lav 1", "lav \"2\"", "中文轨"};
    o.regionStart = -5;
    o.regionEnd = 999999;
    o.alignMode = AlignMode::Phase;
    o.processMode = ProcessMode::Dynamic;
    o.featureOverride = FeatureMode::Identity;
    o.maxDelayMs = 1.0 / 3.0;
    o.staticWindowMs = 1234.5678901234567;
    o.staticHopMs = 0.1;
    o.dynamicWindowMs = 777.0;
    o.dynamicHopMs = 1e-310;  // subnormal
    o.numBands = 17;
    o.confidenceThreshold = 0.123456789012345678;
    o.polarityConsistencyThreshold = 0.7;
    o.phaseLoHz = 55.5;
    o.phaseHiHz = 16000.25;
    o.numAllpassSections = 6;
    o.coherenceThreshold = 0.25;
    o.minPhaseImprovement = 0.45;
    o.lowConfidenceRun = 9;
    o.silenceAbsDb = -96.5;
    o.silenceRelDb = -33.3;
    o.useBandpassGcc = false;
    o.gccBeta = 0.85;
    // With %.17g this comes out as 2.5e+17, since an exponent of 17 switches to scientific form;
    // the reader therefore has to accept a plus sign in the exponent.
    o.maxSpeedMsPerSec = 2.5e17;

    // Varies the three tracks so that mixing them up is visible: whole-sample delays of 480, -520
    // and -1520, fractions near 0.3, 0.2 and 0.1, and one, two and three sections.
    for (int k = 0; k < 3; ++k) {
        TrackResult t;
        t.trackId = o.targetIds[k];
        t.status = k == 0 ? ResultStatus::Ready : k == 1 ? ResultStatus::Cancelled : ResultStatus::LowConfidence;
        t.params = phaseParams(480 - 1000 * k, 0.3 - 0.1 * k, k + 1);
        // Unlike the window field of the same name below, this value is expected to survive the
        // round trip.
        t.measuredDelaySamples = 480.3 + k;
        t.confidence = 0.91 - 0.2 * k;
        t.delayConfidence = 0.87;
        // Reaches 1.66 and 2.66 for the later tracks, so the round trip also shows that values
        // above 1 are not clamped.
        t.polarityConsistency = 0.66 + k;
        t.outOfRange = true;
        PhaseReport& p = t.phaseReport;
        p.attempted = true;
        p.applied = true;
        p.loHz = 81.5;
        p.hiHz = 17999.5;
        p.errorBefore = 0.4;
        p.errorAfter = 0.1;
        p.improvement = 0.75;
        p.validWeightFraction = 0.6;
        p.fitConfidence = 0.55;
        p.note = "相位校正已应用\t(\"ok\")";
        // Two adjoining segments, 0 to 999 and 1000 to 1999, with clearly different parameters.
        for (int s = 0; s < 2; ++s) {
            Segment seg;
            seg.start = 1000 * s;
            seg.end = 1000 * s + 999;
            seg.params = s ? phaseParams(-3, -0.25, 2) : AlignParams{};
            // Without this flag the first segment would hold nothing but default parameters, and
            // losing them on the way would go unnoticed.
            if (!s) seg.params.bypass = true;
            t.segments.push_back(seg);
        }
        t.delayCurve.push_back({500, 480.25, 0.8, true, true, 3, -1});
        t.delayCurve.push_back({1500, -3.125, 0.2, true, false, 4, 0});
        WindowResult w;
        w.start = 24000;
        w.length = 48000;
        w.valid = true;
        w.invalidReason = WindowInvalid::ReferenceQuiet;
        w.delay = -480;
        w.measuredDelaySamples = -480.4;  // not stored
        w.sign = -1;
        w.rho = -0.93;
        w.confidence = 0.77;
        w.atSearchEdge = true;  // not stored
        w.trusted = true;
        w.held = true;
        w.bypassed = true;
        t.windows.push_back(w);
        w.invalidReason = WindowInvalid::CrossesBoundary;
        // Reuses w, so start accumulates to 48000 and then 72000. Together with the first window,
        // the trusted and held flags occur as both set, only trusted and only held, which exposes
        // two keys being swapped or one being copied to the other.
        for (const auto& [trusted, held] : {std::pair{true, false}, std::pair{false, true}}) {
            w.start += 24000;
            w.trusted = trusted;
            w.held = held;
            w.bypassed = false;
            t.windows.push_back(w);
        }
        t.bands.push_back({80.0, 160.0, -23.5, 0.9, -1.25});
        t.bands.push_back({160.0, 320.0, -200.0, 0.5, 3.14159});
        t.warnings = {"极性在窗口间不一致", "延迟可能超出搜索范围"};
        r.tracks.push_back(t);
    }
    return r;
}

// ---------------------------------------------------------------- writing and round trip

TEST(ResultDocument, RoundTripReproducesEveryStoredField) {
    const AnalysisResult r = richResult();
    const std::string text = toJson(r);
    // The document stays on one line; newlines inside strings are written as escapes.
    EXPECT_EQ(text.find('\n'), std::string::npos);
    // delay_ms comes from the whole-sample delay alone: 480 / 48000 s is exactly 10 ms, whereas
    // adding the 0.3 sample fraction would give 10.00625. The second track has 480 - 1000 = -520
    // samples, hence -10.8333 ms.
    EXPECT_NE(text.find(R"("delay_ms":10,)"), std::string::npos);                   // 480 samples at 48 kHz
    EXPECT_NE(text.find(R"("delay_ms":-10.833333333333334,)"), std::string::npos);  // -520

    AnalysisResult back;
    // A successful read must leave the error string as it was, so callers have to go by the return
    // value and not by whether the string is empty.
    std::string error = "untouched";
    ASSERT_TRUE(fromJson(text, back, error)) << error;
    EXPECT_EQ(error, "untouched");

    // The two window fields that are not written come back with their defaults, so the expectation
    // is reset to those before comparing.
    AnalysisResult expected = r;
    for (auto& t : expected.tracks)
        for (auto& w : t.windows) {
            w.measuredDelaySamples = 0.0;
            w.atSearchEdge = false;
        }
    expectSame(back, expected);
    // Writing the result again must give the same bytes, which also covers derived values such as
    // delay_ms that expectSame does not look at.
    EXPECT_EQ(toJson(back), text);
}

// The drift is written only when measured: documents without one (every older document)
// read back without it and write back byte for byte.
TEST(ResultDocument, ClockDriftIsAnOptionalKeyPerTrack) {
    AnalysisResult r = richResult();
    ASSERT_GE(r.tracks.size(), 2u);
    // -20.25 is exact in binary, so %.17g prints it in this short form and the text searches below
    // can find it. Only the first track gets a drift; the others show that the key is per track.
    r.tracks[0].clockDriftPpm = -20.25;
    const std::string text = toJson(r);
    // Fixes the position of the key as well: directly after out_of_range and before params.
    EXPECT_NE(text.find(R"("out_of_range":true,"clock_drift_ppm":-20.25,"params")"), std::string::npos) << text;
    AnalysisResult back;
    std::string error;
    ASSERT_TRUE(fromJson(text, back, error)) << error;
    ASSERT_EQ(back.tracks.size(), r.tracks.size());
    EXPECT_EQ(back.tracks[0].clockDriftPpm, std::optional<double>(-20.25));
    for (std::size_t i = 1; i < back.tracks.size(); ++i) EXPECT_FALSE(back.tracks[i].clockDriftPpm) << i;
    EXPECT_EQ(toJson(back), text);

    const std::string old = toJson(richResult());
    EXPECT_EQ(old.find("clock_drift_ppm"), std::string::npos);
    AnalysisResult oldBack;
    ASSERT_TRUE(fromJson(old, oldBack, error)) << error;
    for (const TrackResult& t : oldBack.tracks) EXPECT_FALSE(t.clockDriftPpm);
    EXPECT_EQ(toJson(oldBack), old);

    // A key of another type is ignored, as every reader here ignores one.
    std::string odd = text;
    // Swaps the six characters of the number for a quoted string, which leaves the JSON valid but
    // gives the key the wrong type.
    odd.replace(odd.find("-20.25"), 6, R"("x")");
    // back still holds -20.25 from the first read, so the empty drift below also proves that a
    // read replaces old contents rather than merging into them.
    ASSERT_TRUE(fromJson(odd, back, error)) << error;
    EXPECT_FALSE(back.tracks[0].clockDriftPpm);
}

// Draws random 64-bit patterns instead of random values, which spreads the samples over the whole
// exponent range and both signs. The fixed seed makes each run try the same numbers.
TEST(ResultDocument, NumbersAreWrittenAsPercent17gAndReadBackBitExact) {
    std::mt19937_64 rng(20240611);
    for (int i = 0; i < 2000; ++i) {
        const std::uint64_t bits = rng();
        double v;
        std::memcpy(&v, &bits, sizeof v);
        // Infinities and NaNs are skipped because the writer turns them into 0; they have a test
        // of their own.
        if (!std::isfinite(v)) continue;
        AnalysisResult r;
        r.sampleRate = v;
        // 40 bytes are ample: sign, 17 digits, point and an exponent such as e-308 come to 24
        // characters plus the terminator.
        char expected[40];
        std::snprintf(expected, sizeof expected, "%.17g", v);  // the test runs in the C locale
        const std::string text = toJson(r);
        // The key in front and the comma behind make the search match the complete number, not
        // just a prefix of a longer one.
        ASSERT_NE(text.find(std::string("\"sample_rate\":") + expected + ","), std::string::npos) << expected;
        AnalysisResult back;
        std::string error;
        ASSERT_TRUE(fromJson(text, back, error));
        // Compares bytes because == would accept -0.0 for 0.0.
        ASSERT_EQ(std::memcmp(&back.sampleRate, &v, sizeof v), 0) << expected;
    }
}

TEST(ResultDocument, DefaultResultIsWrittenExactly) {
    // Pins key order, spelling and defaults at once. Long forms such as 0.80000000000000004 are
    // simply 0.8 at 17 significant digits.
    const std::string options =
        R"({"reference_id":"","target_ids":[],"region_start":0,"region_end":-1,"align_mode":"time",)"
        R"("process_mode":"static","feature_override":"","max_delay_ms":250,"static_window_ms":1000,)"
        R"("static_hop_ms":500,"dynamic_window_ms":1000,"dynamic_hop_ms":250,"num_bands":32,)"
        R"("confidence_threshold":0.5,"polarity_consistency_threshold":0.80000000000000004,)"
        R"("phase_lo_hz":80,"phase_hi_hz":18000,"num_allpass_sections":4,"coherence_threshold":0.5,)"
        R"("min_phase_improvement":0.29999999999999999,"low_confidence_run":3,"silence_abs_db":-80,)"
        R"("silence_rel_db":-40,"use_bandpass_gcc":true,"gcc_beta":0.65000000000000002,)"
        R"("max_speed_ms_per_sec":5})";
    // Ends inside the open tracks array, so each expectation adds its tracks and then closes with
    // ]}.
    const std::string head = "{" + kTag +
                             R"(,"status":"failed","error":"","sample_rate":0,"region_start":0,)"
                             R"("region_end":0,"input_version":"","options_digest":"","options":)" +
                             options + R"(,"tracks":[)";
    EXPECT_EQ(toJson(AnalysisResult{}), head + "]}");

    // One track holding one default record of each kind, then an empty track.
    AnalysisResult r;
    // A default record in every list shows the defaults of each record type, while the empty track
    // after it shows that empty lists are written as [] and not left out.
    TrackResult t;
    t.params.phase.sections.emplace_back();
    t.segments.emplace_back();
    t.delayCurve.emplace_back();
    t.windows.emplace_back();
    t.bands.emplace_back();
    t.warnings.emplace_back();
    r.tracks = {t, TrackResult{}};
    // Stops inside the open sections array. The user closes it with ]}} for the array, phase and
    // params, after adding a section where one is wanted.
    const std::string params =
        R"({"bypass":false,"delay_samples":0,"fractional_delay":0,"polarity":1,"phase":{"enabled":false,)"
        R"("bulk_shift":0,"sections":[)";
    // The sample rate is 0 here, and delay_ms must still come out as the plain number 0.
    const std::string trackHead =
        R"({"track_id":"","status":"failed","delay_ms":0,"sub_sample_delay":0,"confidence":0,)"
        R"("delay_confidence":0,"polarity_consistency":1,"out_of_range":false,"params":)";
    const std::string report =
        R"("phase_report":{"attempted":false,"applied":false,"lo_hz":0,"hi_hz":0,"error_before":0,)"
        R"("error_after":0,"improvement":0,"valid_weight_fraction":0,"fit_confidence":0,"note":""})";
    const std::string full =
        trackHead + params + R"({"r":0,"fc_hz":0,"direction":1}]}},)" + report +
        R"(,"segments":[{"start":0,"end":0,"params":)" + params +
        R"(]}}}],)"
        R"("delay_curve":[{"pos":0,"delay":0,"confidence":0,"valid":false,"bypassed":false,"segment_id":0,)"
        R"("polarity":0}],"windows":[{"start":0,"length":0,"valid":false,"invalid_reason":"","delay":0,)"
        R"("sign":1,"rho":0,"confidence":0,"trusted":false,"held":false,"bypassed":false}],)"
        R"("bands":[{"lo_hz":0,"hi_hz":0,"energy_db":0,"coherence":0,"phase_rad":0}],"warnings":[""]})";
    const std::string empty = trackHead + params + "]}}," + report +
                              R"(,"segments":[],"delay_curve":[],"windows":[],"bands":[],"warnings":[]})";
    EXPECT_EQ(toJson(r), head + full + "," + empty + "]}");
}

TEST(ResultDocument, StringsAreEscapedByteByByte) {
    struct Row {
        std::string raw, written;
    };
    // The last row splits its literal before the e because a C++ hex escape takes every hex digit
    // that follows: \x01e would be the single byte 0x1e.
    const Row rows[] = {
        {"\"", R"(\")"},
        {"\\", R"(\\)"},
        {"\t", R"(\t)"},
        {"\n", R"(\n)"},
        {"\x01", R"(\u0001)"},
        {"\r", R"(\u000d)"},
        {"\x1f", R"(\u001f)"},
        {"/\x7f", "/\x7f"},
        {"中文 ok", "中文 ok"},  // raw UTF-8
        {"a\"b\\c\td\x01"
         "e",
         R"(a\"b\\c\td\u0001e)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.written);
        AnalysisResult r;
        r.tracks.emplace_back();
        r.tracks[0].phaseReport.note = row.raw;
        const std::string text = toJson(r);
        // note is the last member of the phase report, so the closing brace in the search confirms
        // that the string ends exactly where it should.
        EXPECT_NE(text.find("\"note\":\"" + row.written + "\"}"), std::string::npos) << text;
        AnalysisResult back;
        std::string error;
        ASSERT_TRUE(fromJson(text, back, error));
        EXPECT_EQ(back.tracks.at(0).phaseReport.note, row.raw);
    }
}

// A name that is not UTF-8 (any bytes are a file name on Linux) must not make the document
// invalid: its invalid bytes are written as `\xNN`, and the text read back is written again unchanged.
TEST(ResultDocument, NamesThatAreNotUtf8AreWrittenAsUtf8) {
    AnalysisResult r;
    r.options.referenceId = "boom\xfe.wav";
    r.tracks.emplace_back();
    r.tracks[0].trackId = "lav\xff.wav";
    // 0xc3 opens a two-byte sequence, but the space after it cannot continue one. Only the 0xc3
    // byte is replaced, and the space stays.
    r.tracks[0].warnings = {"\xc3 cut"};
    const std::string text = toJson(r);
    EXPECT_TRUE(json::isValidUtf8(text));
    // The text holds two backslashes because the one that introduces xfe is itself escaped as
    // JSON.
    EXPECT_NE(text.find(R"("boom\\xfe.wav")"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("lav\\xff.wav")"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("\\xc3 cut")"), std::string::npos) << text;
    AnalysisResult back;
    std::string error;
    ASSERT_TRUE(fromJson(text, back, error)) << error;
    // The original byte is not restored: the name read back contains the four characters \xff. It
    // is valid UTF-8 by then, so writing it again changes nothing.
    EXPECT_EQ(back.tracks.at(0).trackId, "lav\\xff.wav");
    EXPECT_EQ(toJson(back), text);
}

// JSON has no spelling for infinity or NaN, so 0 takes their place to keep the document parseable.
// The original value cannot be recovered from the text.
TEST(ResultDocument, NonFiniteNumbersAreWrittenAsZero) {
    AnalysisResult r;
    r.sampleRate = std::numeric_limits<double>::infinity();
    r.tracks.emplace_back();
    r.tracks[0].confidence = std::nan("");
    r.tracks[0].delayConfidence = -std::numeric_limits<double>::infinity();
    const std::string text = toJson(r);
    EXPECT_NE(text.find(R"("sample_rate":0,)"), std::string::npos);
    EXPECT_NE(text.find(R"("confidence":0,"delay_confidence":0,)"), std::string::npos);
}

// ---------------------------------------------------------------- failures

TEST(ResultDocument, BadInputsFailWithExactErrorAndLeaveResultAlone) {
    struct Row {
        std::string text, error;
    };
    const std::string json = "JSON 解析失败：";
    const std::string format = "不支持的结果格式";
    // Offsets count bytes from 0 and point at where parsing stopped: in {"a":1,} the comma is at 6
    // and the brace found instead of a key at 7. A bad literal is reported at its first letter,
    // and a value with an unrecognised start, such as x, counts as a bad number. Valid JSON that
    // is not an object gives the prefix alone, and an object without the right tag gives the
    // format message.
    const Row rows[] = {
        {"", json + "unexpected end @0"},
        {" \t\r\n", json + "unexpected end @4"},
        {"[", json + "unexpected end @1"},
        {"[1,", json + "unexpected end @3"},
        {R"({"a":)", json + "unexpected end @5"},
        {"[1", json + "expected , or ] @2"},
        {"[1 2]", json + "expected , or ] @3"},
        {"[1,]", json + "bad number @3"},
        {"-", json + "bad number @0"},
        {"x", json + "bad number @0"},
        {"nul", json + "bad literal @0"},
        {"[tru]", json + "bad literal @1"},
        {"{1:2}", json + "expected string @1"},
        {R"({"a":1,})", json + "expected string @7"},
        {R"({"a" 1})", json + "expected : @5"},
        {R"({"a":1 "b"})", json + "expected , or } @7"},
        {R"("abc)", json + "unterminated string @4"},
        {R"("ab\)", json + "bad escape @4"},
        {std::string(100000, '['), json + "too deep @256"},
        {"[1]", json},  // parsed, but not an object
        {R"("x")", json},
        {"{}", format},
        {R"({"format":"veltrane-align-result/2"})", format},
        {R"({"format":"Veltrane-align-result/1"})", format},
        {R"({"format":1})", format},
        {R"({"status":"ready"})", format},
    };
    for (const Row& row : rows) {
        // Cuts the trace to 40 characters so that the row of 100000 brackets does not flood the
        // output.
        SCOPED_TRACE(row.text.substr(0, 40));
        AnalysisResult r;
        // Sentinels in a string and a number show that a failed read leaves the caller's result
        // untouched.
        r.error = "sentinel";
        r.regionEnd = 42;
        std::string error;
        EXPECT_FALSE(fromJson(row.text, r, error));
        EXPECT_EQ(error, row.error);
        EXPECT_EQ(r.error, "sentinel");
        EXPECT_EQ(r.regionEnd, 42);
    }
}

TEST(ResultDocument, NestingIsCappedAt256Levels) {
    const auto nested = [](int arrays) {
        // Brackets are balanced, so depth is the only possible reason for failure. The key x is
        // unknown to the reader, which still has to parse its value.
        return "{" + kTag + ",\"x\":" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
    };
    const std::string prefix = "{" + kTag + ",\"x\":";
    AnalysisResult r;
    std::string error;
    EXPECT_TRUE(fromJson(nested(255), r, error)) << error;  // 256 containers with the document
    EXPECT_FALSE(fromJson(nested(256), r, error));
    // The document object is level 1, so the 256th array is level 257. The first bracket sits at
    // offset prefix.size(), which puts the 256th at prefix.size() + 255.
    EXPECT_EQ(error, "JSON 解析失败：too deep @" + std::to_string(prefix.size() + 255));
}

// ---------------------------------------------------------------- reading

std::string document(const std::string& members) { return "{" + kTag + members + "}"; }
// The argument is pasted between the array brackets unchanged, so it may be several elements
// separated by commas. Text given to document, by contrast, must start with a comma when it is not
// empty, because it follows the tag.
std::string withTrack(const std::string& track) { return document(",\"tracks\":[" + track + "]"); }
std::string withWindow(const std::string& w) { return withTrack(R"({"windows":[)" + w + "]}"); }

constexpr long long kMax = std::numeric_limits<long long>::max();
constexpr long long kMin = std::numeric_limits<long long>::min();
constexpr std::int32_t kMax32 = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kMin32 = std::numeric_limits<std::int32_t>::min();

TEST(ResultDocument, ReadingConvertsDefaultsAndGuards) {
    using Check = std::function<void(const AnalysisResult&)>;
    // Uses at(), so a missing track or window throws and fails the test instead of reading out of
    // bounds.
    const auto window = [](const AnalysisResult& r) -> const WindowResult& { return r.tracks.at(0).windows.at(0); };
    struct Row {
        std::string text;
        Check check;
    };
    const Row rows[] = {
        // Status and enumeration texts: only the documented spellings count.
        {document(R"(,"status":"READY")"), [](auto& r) { EXPECT_EQ(r.status, ResultStatus::Failed); }},
        {document(R"(,"status":"ready")"), [](auto& r) { EXPECT_EQ(r.status, ResultStatus::Ready); }},
        {withTrack(R"({"status":"cancelled"})"),
         [](auto& r) { EXPECT_EQ(r.tracks.at(0).status, ResultStatus::Cancelled); }},
        {withTrack(R"({"status":3})"), [](auto& r) { EXPECT_EQ(r.tracks.at(0).status, ResultStatus::Failed); }},
        {document(R"(,"options":{"align_mode":"PHASE","process_mode":"dynamic","feature_override":"bogus"})"),
         [](auto& r) {
             // An unknown spelling leaves the default and does not fail the read; the valid
             // process_mode beside it still takes effect.
             EXPECT_EQ(r.options.alignMode, AlignMode::Time);
             EXPECT_EQ(r.options.processMode, ProcessMode::Dynamic);
             EXPECT_FALSE(r.options.featureOverride.has_value());
         }},
        {document(R"(,"options":{"feature_override":"spectral","align_mode":"phase"})"),
         [](auto& r) {
             EXPECT_EQ(r.options.featureOverride, FeatureMode::Spectral);
             EXPECT_EQ(r.options.alignMode, AlignMode::Phase);
         }},
        // Integers: rounded to nearest, saturated beyond the range, NaN keeps the default.
        {withWindow(R"({"delay":12.6})"), [=](auto& r) { EXPECT_EQ(window(r).delay, 13); }},
        {withWindow(R"({"delay":-12.5})"), [=](auto& r) { EXPECT_EQ(window(r).delay, -13); }},
        {withWindow(R"({"delay":1e300,"start":-1e300})"),
         [=](auto& r) {
             EXPECT_EQ(window(r).delay, kMax);
             EXPECT_EQ(window(r).start, kMin);
         }},
        {withWindow(R"({"delay":9223372036854775807,"length":-9223372036854775808})"),
         [=](auto& r) {
             // The largest long long has no exact double; the nearest is 2^63, one above kMax. A
             // conversion through double therefore has to saturate, as casting an out-of-range
             // value is undefined. The minimum, -2^63, is exact.
             EXPECT_EQ(window(r).delay, kMax);
             EXPECT_EQ(window(r).length, kMin);
         }},
        {withWindow(R"({"delay":1e400,"start":-1e400})"),
         [=](auto& r) {
             // 1e400 is too large for a double and becomes infinity, which saturates like any
             // other value beyond the range.
             EXPECT_EQ(window(r).delay, kMax);
             EXPECT_EQ(window(r).start, kMin);
         }},
        {withWindow(R"({"delay":-nan,"sign":-nan})"),
         [=](auto& r) {
             EXPECT_EQ(window(r).delay, 0);
             // The default sign is 1, so this tells keeping the default apart from turning NaN
             // into 0.
             EXPECT_EQ(window(r).sign, 1);
         }},
        {withWindow(R"({"sign":1e10}, {"sign":-3e9}, {"sign":-1.4})"),
         [](auto& r) {
             const auto& w = r.tracks.at(0).windows;
             ASSERT_EQ(w.size(), 3u);
             // sign saturates at 32-bit limits: 1e10 exceeds 2147483647 and -3e9 lies below
             // -2147483648, though both would fit a long long.
             EXPECT_EQ(w[0].sign, kMax32);
             EXPECT_EQ(w[1].sign, kMin32);
             EXPECT_EQ(w[2].sign, -1);
         }},
        // Doubles keep what strtod would give, '+' included.
        {document(R"(,"sample_rate":1e400,"region_start":+5)"),
         [](auto& r) {
             // Reading keeps the infinity, although the writer would put 0 for it, so such a
             // document does not write back unchanged.
             EXPECT_EQ(r.sampleRate, std::numeric_limits<double>::infinity());
             EXPECT_EQ(r.regionStart, 5);
         }},
        {document(R"(,"sample_rate":-1e-400)"),
         [](auto& r) {
             EXPECT_EQ(r.sampleRate, 0.0);
             // -0.0 == 0.0 holds, so the sign that survives underflow needs a check of its own.
             EXPECT_TRUE(std::signbit(r.sampleRate));
         }},
        // Missing keys and wrong types leave defaults.
        {document(""),
         [](auto& r) {
             EXPECT_EQ(r.status, ResultStatus::Failed);
             EXPECT_EQ(r.sampleRate, 0.0);
             EXPECT_EQ(r.options.regionEnd, -1);
             EXPECT_TRUE(r.tracks.empty());
         }},
        {document(R"(,"region_end":"7","options":{"region_end":"x","num_bands":true},"tracks":{})"),
         [](auto& r) {
             // The two region_end fields have different defaults, 0 in the result and -1 in the
             // options, so mixing them up would show here.
             EXPECT_EQ(r.regionEnd, 0);
             EXPECT_EQ(r.options.regionEnd, -1);
             EXPECT_EQ(r.options.numBands, 32);
             EXPECT_TRUE(r.tracks.empty());
         }},
        {withTrack(R"({"params":{"bypass":1,"phase":{"sections":[{}, 5]}},"segments":[7,{}]})"),
         [](auto& r) {
             const TrackResult& t = r.tracks.at(0);
             EXPECT_FALSE(t.params.bypass);
             EXPECT_EQ(t.params.polarity, 1);
             // An element of the wrong type becomes a default record and is not dropped, so the
             // later elements keep their positions. The segments list behaves the same way.
             ASSERT_EQ(t.params.phase.sections.size(), 2u);
             EXPECT_EQ(t.params.phase.sections[0].direction, 1);
             EXPECT_EQ(t.params.phase.sections[1].direction, 1);
             ASSERT_EQ(t.segments.size(), 2u);
             EXPECT_EQ(t.segments[0].params.polarity, 1);
             EXPECT_EQ(t.polarityConsistency, 1.0);
         }},
        {document(R"(,"options":{"target_ids":["a",1,null,"b"]})"),
         [](auto& r) {
             // Non-string elements become empty strings, which keeps "b" at index 3.
             EXPECT_EQ(r.options.targetIds, (std::vector<std::string>{"a", "", "", "b"}));
         }},
        // First occurrence of a key wins; text after the document is ignored.
        {document(R"(,"error":"first","error":"second")"), [](auto& r) { EXPECT_EQ(r.error, "first"); }},
        {document(R"(,"error":"x")") + "garbage{[\"", [](auto& r) { EXPECT_EQ(r.error, "x"); }},
        {"  \r\n\t" + document(R"( , "error" : "spaced" )"), [](auto& r) { EXPECT_EQ(r.error, "spaced"); }},
        // Escapes.
        {document(R"(,"error":"\u4e2d\u00e9\u0041\/\q\b\f\r")"),
         [](auto& r) {
             EXPECT_EQ(r.error,
                       "\xE4\xB8\xAD\xC3\xA9"
                       "A/q\b\f\r");
         }},
        {document(R"(,"error":"\u41!")"), [](auto& r) { EXPECT_EQ(r.error, "A!"); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        AnalysisResult r;
        // Without these stale tracks, the rows that expect an empty track list would pass even if
        // the reader never cleared the result.
        r.tracks.resize(5);  // overwritten once the tag is accepted
        std::string error = "untouched";
        ASSERT_TRUE(fromJson(row.text, r, error)) << error;
        EXPECT_EQ(error, "untouched");
        row.check(r);
    }
}

}  // namespace
}  // namespace vt
