// The plain records the alignment engine passes around: the audio to analyse,
// the analysis options, the alignment to apply to one target and the analysis
// result. Value types only; copies are deep. Sample positions and whole-sample
// delays are int64 sample counts, fractional delays are doubles in samples,
// names ending in Ms / Hz are milliseconds / hertz. No function here allocates
// beyond the records themselves, and all are safe to call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vt {

enum class ResultStatus : std::int32_t {
    Ready = 0,          // alignment can be applied
    LowConfidence = 1,  // a result exists but is not applied automatically
    Failed = 2,         // no usable result
    Cancelled = 3,      // the analysis was cancelled
};

enum class ControllerState : std::int32_t {
    NotAnalyzed = 0,
    Analyzing = 1,
    Ready = 2,
    LowConfidence = 3,
    Stale = 4,
    Failed = 5,
    Rendering = 6,
};

enum class AlignMode : std::int32_t { Time = 0, Phase = 1 };
enum class ProcessMode : std::int32_t { Static = 0, Dynamic = 1 };
enum class FeatureMode : std::int32_t { Spectral = 0, Polarity = 1, Identity = 2 };

// Why a window was not measured. The trajectory search treats each differently; the
// text (toString) is what people read and what a result document stores.
enum class WindowInvalid : std::int32_t {
    None = 0,             // measured
    ReferenceQuiet = 1,   // the reference is too quiet in the window
    TargetQuiet = 2,      // the target is too quiet in the window
    CrossesBoundary = 3,  // the window spans a join between clips
};

// Display texts; static storage, never freed. Unknown values give "?"; WindowInvalid::None
// gives "".
const char* toString(ResultStatus status);
const char* toString(ControllerState state);
const char* toString(WindowInvalid reason);
// The reason whose text is `text`; None for "" and for a text no reason has.
WindowInvalid windowInvalidFromText(const std::string& text);

struct AudioBuffer {
    // One sample list per channel, nominal range -1..1, channels of equal length.
    std::vector<std::vector<float>> channels;
};

struct Track {
    std::string id;  // unique within a set
    AudioBuffer audio;
};

struct AudioSet {
    double sampleRate = 48000.0;
    std::vector<Track> tracks;
    // Positions at which the material was joined from separate clips.
    std::vector<long long> clipBoundaries;

    // First track whose id equals `id` byte for byte, or null.
    const Track* find(const std::string& id) const;
    Track* find(const std::string& id);
};

struct AnalysisOptions {
    std::string referenceId;
    std::vector<std::string> targetIds;
    long long regionStart = 0;
    long long regionEnd = -1;  // negative: to the end of the usable audio
    AlignMode alignMode = AlignMode::Time;
    ProcessMode processMode = ProcessMode::Static;
    std::optional<FeatureMode> featureOverride;
    double maxDelayMs = 250.0;
    double staticWindowMs = 1000.0;
    double staticHopMs = 500.0;
    double dynamicWindowMs = 1000.0;
    double dynamicHopMs = 250.0;
    std::int32_t numBands = 32;
    double confidenceThreshold = 0.5;
    double polarityConsistencyThreshold = 0.8;
    double phaseLoHz = 80.0;
    double phaseHiHz = 18000.0;
    std::int32_t numAllpassSections = 4;
    double coherenceThreshold = 0.5;
    double minPhaseImprovement = 0.3;
    std::int32_t lowConfidenceRun = 3;
    double silenceAbsDb = -80.0;
    double silenceRelDb = -40.0;
    bool useBandpassGcc = true;
    double gccBeta = 0.65;
    double maxSpeedMsPerSec = 5.0;

    // The override when present; otherwise Spectral for phase alignment, Polarity for time alignment.
    FeatureMode featureMode() const;
};

// One second-order all-pass section.
struct AllpassSection {
    double r = 0.0;              // pole radius
    double fcHz = 0.0;           // centre frequency
    std::int32_t direction = 1;  // +1 causal, -1 run backwards in time
};

struct PhaseParams {
    bool enabled = false;
    std::int32_t bulkShift = 0;  // whole samples added to the delay when the compensator is used
    std::vector<AllpassSection> sections;
};

// The compensator is in use only with sections to run; without them there is nothing
// whose delay the bulk shift would make up for.
inline bool hasChain(const PhaseParams& phase) { return phase.enabled && !phase.sections.empty(); }
inline std::int32_t compensatorShift(const PhaseParams& phase) { return hasChain(phase) ? phase.bulkShift : 0; }

// What is applied to one target (or one segment of it). Output sample n reads
// the target at n + delaySamples + fractionalDelay (+ bulkShift with phase on).
struct AlignParams {
    bool bypass = false;
    long long delaySamples = 0;
    double fractionalDelay = 0.0;  // within +-0.5; exactly 0 below 0.025 in magnitude
    std::int32_t polarity = 1;
    PhaseParams phase;

    // Equality within the tolerances the renderer can tell apart.
    bool operator==(const AlignParams& other) const;
    bool operator!=(const AlignParams& other) const { return !(*this == other); }
};

// The alignment of a stretch passed through unchanged.
inline AlignParams bypassParams() {
    AlignParams p;
    p.bypass = true;
    return p;
}

struct Segment {
    long long start = 0;
    long long end = 0;  // exclusive
    AlignParams params;
};

// A node of the continuous delay curve of dynamic mode.
struct DelayPoint {
    long long pos = 0;
    double delaySamples = 0.0;  // positive: the target lags
    double confidence = 0.0;
    bool valid = false;
    bool bypassed = false;
    std::int32_t segmentId = 0;
    std::int32_t polarity = 0;
};

struct WindowResult {
    long long start = 0;
    long long length = 0;
    bool valid = false;
    WindowInvalid invalidReason = WindowInvalid::None;
    long long delay = 0;                // whole samples
    double measuredDelaySamples = 0.0;  // with its fraction, as measured; not stored
    std::int32_t sign = 1;
    double rho = 0.0;
    double confidence = 0.0;
    bool atSearchEdge = false;
    bool trusted = false;
    bool held = false;
    bool bypassed = false;
};

struct BandSummary {
    double loHz = 0.0;
    double hiHz = 0.0;
    double energyDb = 0.0;
    double coherence = 0.0;
    double phaseRad = 0.0;
};

struct PhaseReport {
    bool attempted = false;
    bool applied = false;
    double loHz = 0.0;
    double hiHz = 0.0;
    double errorBefore = 0.0;
    double errorAfter = 0.0;
    double improvement = 0.0;
    double validWeightFraction = 0.0;
    double fitConfidence = 0.0;
    std::string note;
};

struct PolarityVote {
    double weight = 0.0;
    std::int32_t sign = 1;
};

struct TrackResult {
    std::string trackId;
    ResultStatus status = ResultStatus::Failed;
    AlignParams params;
    double measuredDelaySamples = 0.0;  // the delay as measured, with its fraction (params round it)
    double confidence = 0.0;
    double delayConfidence = 0.0;
    double polarityConsistency = 1.0;
    bool outOfRange = false;
    // Parts per million by which the delay grows with time when the two devices' clocks
    // differ (see analysis/clock_drift.h); absent when no drift was measured.
    std::optional<double> clockDriftPpm;
    PhaseReport phaseReport;
    std::vector<Segment> segments;
    std::vector<DelayPoint> delayCurve;
    std::vector<WindowResult> windows;
    std::vector<BandSummary> bands;
    std::vector<std::string> warnings;
};

struct AnalysisResult {
    ResultStatus status = ResultStatus::Failed;
    std::string error;
    double sampleRate = 0.0;
    long long regionStart = 0;
    long long regionEnd = 0;
    std::string inputVersion;
    std::string optionsDigest;
    AnalysisOptions options;
    std::vector<TrackResult> tracks;

    const TrackResult* find(const std::string& trackId) const;
};

// The millisecond form of a whole-sample delay (rates of 1 or less count as 1).
double delayMs(long long delaySamples, double sampleRate);

}  // namespace vt
