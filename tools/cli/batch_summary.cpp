/*
 * Flattens take reports into one row per target and writes those rows as CSV or JSON. Both writers
 * go through summaryRows, so they agree on which rows exist, their order and their status words,
 * and differ only in number format and escaping. The ready checks look at the takes themselves
 * instead of the rows.
 */
#include "batch_summary.h"

#include <cstdio>
#include <filesystem>
#include <string_view>

#include "json/utf8_text.h"

namespace vtcli {
namespace {

// The switch has no default, so the return after it covers a value outside the enum and reports it
// as an error.
const char* outcomeText(TakeOutcome o) {
    switch (o) {
        case TakeOutcome::Done: return "done";
        case TakeOutcome::Skipped: return "skipped";
        case TakeOutcome::Error: return "error";
        case TakeOutcome::Cancelled: return "cancelled";
    }
    return "error";
}

// These words end up in both summaries and also serve as CSS classes and filter values on the HTML
// page, so changing one means changing it there too.
const char* statusWord(vt::ResultStatus s) {
    switch (s) {
        case vt::ResultStatus::Ready: return "ready";
        case vt::ResultStatus::LowConfidence: return "low_confidence";
        case vt::ResultStatus::Failed: return "failed";
        case vt::ResultStatus::Cancelled: return "cancelled";
    }
    return "failed";
}

std::string number(const char* fmt, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, fmt, v);
    return buf;
}

using Row = SummaryRow;

}  // namespace

// A finished or skipped take with tracks gives one measured row per track. Any other take gives
// unmeasured rows from its target list, so failures stay visible. `takeIndex` points back into
// `takes` and holds only while that vector keeps its order.
std::vector<SummaryRow> summaryRows(const std::vector<TakeReport>& takes) {
    std::vector<Row> out;
    for (std::size_t index = 0; index < takes.size(); ++index) {
        const TakeReport& take = takes[index];
        const bool hasResult = take.outcome == TakeOutcome::Done || take.outcome == TakeOutcome::Skipped;
        if (hasResult && !take.result.tracks.empty()) {
            for (const auto& track : take.result.tracks) {
                Row r;
                r.take = take.name;
                r.takeIndex = index;
                r.target = track.trackId;
                r.outcome = outcomeText(take.outcome);
                r.status = statusWord(track.status);
                r.measured = true;
                // Whole and fractional parts are added before the conversion: 480 + 0.25 samples
                // at 48000 Hz is 480.25 samples, or about 10.005 ms. Without a positive sample
                // rate the milliseconds are set to 0 to avoid the division.
                r.delaySamples = static_cast<double>(track.params.delaySamples) + track.params.fractionalDelay;
                r.delayMs = take.result.sampleRate > 0.0 ? r.delaySamples * 1000.0 / take.result.sampleRate : 0.0;
                // Reduced to -1 or 1; a polarity of 0 counts as 1.
                r.polarity = track.params.polarity < 0 ? -1 : 1;
                r.confidence = track.confidence;
                r.warnings = userWarnings(take.result, track, take.levels);
                if (const auto w = take.written.find(track.trackId); w != take.written.end()) r.written = w->second;
                out.push_back(std::move(r));
            }
            continue;
        }
        std::string error = take.error;
        // A take that has a result but no tracks reports the result's own error and status, not
        // those of the take.
        if (hasResult) error = take.result.error;
        const std::string status = hasResult                                ? statusWord(take.result.status)
                                   : take.outcome == TakeOutcome::Cancelled ? "cancelled"
                                                                            : "error";
        const auto unmeasured = [&](const std::string& target) {
            Row r;
            r.take = take.name;
            r.takeIndex = index;
            r.target = target;
            r.outcome = outcomeText(take.outcome);
            r.status = status;
            r.error = error;
            out.push_back(std::move(r));
        };
        // A take without known targets still gets one row, with an empty target, so it does not
        // vanish from the summary.
        if (take.targets.empty()) unmeasured("");
        for (const auto& target : take.targets) unmeasured(target);
    }
    return out;
}

namespace {

// A text cell: names, warnings and errors come from outside, and a spreadsheet would take
// one that starts with = + - @ (or a tab or CR) for a formula; a leading ' keeps it text.
// Names that are not UTF-8 are written as in the JSON summary.
std::string csvText(const std::string& text) {
    std::string s = vt::json::escapedInvalidUtf8(text);
    // The mark is added before the quoting below, so it lands inside the quotes: =A,"B" comes out
    // as "'=A,""B""".
    if (!s.empty() && std::string_view("=+-@\t\r").find(s.front()) != std::string_view::npos) s.insert(0, 1, '\'');
    if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
    std::string q = "\"";
    for (char c : s) q += c == '"' ? std::string("\"\"") : std::string(1, c);
    return q + "\"";
}

std::string jsonString(const std::string& text) {
    const std::string s = vt::json::escapedInvalidUtf8(text);
    std::string q = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            q += '\\';
            q += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            q += buf;
        } else {
            q += static_cast<char>(c);
        }
    }
    return q + "\"";
}

std::string joined(const std::vector<std::string>& items, const std::string& separator) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? separator : "") + items[i];
    return out;
}

}  // namespace

// Looks at the status of the whole result, not at single tracks. A skipped take counts like a
// finished one.
bool takeReady(const TakeReport& take) {
    return (take.outcome == TakeOutcome::Done || take.outcome == TakeOutcome::Skipped) &&
           take.result.status == vt::ResultStatus::Ready;
}

// An empty list counts as ready, so the JSON then says "all_ready": true with no targets.
bool allReady(const std::vector<TakeReport>& takes) {
    for (const auto& take : takes)
        if (!takeReady(take)) return false;
    return true;
}

std::string summaryCsv(const std::vector<TakeReport>& takes) {
    std::string out = "take,target,outcome,status,delay_ms,delay_samples,polarity,confidence,warnings,error,written\n";
    for (const auto& r : summaryRows(takes)) {
        out += csvText(r.take) + "," + csvText(r.target) + "," + r.outcome + "," + r.status + ",";
        // Both branches write three commas for the four measured columns, which keeps the later
        // fields under their headings.
        if (r.measured)
            out += number("%.4f", r.delayMs) + "," + number("%.4f", r.delaySamples) + "," + std::to_string(r.polarity) +
                   "," + number("%.4f", r.confidence);
        else out += ",,,";
        out += ',';
        // Warnings are joined first and escaped as one field, so a comma or quote inside one of
        // them cannot split the column.
        out += csvText(joined(r.warnings, "；"));
        out += ',';
        out += csvText(r.error);
        out += ',' + r.written + '\n';
    }
    return out;
}

std::string summaryJson(const std::vector<TakeReport>& takes) {
    std::string out = "{\n  \"format\": \"veltrane-align-batch/1\",\n  \"all_ready\": ";
    out += allReady(takes) ? "true" : "false";
    out += ",\n  \"targets\": [";
    const auto all = summaryRows(takes);
    for (std::size_t i = 0; i < all.size(); ++i) {
        const Row& r = all[i];
        out += i ? ",\n    {" : "\n    {";
        out += "\"take\": " + jsonString(r.take) + ", \"target\": " + jsonString(r.target) +
               ", \"outcome\": " + jsonString(r.outcome) + ", \"status\": " + jsonString(r.status);
        // Unmeasured rows leave these keys out altogether, so a reader must test for them instead
        // of expecting zero or null.
        if (r.measured)
            out += ", \"delay_ms\": " + number("%.6g", r.delayMs) +
                   ", \"delay_samples\": " + number("%.6g", r.delaySamples) +
                   ", \"polarity\": " + std::to_string(r.polarity) +
                   ", \"confidence\": " + number("%.6g", r.confidence);
        out += ", \"warnings\": [";
        for (std::size_t w = 0; w < r.warnings.size(); ++w) out += (w ? ", " : "") + jsonString(r.warnings[w]);
        out += "], \"error\": " + jsonString(r.error) + ", \"written\": " + jsonString(r.written) + "}";
    }
    // Without rows the bracket closes at once, giving an empty array on one line.
    out += all.empty() ? "]\n}\n" : "\n  ]\n}\n";
    return out;
}

}  // namespace vtcli
