/*
 * Turns an analysis result into JSON text and back. The field templates name each key beside its
 * field once; run with Put they write, run with Get they read, so both directions agree on names.
 * Nested objects, optional keys and the modes are handled by hand in matching pairs, such as
 * writeParams and readParams, which must change together. toJson walks the result from the top.
 * fromJson parses the text into a tree, accepts it only with the right format tag, then fills a
 * fresh result in which a missing or mistyped key leaves the default.
 */
#include "document/result_document.h"

#include "json/json_value.h"
#include "json/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

namespace vt {
namespace {

using json::Writer;

// ---------------------------------------------------------------- writing

const char* statusText(ResultStatus status) {
    // The default covers Failed as well as values outside the enumeration, and readStatus likewise
    // falls back to Failed.
    switch (status) {
        case ResultStatus::Ready: return "ready";
        case ResultStatus::LowConfidence: return "low_confidence";
        case ResultStatus::Cancelled: return "cancelled";
        default: return "failed";
    }
}

const char* featureText(const std::optional<FeatureMode>& mode) {
    if (!mode) return "";
    switch (*mode) {
        case FeatureMode::Identity: return "identity";
        case FeatureMode::Polarity: return "polarity";
        case FeatureMode::Spectral: return "spectral";
    }
    return "";  // a value outside the enumeration reads back as no override
}

// Each record's stored fields, in document order, for the writer and the reader alike.
template <class F, class S>
void sectionFields(F& f, S& s) {
    // F is Put or Get: Put takes the fields by value or const reference, Get binds them and fills
    // them in. Renaming a key here makes the reader miss it in documents already written, and the
    // field then keeps its default.
    f("r", s.r);
    f("fc_hz", s.fcHz);
    f("direction", s.direction);
}
template <class F, class R>
void reportFields(F& f, R& r) {
    f("attempted", r.attempted);
    f("applied", r.applied);
    f("lo_hz", r.loHz);
    f("hi_hz", r.hiHz);
    f("error_before", r.errorBefore);
    f("error_after", r.errorAfter);
    f("improvement", r.improvement);
    f("valid_weight_fraction", r.validWeightFraction);
    f("fit_confidence", r.fitConfidence);
    f("note", r.note);
}
template <class F, class P>
void pointFields(F& f, P& p) {
    f("pos", p.pos);
    f("delay", p.delaySamples);
    f("confidence", p.confidence);
    f("valid", p.valid);
    f("bypassed", p.bypassed);
    f("segment_id", p.segmentId);
    f("polarity", p.polarity);
}
template <class F, class W>
void windowFields(F& f, W& w) {
    f("start", w.start);
    f("length", w.length);
    f("valid", w.valid);
    // Goes through the WindowInvalid overloads of Put and Get as text, so the enumerators' numeric
    // values do not matter to the document.
    f("invalid_reason", w.invalidReason);
    f("delay", w.delay);
    f("sign", w.sign);
    f("rho", w.rho);
    f("confidence", w.confidence);
    f("trusted", w.trusted);
    f("held", w.held);
    f("bypassed", w.bypassed);
}
template <class F, class B>
void bandFields(F& f, B& b) {
    f("lo_hz", b.loHz);
    f("hi_hz", b.hiHz);
    f("energy_db", b.energyDb);
    f("coherence", b.coherence);
    f("phase_rad", b.phaseRad);
}
template <class F, class O>
void optionTailFields(F& f, O& o) {
    // These sit directly in the options object, not in one of their own; the ids, region and modes
    // ahead of them are handled in writeOptions and readOptions.
    f("max_delay_ms", o.maxDelayMs);
    f("static_window_ms", o.staticWindowMs);
    f("static_hop_ms", o.staticHopMs);
    f("dynamic_window_ms", o.dynamicWindowMs);
    f("dynamic_hop_ms", o.dynamicHopMs);
    f("num_bands", o.numBands);
    f("confidence_threshold", o.confidenceThreshold);
    f("polarity_consistency_threshold", o.polarityConsistencyThreshold);
    f("phase_lo_hz", o.phaseLoHz);
    f("phase_hi_hz", o.phaseHiHz);
    f("num_allpass_sections", o.numAllpassSections);
    f("coherence_threshold", o.coherenceThreshold);
    f("min_phase_improvement", o.minPhaseImprovement);
    f("low_confidence_run", o.lowConfidenceRun);
    f("silence_abs_db", o.silenceAbsDb);
    f("silence_rel_db", o.silenceRelDb);
    f("use_bandpass_gcc", o.useBandpassGcc);
    f("gcc_beta", o.gccBeta);
    f("max_speed_ms_per_sec", o.maxSpeedMsPerSec);
}

// Picks the writer call by the field's type. A new field type needs an overload here and in Get,
// where the type must match exactly: a float would convert to double here but cannot bind to
// double& there. A const char* passed here would choose bool, since that standard conversion beats
// the user-defined one to std::string.
struct Put {
    Writer& w;
    void operator()(std::string_view k, bool v) { w.boolean(k, v); }
    void operator()(std::string_view k, double v) { w.number(k, v); }
    void operator()(std::string_view k, long long v) { w.integer(k, v); }
    void operator()(std::string_view k, std::int32_t v) { w.integer(k, v); }
    void operator()(std::string_view k, const std::string& v) { w.string(k, v); }
    void operator()(std::string_view k, WindowInvalid v) { w.string(k, toString(v)); }
};

template <class T, class Fields>
void putArray(Writer& w, std::string_view key, const std::vector<T>& items, Fields fields) {
    // An empty vector still writes its key, with an empty array.
    Put put{w};
    w.beginArray(key);
    for (const T& item : items) {
        w.beginObject();
        fields(put, item);
        w.endObject();
    }
    w.endArray();
}

// Serves a track and each of its segments. The sections array belongs to the phase object, so it
// has to be written before the first endObject.
void writeParams(Writer& w, std::string_view key, const AlignParams& p) {
    w.beginObject(key);
    w.boolean("bypass", p.bypass);
    w.integer("delay_samples", p.delaySamples);
    w.number("fractional_delay", p.fractionalDelay);
    w.integer("polarity", p.polarity);
    w.beginObject("phase");
    w.boolean("enabled", p.phase.enabled);
    w.integer("bulk_shift", p.phase.bulkShift);
    putArray(w, "sections", p.phase.sections, [](auto& f, const auto& s) { sectionFields(f, s); });
    w.endObject();
    w.endObject();
}

void writeOptions(Writer& w, const AnalysisOptions& o) {
    w.beginObject("options");
    w.string("reference_id", o.referenceId);
    w.beginArray("target_ids");
    for (const auto& id : o.targetIds) w.stringElement(id);
    w.endArray();
    w.integer("region_start", o.regionStart);
    w.integer("region_end", o.regionEnd);
    // A mode other than Phase or Dynamic is written under the other name, the same choice
    // readOptions makes for unknown text.
    w.string("align_mode", o.alignMode == AlignMode::Phase ? "phase" : "time");
    w.string("process_mode", o.processMode == ProcessMode::Dynamic ? "dynamic" : "static");
    w.string("feature_override", featureText(o.featureOverride));
    Put put{w};
    optionTailFields(put, o);
    w.endObject();
}

void writeTrack(Writer& w, const TrackResult& t, double sampleRate) {
    w.beginObject();
    w.string("track_id", t.trackId);
    w.string("status", statusText(t.status));
    // Derived from the whole-sample delay and the sample rate. readTrack does not read it; the
    // delay comes back from delay_samples inside params.
    w.number("delay_ms", delayMs(t.params.delaySamples, sampleRate));
    w.number("sub_sample_delay", t.measuredDelaySamples);
    w.number("confidence", t.confidence);
    w.number("delay_confidence", t.delayConfidence);
    w.number("polarity_consistency", t.polarityConsistency);
    w.boolean("out_of_range", t.outOfRange);
    // Written only when measured, so documents without a drift read and write as before.
    if (t.clockDriftPpm) w.number("clock_drift_ppm", *t.clockDriftPpm);
    writeParams(w, "params", t.params);

    Put put{w};
    w.beginObject("phase_report");
    reportFields(put, t.phaseReport);
    w.endObject();

    w.beginArray("segments");
    // Written by hand, because each segment nests a params object, for which Put has no overload.
    for (const auto& s : t.segments) {
        w.beginObject();
        w.integer("start", s.start);
        w.integer("end", s.end);
        writeParams(w, "params", s.params);
        w.endObject();
    }
    w.endArray();

    putArray(w, "delay_curve", t.delayCurve, [](auto& f, const auto& p) { pointFields(f, p); });
    putArray(w, "windows", t.windows, [](auto& f, const auto& x) { windowFields(f, x); });
    putArray(w, "bands", t.bands, [](auto& f, const auto& b) { bandFields(f, b); });

    w.beginArray("warnings");
    for (const auto& text : t.warnings) w.stringElement(text);
    w.endArray();
    w.endObject();
}

// ---------------------------------------------------------------- parsing

using json::Value;

// ---------------------------------------------------------------- reading

// Every reader leaves the field alone when the key is missing or has another type.
void readNumber(const Value& o, std::string_view key, double& field) {
    if (const Value* v = o.find(key); v && v->kind == Value::Kind::Number) field = v->number;
}

// Rounds to nearest; NaN keeps the default, anything beyond the range saturates
// (llround of such values is undefined).
void readInteger(const Value& o, std::string_view key, long long& field) {
    const Value* v = o.find(key);
    if (!v || v->kind != Value::Kind::Number || std::isnan(v->number)) return;
    // 2^63 is exact as a double, while the largest long long, 2^63 - 1, is not and would round up
    // to it. So the upper test is >=, and the lower one is < because -2^63 itself fits. Halves
    // round away from zero: 2.5 gives 3 and -2.5 gives -3.
    constexpr double kTwo63 = 9223372036854775808.0;
    if (v->number >= kTwo63) field = std::numeric_limits<long long>::max();
    else if (v->number < -kTwo63) field = std::numeric_limits<long long>::min();
    else field = std::llround(v->number);
}

void readInteger(const Value& o, std::string_view key, std::int32_t& field) {
    // Starting from the field's own value means that a missing key comes through the clamp
    // unchanged. A stored 3000000000 ends as 2147483647 instead of wrapping.
    long long wide = field;
    readInteger(o, key, wide);
    constexpr long long lo = std::numeric_limits<std::int32_t>::min();
    constexpr long long hi = std::numeric_limits<std::int32_t>::max();
    field = static_cast<std::int32_t>(wide < lo ? lo : wide > hi ? hi : wide);
}

void readBool(const Value& o, std::string_view key, bool& field) {
    if (const Value* v = o.find(key); v && v->kind == Value::Kind::Bool) field = v->boolean;
}

void readString(const Value& o, std::string_view key, std::string& field) {
    if (const Value* v = o.find(key); v && v->kind == Value::Kind::String) field = v->text;
}

// Calls `each` for every element of the array under `key` (none when absent).
template <typename F>
void forEach(const Value& o, std::string_view key, F each) {
    const Value* v = o.find(key);
    if (!v || v->kind != Value::Kind::Array) return;
    for (const Value& item : v->items) each(item);
}

void readStrings(const Value& o, std::string_view key, std::vector<std::string>& field) {
    // An element that is not a string becomes an empty one, so the count and positions match the
    // document. Elements are appended, so the list has to start empty, as it does in the fresh
    // records made here.
    forEach(o, key,
            [&](const Value& item) { field.push_back(item.kind == Value::Kind::String ? item.text : std::string()); });
}

// Borrows one JSON object, which must outlive it.
struct Get {
    const Value& o;
    void operator()(std::string_view k, bool& f) const { readBool(o, k, f); }
    void operator()(std::string_view k, double& f) const { readNumber(o, k, f); }
    void operator()(std::string_view k, long long& f) const { readInteger(o, k, f); }
    void operator()(std::string_view k, std::int32_t& f) const { readInteger(o, k, f); }
    void operator()(std::string_view k, std::string& f) const { readString(o, k, f); }
    void operator()(std::string_view k, WindowInvalid& f) const {
        // Seeded with the current value's own text, because the conversion below runs even when
        // the key is missing. What unknown text becomes is up to windowInvalidFromText.
        std::string text = toString(f);
        readString(o, k, text);
        f = windowInvalidFromText(text);
    }
};

template <class T, class Fields>
void getArray(const Value& o, std::string_view key, std::vector<T>& items, Fields fields) {
    // Each array item gives one element, in document order, that starts from T's own defaults.
    forEach(o, key, [&](const Value& item) {
        T x;
        Get get{item};
        fields(get, x);
        items.push_back(std::move(x));
    });
}

// Missing, mistyped or unknown text ends as Failed, so a damaged status does not pass for a usable
// result. Serves the whole result and each track.
ResultStatus readStatus(const Value& o) {
    std::string text;
    readString(o, "status", text);
    if (text == "ready") return ResultStatus::Ready;
    if (text == "low_confidence") return ResultStatus::LowConfidence;
    if (text == "cancelled") return ResultStatus::Cancelled;
    return ResultStatus::Failed;
}

AlignParams readParams(const Value& v) {
    AlignParams p;
    readBool(v, "bypass", p.bypass);
    readInteger(v, "delay_samples", p.delaySamples);
    readNumber(v, "fractional_delay", p.fractionalDelay);
    readInteger(v, "polarity", p.polarity);
    if (const Value* phase = v.find("phase")) {
        readBool(*phase, "enabled", p.phase.enabled);
        readInteger(*phase, "bulk_shift", p.phase.bulkShift);
        getArray(*phase, "sections", p.phase.sections, [](auto& f, auto& s) { sectionFields(f, s); });
    }
    return p;
}

AnalysisOptions readOptions(const Value& v) {
    AnalysisOptions o;
    readString(v, "reference_id", o.referenceId);
    readStrings(v, "target_ids", o.targetIds);
    readInteger(v, "region_start", o.regionStart);
    readInteger(v, "region_end", o.regionEnd);
    std::string text;
    readString(v, "align_mode", text);
    o.alignMode = text == "phase" ? AlignMode::Phase : AlignMode::Time;
    // readString leaves text alone when the key is missing, so the previous key's value must be
    // cleared or it would be taken for this one's.
    text.clear();
    readString(v, "process_mode", text);
    o.processMode = text == "dynamic" ? ProcessMode::Dynamic : ProcessMode::Static;
    text.clear();
    readString(v, "feature_override", text);
    // Text that names no mode leaves the override unset, so having none survives a round trip.
    if (text == "identity") o.featureOverride = FeatureMode::Identity;
    else if (text == "spectral") o.featureOverride = FeatureMode::Spectral;
    else if (text == "polarity") o.featureOverride = FeatureMode::Polarity;
    Get get{v};
    optionTailFields(get, o);
    return o;
}

TrackResult readTrack(const Value& v) {
    TrackResult t;
    readString(v, "track_id", t.trackId);
    t.status = readStatus(v);
    readNumber(v, "sub_sample_delay", t.measuredDelaySamples);
    readNumber(v, "confidence", t.confidence);
    readNumber(v, "delay_confidence", t.delayConfidence);
    readNumber(v, "polarity_consistency", t.polarityConsistency);
    readBool(v, "out_of_range", t.outOfRange);
    // Set only from a number, so a document without the key gives an empty optional, which
    // writeTrack leaves out again.
    if (const Value* drift = v.find("clock_drift_ppm"); drift && drift->kind == Value::Kind::Number)
        t.clockDriftPpm = drift->number;
    if (const Value* p = v.find("params")) t.params = readParams(*p);
    if (const Value* pr = v.find("phase_report")) {
        Get get{*pr};
        reportFields(get, t.phaseReport);
    }
    forEach(v, "segments", [&](const Value& item) {
        Segment s;
        readInteger(item, "start", s.start);
        readInteger(item, "end", s.end);
        if (const Value* p = item.find("params")) s.params = readParams(*p);
        t.segments.push_back(std::move(s));
    });
    getArray(v, "delay_curve", t.delayCurve, [](auto& f, auto& p) { pointFields(f, p); });
    getArray(v, "windows", t.windows, [](auto& f, auto& x) { windowFields(f, x); });
    getArray(v, "bands", t.bands, [](auto& f, auto& b) { bandFields(f, b); });
    readStrings(v, "warnings", t.warnings);
    return t;
}

}  // namespace

// The document's key order is the order of these calls; fromJson looks keys up by name and does
// not depend on it.
std::string toJson(const AnalysisResult& result) {
    Writer w;
    w.beginObject();
    w.string("format", kResultFormatTag);
    w.string("status", statusText(result.status));
    w.string("error", result.error);
    w.number("sample_rate", result.sampleRate);
    w.integer("region_start", result.regionStart);
    w.integer("region_end", result.regionEnd);
    w.string("input_version", result.inputVersion);
    w.string("options_digest", result.optionsDigest);
    writeOptions(w, result.options);
    w.beginArray("tracks");
    for (const auto& track : result.tracks) writeTrack(w, track, result.sampleRate);
    w.endArray();
    w.endObject();
    return w.take();
}

// The text must parse, the root must be an object and the format tag must match exactly, so a
// document with another tag is refused rather than half read. On success error is not cleared, so
// callers have to go by the return value.
bool fromJson(const std::string& text, AnalysisResult& result, std::string& error) {
    Value root;
    std::string parseError;
    if (!json::parse(text, root, parseError)) {
        error = "JSON 解析失败：" + parseError;
        return false;
    }
    if (root.kind != Value::Kind::Object) {
        error = "JSON 解析失败：";
        return false;
    }
    const Value* format = root.find("format");
    if (!format || format->kind != Value::Kind::String || format->text != kResultFormatTag) {
        error = "不支持的结果格式";
        return false;
    }

    AnalysisResult r;  // defaults: status Failed, sample rate and region 0
    r.status = readStatus(root);
    readString(root, "error", r.error);
    readNumber(root, "sample_rate", r.sampleRate);
    readInteger(root, "region_start", r.regionStart);
    readInteger(root, "region_end", r.regionEnd);
    readString(root, "input_version", r.inputVersion);
    readString(root, "options_digest", r.optionsDigest);
    if (const Value* o = root.find("options")) r.options = readOptions(*o);
    forEach(root, "tracks", [&](const Value& item) { r.tracks.push_back(readTrack(item)); });
    // Moved over only once everything is read, so an exception while filling r leaves the caller's
    // result as it was.
    result = std::move(r);
    return true;
}

}  // namespace vt
