/*
 * Draws the alignment report as one SVG text, and a small before-and-after picture for each
 * target. reportSvg() adds up the height of each target's block, then lets the panel functions
 * append to a shared Svg at the positions it gives them; a row added to the drawing must be added
 * to that sum too. The panels draw from envelopes and excerpts already prepared in ReportData.
 * What deserves a close look is chosen by clearestWindow(), loudestSecond() and clearestOnset(),
 * which closeUpSpan() combines into one stretch of the reference.
 */
#include "report.h"

#include "analysis/input_tracks.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "dsp/delay_estimator.h"
#include "dsp/signal_conditioning.h"
#include "markup_text.h"
#include "text_file.h"

namespace vtcli {
namespace {

// Page geometry, in SVG user units; the page scales to its window through its viewBox.
constexpr double kWidth = 1200;
constexpr double kMargin = 24;
constexpr double kColumnGap = 20;
constexpr double kHeaderHeight = 70;
constexpr double kWaveHeight = 120;
constexpr double kChartHeight = 150;
constexpr double kRowGap = 44;
// Columns of the waveform rows: the whole region, its loudest second, the close-up.
constexpr double kWholeW = kWholePanelWidth, kSecondW = kSecondPanelWidth;
// The close-up takes what the other two columns leave: 1200 less two margins and two gaps is 1112,
// less their widths.
constexpr double kCloseW = kWidth - 2 * kMargin - 2 * kColumnGap - kWholeW - kSecondW;
constexpr double kSecondX = kMargin + kWholeW + kColumnGap;
constexpr double kCloseX = kSecondX + kSecondW + kColumnGap;
// The close-up: this much before the transient and this much after it.
constexpr double kCloseBeforeMs = 10, kCloseAfterMs = 20;
// The deepest cancellation a band bar shows; anything below is drawn at the floor.
constexpr double kBandFloorDb = -30.0;

// The plug-in window's waveform colours: orange the reference, blue the target.
constexpr const char* kReferenceColour = "#f2a541";
constexpr const char* kTargetColour = "#7f9cff";
constexpr const char* kInk = "#222222";
constexpr const char* kFaint = "#777777";
constexpr const char* kGrid = "#dddddd";

std::string num(double v, const char* fmt = "%.1f") {
    char buf[64];
    // Negative zero and anything under 5e-7 become plain 0. This does not keep -0.04 from printing
    // as "-0.0" at one decimal, which is why decibels() rounds for itself.
    v = std::fabs(v) < 5e-7 ? 0.0 : v;
    // "%.Nf", by far the most written, through to_chars: the same digits as printf's, many times faster.
    if (fmt[0] == '%' && fmt[1] == '.' && fmt[2] >= '0' && fmt[2] <= '9' && fmt[3] == 'f' && fmt[4] == '\0') {
        // If the digits do not fit the buffer, the snprintf below takes over and cuts them to its
        // size.
        const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, fmt[2] - '0');
        if (r.ec == std::errc()) return std::string(buf, r.ptr);
    }
    std::snprintf(buf, sizeof buf, fmt, v);
    return buf;
}

// Decibels to a tenth, without the "-0.0" that rounding a tiny loss would print.
std::string decibels(double db) { return num(std::fabs(db) < 0.05 ? 0.0 : db) + " dB"; }
std::string seconds(double s) { return num(s, "%.2f") + " s"; }

// A step of 1, 2 or 5 times a power of ten that cuts `span` into about `parts`.
double niceStep(double span, int parts) {
    // A span of 10 in 8 parts gives raw 1.25 and p 1, so the step is 2 and five parts come out.
    // The floor of 1e-12 keeps the logarithm away from zero.
    const double raw = std::max(span, 1e-12) / parts;
    const double p = std::pow(10.0, std::floor(std::log10(raw)));
    for (const double m : {1.0, 2.0, 5.0})
        if (m * p >= raw) return m * p;
    // Reached when raw lies above 5p: 0.7 has p 0.1 and gets a step of 1.
    return 10 * p;
}

// Elements are appended in drawing order, so later ones cover earlier ones, and each open() needs
// its close(). Only text() passes its string through markupText(); styles, classes and extra
// attributes are written as given, so they must already be valid markup.
class Svg {
public:
    std::string out;

    void text(double x, double y, const std::string& s, double size, const char* fill = kInk,
              const char* anchor = "start", bool bold = false) {
        out += "<text x=\"" + num(x) + "\" y=\"" + num(y) + "\" font-size=\"" + num(size) + "\" fill=\"" + fill + "\"";
        if (std::string_view(anchor) != "start") out += std::string(" text-anchor=\"") + anchor + "\"";
        if (bold) out += " font-weight=\"bold\"";
        out += ">" + markupText(s) + "</text>\n";
    }
    void rect(double x, double y, double w, double h, const std::string& style) {
        // SVG does not allow a negative size. A frequency band narrower than one unit would give
        // one in bandsPanel(), and is drawn with width 0 instead.
        out += "<rect x=\"" + num(x) + "\" y=\"" + num(y) + "\" width=\"" + num(std::max(0.0, w)) + "\" height=\"" +
               num(std::max(0.0, h)) + "\" " + style + "/>\n";
    }
    void line(double x1, double y1, double x2, double y2, const char* stroke, double width = 1,
              const std::string& extra = "") {
        out += "<line x1=\"" + num(x1) + "\" y1=\"" + num(y1) + "\" x2=\"" + num(x2) + "\" y2=\"" + num(y2) +
               "\" stroke=\"" + stroke + "\" stroke-width=\"" + num(width) + "\"" + extra + "/>\n";
    }
    void frame(double x, double y, double w, double h) {
        // A stroke lies half on either side of its path, so moving in by half a unit keeps the
        // line within the given box.
        rect(x + 0.5, y + 0.5, w - 1, h - 1, "fill=\"none\" stroke=\"#bbbbbb\"");
    }
    // Points as "x,y x,y …"; `shape` is polyline or polygon.
    void shape(const char* kind, const std::vector<std::pair<double, double>>& points, const std::string& style,
               const std::string& cls = "", const char* fmt = "%.1f") {
        if (points.empty()) return;
        out += std::string("<") + kind;
        if (!cls.empty()) out += " class=\"" + cls + "\"";
        out += " points=\"";
        for (std::size_t i = 0; i < points.size(); ++i) {
            if (i) out += ' ';
            out += num(points[i].first, fmt);
            out += ',';
            out += num(points[i].second, fmt);
        }
        out += "\" " + style + "/>\n";
    }
    void open(const std::string& cls) { out += "<g class=\"" + cls + "\">\n"; }
    void close() { out += "</g>\n"; }
};

// A panel's min/max envelope as a filled band, scaled by `peak`.
void envelope(Svg& svg, const ColumnEnvelope& env, double x, double y, double w, double h, double peak,
              const char* colour) {
    // `lo` and `hi` must have the same length, one entry per column. The outline runs along the
    // maxima from left to right and back along the minima, which closes the polygon.
    const int columns = static_cast<int>(env.lo.size());
    if (columns == 0) return;
    const std::vector<float>& lo = env.lo;
    const std::vector<float>& hi = env.hi;
    // Two units stay free above and below: in a panel 120 high, a sample at `peak` lies 58 from
    // the middle. The floor under `peak` avoids a division by zero for silence.
    const double mid = y + h / 2, scale = (h / 2 - 2) / std::max(peak, 1e-9), step = w / columns;
    std::vector<std::pair<double, double>> points;
    for (int i = 0; i < columns; ++i) points.emplace_back(x + i * step, mid - hi[i] * scale);
    for (int i = columns; i-- > 0;)
        points.emplace_back(x + i * step, mid - std::min(lo[i], hi[i] - 1e-6f) * scale + 0.5);
    svg.shape("polygon", points, std::string("fill=\"") + colour + "\" fill-opacity=\"0.55\"", "envelope");
}

void wavePanel(Svg& svg, const ColumnEnvelope& ref, const ColumnEnvelope& tgt, double x, double y, double w,
               const std::string& title) {
    svg.open("panel waves");
    svg.text(x, y - 7, title, 13, kFaint);
    svg.frame(x, y, w, kWaveHeight);
    // One scale for both signals, so that their difference in level stays visible. The target is
    // drawn second and half transparent, over the reference.
    const double peak = std::max(ref.peak, tgt.peak);
    envelope(svg, ref, x, y, w, kWaveHeight, peak, kReferenceColour);
    envelope(svg, tgt, x, y, w, kWaveHeight, peak, kTargetColour);
    svg.close();
}

// [first, end) of `signal` as a line across [x, x + w), scaled to its own peak: at most
// two points per column (the column's extremes in the order they come), so that a
// close-up of many samples keeps its peaks.
std::vector<std::pair<double, double>> tracePoints(const std::vector<float>& signal, long long first, long long end,
                                                   double x, double y, double w, double h, double columnCount = 0) {
    std::vector<std::pair<double, double>> points;
    const long long size = static_cast<long long>(signal.size());
    end = std::min(end, size);
    // A line needs two samples, and with fewer `span` would be 0 and divide by zero in at().
    if (end - first < 2 || first < 0) return points;
    double peak = 0.0;
    for (long long i = first; i < end; ++i) peak = std::max(peak, std::fabs(double(signal[i])));
    const double mid = y + h / 2, scale = (h / 2 - 3) / std::max(peak, 1e-9);
    const double span = static_cast<double>(end - first - 1);
    const auto at = [&](long long i) {
        return std::pair<double, double>{x + static_cast<double>(i - first) / span * w, mid - signal[i] * scale};
    };
    // Without a count there is one column per unit of width. The thumbnails ask for 32 columns,
    // which limits a line to 64 points.
    const int columns = std::max(1, static_cast<int>(columnCount > 0 ? columnCount : w));
    // Up to two samples per column are drawn as they are, as reducing them would save nothing.
    // Beyond that each column holds at least two samples, so the search below does not start on an
    // empty one.
    if (end - first <= 2 * columns) {
        for (long long i = first; i < end; ++i) points.push_back(at(i));
        return points;
    }
    for (int c = 0; c < columns; ++c) {
        const long long a = first + (end - first) * c / columns, b = first + (end - first) * (c + 1) / columns;
        long long lo = a, hi = a;
        for (long long i = a; i < b; ++i) {
            if (signal[i] < signal[lo]) lo = i;
            if (signal[i] > signal[hi]) hi = i;
        }
        // The earlier of the two extremes goes first, so the line does not run backwards in time.
        points.push_back(at(std::min(lo, hi)));
        if (lo != hi) points.push_back(at(std::max(lo, hi)));
    }
    return points;
}

// `ref` and `tgt` hold [span.start, span.end) of their signals (less where a signal ends).
void closeUpPanel(Svg& svg, const std::vector<float>& ref, const std::vector<float>& tgt, const CloseUpSpan& span,
                  double rate, double x, double y, const std::string& title, const std::string& note) {
    svg.open("panel closeup");
    svg.text(x, y - 7, title, 13, kFaint);
    svg.frame(x, y, kCloseW, kWaveHeight);
    const double perMs = rate / 1000.0, spanMs = static_cast<double>(span.end - span.start) / perMs;
    const auto px = [&](double ms) { return x + ms / std::max(spanMs, 1e-9) * kCloseW; };
    // Ticks start at the last multiple of 5 ms that still lies in the panel. A transient 10 ms in
    // gives labels from -10 to 20 over 30 ms; one only 3 ms in, where the region cuts the close-up
    // short, starts at 0.
    const double onsetMs = static_cast<double>(span.onset - span.start) / perMs;
    // Ticks every 5 ms from the transient, which is 0.
    for (double t = -std::floor(onsetMs / 5) * 5; t + onsetMs <= spanMs + 1e-9; t += 5) {
        const double tx = px(t + onsetMs);
        svg.line(tx, y + 1, tx, y + kWaveHeight - 1, t == 0 ? "#bbbbbb" : kGrid);
        // Labels near a side are anchored towards the inside so that they do not stick out of the
        // column.
        const char* anchor = tx < x + 14 ? "start" : tx > x + kCloseW - 14 ? "end" : "middle";
        svg.text(tx, y + kWaveHeight + 15, num(t, "%.0f") + " ms", 12, kFaint, anchor);
    }
    svg.line(x, y + kWaveHeight / 2, x + kCloseW, y + kWaveHeight / 2, kGrid);
    // The reference wider and beneath, so that it still shows where the two coincide.
    const std::string style = "fill=\"none\" stroke-linejoin=\"round\" stroke=\"";
    // The excerpts already begin at span.start, so they are read from index 0.
    const long long length = span.end - span.start;
    svg.shape("polyline", tracePoints(ref, 0, length, x, y, kCloseW, kWaveHeight),
              style + kReferenceColour + "\" stroke-width=\"3\"", "reference");
    svg.shape("polyline", tracePoints(tgt, 0, length, x, y, kCloseW, kWaveHeight),
              style + kTargetColour + "\" stroke-width=\"1.3\"", "target");
    if (!note.empty()) svg.text(x + kCloseW - 6, y + 16, note, 12, kFaint, "end");
    svg.close();
}

// `view.rho` runs over the lags from -maxLag to maxLag, 2 * maxLag + 1 values, and the peak and
// runner-up must lie in that range because rhoAt() does not check. `chosenLag` is in samples and
// is drawn only when `applied` is set.
void correlationPanel(Svg& svg, const CorrelationView& view, double chosenLag, bool applied, double rate, double x,
                      double y, double w, double h) {
    svg.open("panel correlation");
    const double maxMs = static_cast<double>(view.maxLag) * 1000.0 / rate;
    svg.text(x, y - 7, "互相关（所选窗口；搜索范围 ±" + num(maxMs, "%.0f") + " ms）", 13, kFaint);
    svg.frame(x, y, w, h);
    if (view.rho.empty()) {
        svg.text(x + w / 2, y + h / 2, "没有可显示的互相关", 12, kFaint, "middle");
        svg.close();
        return;
    }
    const double lags = static_cast<double>(2 * view.maxLag);
    const auto px = [&](double lag) { return x + (lag + static_cast<double>(view.maxLag)) / std::max(lags, 1.0) * w; };
    const auto py = [&](double r) { return y + h / 2 - r * (h / 2 - 6); };
    for (const double f : {-1.0, -0.5, 0.0, 0.5, 1.0}) {
        const double lag = f * static_cast<double>(view.maxLag);
        svg.line(px(lag), y + 1, px(lag), y + h - 1, f == 0 ? "#bbbbbb" : kGrid);
        svg.text(px(lag), y + h + 15, num(f * maxMs, maxMs < 20 ? "%.1f" : "%.0f") + " ms", 12, kFaint,
                 f == -1.0  ? "start"
                 : f == 1.0 ? "end"
                            : "middle");
    }
    svg.line(x, py(0), x + w, py(0), kGrid);
    svg.text(x - 4, py(1) + 4, "1", 12, kFaint, "end");
    svg.text(x - 4, py(-1) + 4, "−1", 12, kFaint, "end");
    // Column extremes, so that a narrow peak among many lags is never lost.
    std::vector<std::pair<double, double>> points;
    const int columns = std::max(1, static_cast<int>(w));
    const long long count = static_cast<long long>(view.rho.size());
    for (int c = 0; c < columns; ++c) {
        // With fewer lags than columns some ranges would be empty. For 100 lags in 400 columns,
        // column 1 runs from 0 to 0, and a + 1 makes it cover lag 0 once more.
        const long long a = count * c / columns, b = std::max(a + 1, count * (c + 1) / columns);
        float lo = view.rho[a], hi = view.rho[a];
        for (long long i = a; i < std::min(b, count); ++i) {
            lo = std::min(lo, view.rho[i]);
            hi = std::max(hi, view.rho[i]);
        }
        points.emplace_back(x + c + 0.5, py(lo));
        if (hi != lo) points.emplace_back(x + c + 0.5, py(hi));
    }
    svg.shape("polyline", points, std::string("fill=\"none\" stroke-width=\"1\" stroke=\"") + kTargetColour + "\"",
              "curve");
    // Lags are shifted by maxLag to become indices: with maxLag 480, lag -480 is entry 0 and lag 0
    // is entry 480.
    const auto rhoAt = [&](long long lag) { return double(view.rho[static_cast<std::size_t>(lag + view.maxLag)]); };
    const auto lagMs = [&](double lag) { return num(lag * 1000.0 / rate, "%.2f") + " ms"; };
    const double peakRho = rhoAt(view.peakLag);
    svg.out += "<circle class=\"peak\" cx=\"" + num(px(double(view.peakLag))) + "\" cy=\"" + num(py(peakRho)) +
               "\" r=\"3.5\" fill=\"" + kInk + "\"/>\n";
    svg.text(x + 6, y + 16, "峰值 " + lagMs(double(view.peakLag)) + "（ρ " + num(peakRho, "%.2f") + "）", 12, kInk);
    if (view.runnerUpLag) {
        const double r = rhoAt(*view.runnerUpLag);
        svg.out += "<circle class=\"runner-up\" cx=\"" + num(px(double(*view.runnerUpLag))) + "\" cy=\"" + num(py(r)) +
                   "\" r=\"3\" fill=\"none\" stroke=\"" + kInk + "\"/>\n";
        svg.text(x + 6, y + 30, "次峰 " + lagMs(double(*view.runnerUpLag)) + "（ρ " + num(r, "%.2f") + "）", 12,
                 kFaint);
    }
    if (applied) {
        svg.line(px(chosenLag), y + 1, px(chosenLag), y + h - 1, kInk, 1, " stroke-dasharray=\"3 3\" class=\"chosen\"");
        svg.text(x + w - 6, y + 16, "所选延迟 " + lagMs(chosenLag), 12, kInk, "end");
    }
    // An inset of ±2 ms around the peak: how sharp it is, which the whole range cannot show.
    const long long half = std::max(2LL, std::llround(2.0 * rate / 1000.0));
    // At 48000 Hz `half` is 96, so the inset spreads 193 lags over at most 150 units. It sits at
    // the bottom right because the captions are at the top.
    const double iw = std::min(150.0, w / 2.5), ih = 54, ix = x + w - iw - 6, iy = y + h - ih - 6;
    svg.open("inset");
    svg.rect(ix, iy, iw, ih, "fill=\"#ffffff\" stroke=\"#bbbbbb\"");
    std::vector<std::pair<double, double>> near;
    for (long long lag = view.peakLag - half; lag <= view.peakLag + half; ++lag) {
        // Lags outside the search are left out without moving the others, so the peak stays on the
        // inset's middle line even at the end of the range.
        if (lag < -view.maxLag || lag > view.maxLag) continue;
        near.emplace_back(ix + static_cast<double>(lag - view.peakLag + half) / static_cast<double>(2 * half) * iw,
                          iy + ih / 2 - rhoAt(lag) * (ih / 2 - 3));
    }
    svg.line(ix, iy + ih / 2, ix + iw, iy + ih / 2, kGrid);
    svg.line(ix + iw / 2, iy + 1, ix + iw / 2, iy + ih - 1, kGrid);
    svg.shape("polyline", near, std::string("fill=\"none\" stroke-width=\"1.2\" stroke=\"") + kTargetColour + "\"",
              "near");
    svg.text(ix + 4, iy + 14, "峰值 ±2 ms", 12, kFaint);
    svg.close();
    svg.close();
}

void curvePanel(Svg& svg, const vt::TrackResult& track, const vt::AnalysisResult& result, double x, double y, double w,
                double h) {
    svg.open("panel curve");
    svg.text(kMargin, y - 7, "延迟曲线（随时间；灰色为旁通区段）", 13, kFaint);
    svg.frame(x, y, w, h);
    const double rate = std::max(result.sampleRate, 1.0);
    const double first = static_cast<double>(result.regionStart);
    // At least 1, so that an empty region does not divide by zero.
    const double span = std::max(1.0, static_cast<double>(result.regionEnd - result.regionStart));
    const auto px = [&](double pos) { return x + (pos - first) / span * w; };
    // Drawn before the curve so that the grey lies beneath it.
    for (const auto& [a, b] : bypassedStretches(track.delayCurve, result.regionStart, result.regionEnd))
        svg.rect(px(double(a)), y, px(double(b)) - px(double(a)), h,
                 "class=\"bypassed\" fill=\"#999999\" fill-opacity=\"0.25\"");
    // Time axis, in seconds of the file.
    const double step = niceStep(span / rate, 8);
    // The first tick is the first multiple of the step inside the region, so labels are round
    // times of the file: a region from 12.3 s with a step of 5 starts at 15 s. The small allowance
    // keeps a tick that falls exactly on the end.
    for (double t = std::ceil(first / rate / step) * step; t * rate <= first + span + 1e-6; t += step) {
        svg.line(px(t * rate), y + h, px(t * rate), y + h + 4, kFaint);
        svg.text(px(t * rate), y + h + 16, num(t, step < 1 ? "%.1f" : "%.0f") + " s", 12, kFaint, "middle");
    }
    double lo = 0.0, hi = 0.0;
    bool any = false;
    for (const auto& n : track.delayCurve) {
        // The first node sets both ends, so 0 is not drawn into the range of a curve that stays
        // far from it.
        lo = any ? std::min(lo, n.delaySamples) : n.delaySamples;
        hi = any ? std::max(hi, n.delaySamples) : n.delaySamples;
        any = true;
    }
    if (!any) {
        svg.text(x + w / 2, y + h / 2, "没有延迟曲线", 12, kFaint, "middle");
        svg.close();
        return;
    }
    // Delay axis: ticks in milliseconds, each with its samples.
    const double perMs = rate / 1000.0;
    double loMs = lo / perMs, hiMs = hi / perMs;
    // Two samples, in milliseconds. A constant delay has no range of its own, so the axis is
    // widened to this around it: at 48000 Hz 0.042 ms, with ticks of 0.02 ms.
    const double minSpan = 2.0 / perMs;
    if (hiMs - loMs < minSpan) {
        const double mid = (hiMs + loMs) / 2;
        loMs = mid - minSpan / 2;
        hiMs = mid + minSpan / 2;
    }
    const double dstep = niceStep(hiMs - loMs, 4);
    // Rounded outwards to whole steps, so the curve lies between two labelled lines. A curve from
    // 1.3 to 4.1 ms has a step of 1 and an axis from 1 to 5.
    loMs = std::floor(loMs / dstep) * dstep;
    hiMs = std::ceil(hiMs / dstep) * dstep;
    const auto py = [&](double ms) { return y + h - 6 - (ms - loMs) / std::max(hiMs - loMs, 1e-12) * (h - 12); };
    const char* fmt = dstep >= 1 ? "%.0f" : dstep >= 0.1 ? "%.1f" : dstep >= 0.01 ? "%.2f" : "%.3f";
    // Half a step of allowance, as repeated addition may carry the last tick slightly past hiMs.
    for (double d = loMs; d <= hiMs + dstep / 2; d += dstep) {
        svg.line(x, py(d), x + w, py(d), kGrid);
        svg.text(x - 6, py(d) + 4, num(d, fmt) + " ms（" + num(d * perMs, "%.1f") + " 样本）", 12, kFaint, "end");
    }
    std::vector<std::pair<double, double>> points;
    for (const auto& n : track.delayCurve) points.emplace_back(px(double(n.pos)), py(n.delaySamples / perMs));
    svg.shape("polyline", points, std::string("fill=\"none\" stroke-width=\"1.8\" stroke=\"") + kTargetColour + "\"",
              "delay");
    svg.close();
}

void bandsPanel(Svg& svg, const vt::TrackResult& track, double x, double y, double w, double h) {
    svg.open("panel bands");
    svg.text(kMargin, y - 7, "各频带叠加（对齐后残余相位；0 dB 为同相，颜色越深相干度越高）", 13, kFaint);
    svg.frame(x, y, w, h);
    if (track.bands.empty()) {
        svg.text(x + w / 2, y + h / 2, "没有频带数据", 12, kFaint, "middle");
        svg.close();
        return;
    }
    // The scale reaches just past the deepest band, so that small losses still show.
    double worst = 0.0;
    for (const auto& b : track.bands) worst = std::min(worst, std::max(kBandFloorDb, bandSummationDb(b.phaseRad)));
    // A worst band of -4.2 dB gives a step of 1 and a scale down to -5. With losses under 1 dB the
    // scale still reaches three steps, to -3, so that tiny differences do not fill the panel.
    // `floorDb` is below zero either way, which py() relies on to divide by it.
    const double dbStep = worst > -6.0 ? 1.0 : worst > -12.0 ? 2.0 : 6.0;
    const double floorDb = std::min(-dbStep * 3, std::floor(worst / dbStep) * dbStep);
    const auto py = [&](double db) { return y + 4 + db / floorDb * (h - 8); };
    for (double d = 0; d >= floorDb - 1e-9; d -= dbStep) {
        svg.line(x, py(d), x + w, py(d), kGrid);
        svg.text(x - 6, py(d) + 4, num(d, "%.0f") + " dB", 12, kFaint, "end");
    }
    // The axis is logarithmic and runs from the first band's lower edge to the last one's upper
    // edge, so the bands must be in rising order. The lower bounds keep the logarithms finite and
    // the axis wider than nothing.
    const double loHz = std::max(1.0, track.bands.front().loHz), hiHz = std::max(loHz * 1.01, track.bands.back().hiHz);
    const auto px = [&](double hz) { return x + std::log(std::max(hz, loHz) / loHz) / std::log(hiHz / loHz) * w; };
    for (const auto& b : track.bands) {
        const double db = std::max(kBandFloorDb, bandSummationDb(b.phaseRad));
        const double a = px(b.loHz), e = px(b.hiHz);
        // At least a sliver, so that a band in phase still shows where it is.
        const double top = py(0), bottom = std::max(py(db), top + 2);
        // Opacity runs from 0.25 at coherence 0 to 1 at full coherence, so an incoherent band
        // remains visible.
        svg.rect(a + 0.5, top, e - a - 1, bottom - top,
                 std::string("class=\"band\" fill=\"") + kTargetColour + "\" fill-opacity=\"" +
                     num(0.25 + 0.75 * std::clamp(b.coherence, 0.0, 1.0), "%.2f") + "\"");
    }
    for (const double f : {50.0, 100.0, 200.0, 500.0, 1000.0, 2000.0, 5000.0, 10000.0, 20000.0}) {
        if (f < loHz || f > hiHz) continue;
        svg.line(px(f), y + h, px(f), y + h + 4, kFaint);
        svg.text(px(f), y + h + 16, f >= 1000 ? num(f / 1000, "%.0f") + " kHz" : num(f, "%.0f") + " Hz", 12, kFaint,
                 "middle");
    }
    svg.close();
}

// Gives the static delay in dynamic mode as well, so the figure may differ from the one
// chosenDelay() gives the panels below.
std::string statusLine(const vt::TrackResult& track, double sampleRate) {
    const auto& p = track.params;
    const double samples = static_cast<double>(p.delaySamples) + p.fractionalDelay;
    return "目标轨 " + track.trackId + "：" + vt::toString(track.status) + " · 延迟 " +
           num(samples * 1000.0 / std::max(sampleRate, 1.0), "%.3f") + " ms（" + num(samples, "%.2f") +
           " 样本）· 极性 " + (p.polarity < 0 ? "反相" : "正相") + " · 置信度 " + num(track.confidence, "%.2f");
}

// The delay the result applies where the close-up is: the curve's nearest node in
// dynamic mode, else the static delay.
double chosenDelay(const vt::TrackResult& track, const CloseUpSpan& span, bool dynamic) {
    // Takes the nearest node as it stands, without interpolating and without passing over bypassed
    // ones; of two equally near, the earlier.
    if (dynamic && !track.delayCurve.empty()) {
        const auto& c = track.delayCurve;
        const auto it = std::min_element(c.begin(), c.end(), [&](const vt::DelayPoint& a, const vt::DelayPoint& b) {
            return std::llabs(a.pos - span.onset) < std::llabs(b.pos - span.onset);
        });
        return it->delaySamples;
    }
    return static_cast<double>(track.params.delaySamples) + track.params.fractionalDelay;
}

}  // namespace

// Returns the start of the second, found to a tenth of a second, or regionStart when the part of
// the region inside the signal is no longer than a second. In silence the first candidate wins,
// which is regionStart again.
long long loudestSecond(const std::vector<float>& signal, double sampleRate, long long regionStart,
                        long long regionEnd) {
    const long long second = std::llround(sampleRate);
    const long long end = std::min<long long>(regionEnd, static_cast<long long>(signal.size()));
    if (second <= 0 || end - regionStart <= second) return regionStart;
    const long long step = std::max(1LL, second / 10);
    // Energies of consecutive steps, summed over ten of them at a time.
    std::vector<double> steps;
    long long s = regionStart;
    // Four steps at a time, each summed in order: the same sums, not waiting on one another.
    for (; s + 4 * step <= end; s += 4 * step) {
        double e[4] = {};
        for (long long i = s; i < s + step; ++i)
            for (int q = 0; q < 4; ++q) e[q] += double(signal[i + q * step]) * signal[i + q * step];
        steps.insert(steps.end(), e, e + 4);
    }
    // Takes the up to four steps left over, the last of them perhaps shorter than the rest.
    for (; s < end; s += step) {
        double e = 0.0;
        for (long long i = s; i < std::min(s + step, end); ++i) e += double(signal[i]) * signal[i];
        steps.push_back(e);
    }
    // Ten at the usual rates: 48000 Hz gives steps of 4800 samples.
    const std::size_t per = static_cast<std::size_t>(second / step);
    long long best = regionStart;
    double bestEnergy = -1.0, energy = 0.0;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        // A running sum: the new step comes in and the one leaving the second goes out, so each
        // position costs one addition and one subtraction.
        energy += steps[i];
        if (i >= per) energy -= steps[i - per];
        // Where the summed second begins: with ten steps to the second, i = 9 gives regionStart
        // and i = 12 gives three steps later. Candidates that would run past the end are passed
        // over, and the strict comparison keeps the earliest of equal ones.
        const long long start = regionStart + static_cast<long long>(i + 1 - std::min(i + 1, per)) * step;
        if (i + 1 >= per && start + second <= end && energy > bestEnergy) {
            bestEnergy = energy;
            best = start;
        }
    }
    return best;
}

// Compares absolute correlation, so a window that matches in opposite polarity counts just as
// much. Equal windows leave the earlier one in place; without a usable window the result is empty
// and closeUpSpan() falls back to the loudest second.
std::optional<std::size_t> clearestWindow(const vt::TrackResult& track) {
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < track.windows.size(); ++i) {
        const auto& w = track.windows[i];
        if (!w.valid || w.bypassed || w.length <= 0) continue;
        if (!best || std::fabs(w.rho) > std::fabs(track.windows[*best].rho)) best = i;
    }
    return best;
}

// Cuts the stretch into blocks of about a millisecond and picks the one whose energy rises most
// over the blocks just before it. The result is the first sample of that block, or `first` when
// the stretch is shorter than a block, silent, or has no block that can be scored.
long long clearestOnset(const std::vector<float>& signal, double sampleRate, long long first, long long end) {
    end = std::min<long long>(end, static_cast<long long>(signal.size()));
    const long long block = std::max(1LL, std::llround(sampleRate / 1000.0));
    constexpr long long kBefore = 8;  // milliseconds the jump is measured against
    first = std::max(0LL, first);
    // The milliseconds before the stretch count as its history where the signal has them.
    const long long history = std::min(kBefore, first / block);
    // At 48000 Hz a stretch from sample 24000 has eight blocks of 48 before it and reading starts
    // at 23616; one from sample 100 has only two and starts at 4. Block number `history` begins
    // exactly at `first`.
    const long long from = first - history * block;
    if (end - first < block) return first;
    std::vector<double> e;
    for (long long s = from; s + block <= end; s += block) {
        double sum = 0.0;
        for (long long i = s; i < s + block; ++i) sum += double(signal[i]) * signal[i];
        e.push_back(sum);
    }
    // The history is left out, so that a loud sound before the stretch does not raise the
    // threshold within it. The length check above ensures there is at least one block here.
    const double loudest = *std::max_element(e.begin() + history, e.end());
    if (loudest <= 0.0) return first;
    std::size_t best = static_cast<std::size_t>(history);
    double bestScore = -1.0, before = 0.0;
    for (std::size_t i = 0; i < e.size(); ++i) {
        if (i >= static_cast<std::size_t>(kBefore)) before -= e[i - kBefore];
        // Blocks before the stretch are not candidates, nor are those too early in the signal to
        // have a history. The 2 % threshold keeps a faint noise after near silence from winning by
        // its ratio alone.
        if (i >= static_cast<std::size_t>(std::max(history, kBefore)) && e[i] >= 0.02 * loudest) {
            // The added thousandth of the loudest block keeps the divisor above zero and limits
            // the score to about 1000. The loudest block scores that after silence, but only 9.9
            // when the level before it averages a tenth of its own.
            const double score = e[i] / (before / kBefore + 1e-3 * loudest);
            if (score > bestScore) {
                bestScore = score;
                best = i;
            }
        }
        before += e[i];
    }
    return from + static_cast<long long>(best) * block;
}

// `track` may be null; the stretch then comes from the loudest second. Positions are samples of
// the file, kept inside both the region and the reference.
CloseUpSpan closeUpSpan(const std::vector<float>& reference, const vt::TrackResult* track,
                        const vt::AnalysisResult& result) {
    CloseUpSpan span;
    const double rate = std::max(result.sampleRate, 1.0);
    const long long size = static_cast<long long>(reference.size());
    const long long regionStart = std::clamp(result.regionStart, 0LL, size);
    const long long regionEnd = std::clamp(result.regionEnd, regionStart, size);
    if (track != nullptr) span.window = clearestWindow(*track);
    long long first = 0, end = 0;
    if (span.window) {
        const auto& w = track->windows[*span.window];
        first = std::clamp(w.start, regionStart, regionEnd);
        end = std::clamp(w.start + w.length, first, regionEnd);
    } else {
        first = loudestSecond(reference, rate, regionStart, regionEnd);
        end = std::min(regionEnd, first + std::llround(rate));
    }
    // The correlation is recorded for the whole stretch that was searched, not for the short
    // close-up.
    span.correlationStart = first;
    span.correlationLength = end - first;
    span.onset = clearestOnset(reference, rate, first, end);
    const long long before = std::llround(kCloseBeforeMs * rate / 1000.0);
    const long long after = std::llround(kCloseAfterMs * rate / 1000.0);
    // These three lines keep the length at 30 ms wherever the region allows. At 48000 Hz that is
    // 1440 samples: an onset at 200 in a region from 0 gives 0 to 1440, and one at 95900 in a
    // region ending at 96000 first gives 95420 to 96000, then has its start moved back to 94560.
    span.start = std::max(regionStart, span.onset - before);
    span.end = std::min(regionEnd, span.start + before + after);
    span.start = std::max(regionStart, std::min(span.start, span.end - before - after));
    return span;
}

// Level of two equal signals added with this phase between them, against adding them in phase. 0
// gives 0 dB, a quarter turn -3.01 dB; at half a turn the floor of 1e-6 stops it at -120 dB
// instead of minus infinity.
double bandSummationDb(double phaseRad) {
    const double c = std::fabs(std::cos(phaseRad / 2.0));
    return 20.0 * std::log10(std::max(c, 1e-6));
}

// A node stands for the stretch halfway to its neighbours, the first and last out to the region's
// ends, so the curve must be in order of position. With nodes at 0, 1000, 2000 and 3000 and the
// middle two bypassed, 500 to 1500 and 1500 to 2500 share an edge and merge into 500 to 2500.
std::vector<std::pair<long long, long long>> bypassedStretches(const std::vector<vt::DelayPoint>& curve,
                                                               long long regionStart, long long regionEnd) {
    std::vector<std::pair<long long, long long>> out;
    for (std::size_t i = 0; i < curve.size(); ++i) {
        if (!curve[i].bypassed) continue;
        const long long a = i == 0 ? regionStart : (curve[i - 1].pos + curve[i].pos) / 2;
        const long long b = i + 1 == curve.size() ? regionEnd : (curve[i].pos + curve[i + 1].pos) / 2;
        if (!out.empty() && out.back().second == a) out.back().second = b;
        else out.emplace_back(a, b);
    }
    return out;
}

std::string reportSvg(const ReportData& data) {
    const vt::AnalysisResult& result = data.result;
    const bool dynamic = result.options.processMode == vt::ProcessMode::Dynamic;
    const double rate = std::max(result.sampleRate, 1.0);
    const double first = static_cast<double>(result.regionStart), end = static_cast<double>(result.regionEnd);
    const bool region = first < end;

    // Heights first: the viewBox is written before the drawing.
    std::vector<double> blockHeights;
    for (const auto& target : data.targets) {
        const vt::TrackResult* track = result.find(target.trackId);
        // These amounts must follow the steps of y in the drawing loop: 56 is its 24 and 32 around
        // the warnings, and a warning takes 18. A static target with a result and no warnings
        // needs 56 + 328 + 194 + 10 = 588.
        double hgt = 56 + (track ? 18.0 * static_cast<double>(std::min<std::size_t>(track->warnings.size(), 3)) : 0);
        if (region) hgt += 2 * (kWaveHeight + kRowGap);
        if (track) hgt += kChartHeight + kRowGap;
        if (track && dynamic) hgt += kChartHeight + kRowGap;
        blockHeights.push_back(hgt + 10);
    }
    double height = kHeaderHeight + kMargin + 40;
    for (const double h : blockHeights) height += h;

    Svg svg;
    svg.out.reserve(256 * 1024);
    svg.out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    svg.out += "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + num(kWidth, "%.0f") + " " +
               num(height, "%.0f") +
               "\" width=\"100%\" style=\"height:auto\" font-family=\"Noto Sans CJK SC, Noto Sans SC, Source Han Sans "
               "SC, sans-serif\">\n";
    svg.out += "<title>Veltrane Align 对齐报告</title>\n";
    svg.rect(0, 0, kWidth, height, "fill=\"#ffffff\"");
    svg.open("header");
    svg.text(kMargin, 32, "Veltrane Align 对齐报告", 22, kInk, "start", true);
    std::string sub = "参考轨 " + result.options.referenceId + " · " + num(result.sampleRate, "%.0f") + " Hz · 区域 " +
                      seconds(first / rate) + " 至 " + seconds(end / rate) + " · " + (dynamic ? "动态" : "静态");
    if (!result.error.empty()) sub += " · " + result.error;
    svg.text(kMargin, 56, sub, 13, kFaint);
    svg.open("legend");
    svg.rect(kWidth - kMargin - 190, 21, 22, 4, std::string("fill=\"") + kReferenceColour + "\"");
    svg.text(kWidth - kMargin - 162, 28, "参考轨", 13, kInk);
    svg.rect(kWidth - kMargin - 90, 21, 22, 4, std::string("fill=\"") + kTargetColour + "\"");
    svg.text(kWidth - kMargin - 62, 28, "目标轨", 13, kInk);
    svg.close();
    svg.close();

    double y = kHeaderHeight + kMargin;
    const long long second = data.second;
    for (std::size_t t = 0; t < data.targets.size(); ++t) {
        const auto& target = data.targets[t];
        const vt::TrackResult* track = result.find(target.trackId);
        const double top = y;
        svg.out += "<g class=\"target\" data-track=\"" + markupText(target.trackId) + "\">\n";
        svg.text(kMargin, y + 16, track ? statusLine(*track, rate) : "目标轨 " + target.trackId + "：没有分析结果", 16,
                 kInk, "start", true);
        std::string sums = "叠加损失 对齐前 " + decibels(target.sumBefore.meanDb);
        sums += target.applied ? " → 对齐后 " + decibels(target.sumAfter.meanDb) : std::string("（未应用对齐）");
        svg.text(kWidth - kMargin, y + 16, sums, 13, kInk, "end");
        y += 24;
        if (track)
            for (std::size_t w = 0; w < std::min<std::size_t>(track->warnings.size(), 3); ++w) {
                svg.text(kMargin, y + 14, "警告：" + track->warnings[w], 12, "#a15c00");
                y += 18;
            }
        y += 32;
        const CloseUpSpan& span = target.span;
        if (region) {
            const std::string secondTitle = "最响的一秒 " + seconds(double(second) / rate);
            const std::string closeTitle = "近景 " + seconds(double(span.onset) / rate) + " 附近的瞬态";
            // The target's own transient lies outside the close-up before alignment when
            // it lags by more than the close-up shows.
            std::string note;
            if (track) {
                // A positive delay means the target's transient comes later. At 48000 Hz the
                // close-up usually shows 960 samples after the onset, so a delay of 1200 gets the
                // note "+25.0 ms", and the missing peak is not mistaken for silence.
                const double lag = chosenDelay(*track, span, dynamic);
                if (lag > static_cast<double>(span.end - span.onset) ||
                    -lag > static_cast<double>(span.onset - span.start))
                    note = "目标轨的这一瞬态在 " + num(lag * 1000.0 / rate, "%+.1f") + " ms 处，超出近景";
            }
            const ReportSignal& ref = data.reference;
            wavePanel(svg, ref.whole, target.raw.whole, kMargin, y, kWholeW, "整段 · 对齐前");
            wavePanel(svg, ref.second, target.raw.second, kSecondX, y, kSecondW, secondTitle + " · 对齐前");
            closeUpPanel(svg, target.referenceCloseUp, target.rawCloseUp, span, rate, kCloseX, y,
                         closeTitle + " · 对齐前", note);
            y += kWaveHeight + kRowGap;
            wavePanel(svg, ref.whole, target.aligned.whole, kMargin, y, kWholeW, "整段 · 对齐后");
            wavePanel(svg, ref.second, target.aligned.second, kSecondX, y, kSecondW, secondTitle + " · 对齐后");
            closeUpPanel(svg, target.referenceCloseUp, target.alignedCloseUp, span, rate, kCloseX, y,
                         closeTitle + " · 对齐后", target.applied ? "" : "未应用对齐");
            y += kWaveHeight + kRowGap;
        }
        if (track) {
            // The 56 units to the left are for the decibel labels, which bandsPanel() writes
            // outside its frame; the delay curve's longer labels get 150.
            const double bandsX = kMargin + 56;
            bandsPanel(svg, *track, bandsX, y, kCloseX - kColumnGap - bandsX, kChartHeight);
            correlationPanel(svg, target.correlation, chosenDelay(*track, span, dynamic),
                             !track->params.bypass || dynamic, rate, kCloseX + 14, y, kCloseW - 14, kChartHeight);
            y += kChartHeight + kRowGap;
            if (dynamic) {
                const double curveX = kMargin + 150;
                curvePanel(svg, *track, result, curveX, y, kWidth - kMargin - curveX, kChartHeight);
                y += kChartHeight + kRowGap;
            }
        }
        // The next block starts at the height counted beforehand, not where the drawing happened
        // to end, so the blocks stay in step with the viewBox.
        y = top + blockHeights[t];
        svg.close();
    }
    if (data.targets.empty()) svg.text(kMargin, y + 16, "没有可显示的目标轨", 14);
    svg.out += "</svg>\n";
    // Returning a member would copy it; the move hands the large text over.
    return std::move(svg.out);
}

std::map<std::string, std::string> reportThumbnails(const vt::AudioSet& set, const vt::AnalysisResult& result,
                                                    bool force) {
    return reportThumbnails(vt::analysis::analysisInputOf(set), result, force);
}

// Returns one inline SVG per target, by track id. Track 0 is the reference and gets none; without
// tracks or with an empty region the map is empty.
std::map<std::string, std::string> reportThumbnails(const vt::AnalysisInput& set, const vt::AnalysisResult& result,
                                                    bool force) {
    std::map<std::string, std::string> out;
    if (set.tracks.empty() || !(result.regionStart < result.regionEnd)) return out;
    // fold() may return a reference into the holder, so the holder has to live as long as `ref`.
    std::vector<float> refHolder;
    const std::vector<float>& ref = set.tracks.front()->fold(refHolder, nullptr, nullptr);
    constexpr double kW = 96, kH = 40;
    const bool dynamic = result.options.processMode == vt::ProcessMode::Dynamic;
    for (std::size_t k = 1; k < set.tracks.size(); ++k) {
        const vt::AnalysisTrack& target = *set.tracks[k];
        const vt::TrackResult* track = result.find(target.id());
        std::vector<float> rawHolder;
        const std::vector<float>& raw = target.fold(rawHolder, nullptr, nullptr);
        const CloseUpSpan span = closeUpSpan(ref, track, result);
        const long long length = std::max(0LL, span.end - span.start);
        // After alignment: the target read the delay later, in its polarity, as the
        // alignment is applied (the same rule as the report's), without the phase correction, too
        // slight to see at this size.
        const bool applied = track != nullptr && (track->status == vt::ResultStatus::Ready ||
                                                  (force && track->status == vt::ResultStatus::LowConfidence &&
                                                   !track->outOfRange && !track->params.bypass));
        std::vector<float> before(static_cast<std::size_t>(length)), after(before.size());
        // One delay serves the whole picture, in dynamic mode that of the node nearest the
        // transient. Without alignment, delay 0 and sign 1 make the second half equal to the
        // first.
        const double delay = applied ? chosenDelay(*track, span, dynamic) : 0.0;
        const float sign = applied && track->params.polarity < 0 ? -1.0f : 1.0f;
        // Reads between samples by straight interpolation: position 10.25 is three quarters of
        // sample 10 and one quarter of sample 11. Positions outside the signal read as 0, so a
        // delay near its ends needs no special case.
        const auto at = [&](double pos) {
            const auto i = static_cast<long long>(std::floor(pos));
            const double f = pos - static_cast<double>(i);
            const auto sample = [&](long long j) {
                return j >= 0 && j < static_cast<long long>(raw.size()) ? double(raw[static_cast<std::size_t>(j)])
                                                                        : 0.0;
            };
            return static_cast<float>(sample(i) * (1.0 - f) + sample(i + 1) * f);
        };
        for (long long i = 0; i < length; ++i) {
            before[static_cast<std::size_t>(i)] = at(static_cast<double>(span.start + i));
            after[static_cast<std::size_t>(i)] = sign * at(static_cast<double>(span.start + i) + delay);
        }
        const std::vector<float> refPart(
            ref.begin() + std::min<long long>(span.start, static_cast<long long>(ref.size())),
            ref.begin() + std::min<long long>(span.end, static_cast<long long>(ref.size())));
        // Whole units on a drawing twice the size it is shown at: half a pixel, in few bytes.
        Svg svg;
        // The drawing is 392 by 80 units and shown at 196 by 40.
        svg.out = "<svg class=\"thumb\" viewBox=\"0 0 " + num(4 * kW + 8, "%.0f") + " " + num(2 * kH, "%.0f") +
                  "\" width=\"" + num(2 * kW + 4, "%.0f") + "\" height=\"" + num(kH, "%.0f") +
                  "\" role=\"img\" aria-label=\"对齐前 / 对齐后\">";
        const std::string style = "fill=\"none\" stroke=\"";
        for (int side = 0; side < 2; ++side) {
            // The second picture starts at 200, after the 192 units of the first and a gap of 8.
            const double x = side * (2 * kW + 8);
            svg.rect(x, 0, 2 * kW, 2 * kH, "fill=\"#f6f6f6\"");
            svg.shape("polyline", tracePoints(refPart, 0, length, x, 0, 2 * kW, 2 * kH, kW / 3),
                      style + kReferenceColour + "\" stroke-width=\"4\"", "", "%.0f");
            svg.shape("polyline", tracePoints(side == 0 ? before : after, 0, length, x, 0, 2 * kW, 2 * kH, kW / 3),
                      style + kTargetColour + "\" stroke-width=\"2\"", "", "%.0f");
        }
        svg.out += "</svg>";
        out[target.id()] = std::move(svg.out);
    }
    return out;
}

// The report is drawn completely in memory before the file is touched.
bool writeReport(const ReportData& data, const std::string& path, std::string& error) {
    return writeTextFileAtomically(path, reportSvg(data), error);
}

bool writeReport(const vt::AudioSet& set, const vt::AnalysisResult& result, bool force, const std::string& path,
                 std::string& error) {
    return writeReport(reportData(set, result, force), path, error);
}

bool writeReport(const vt::AnalysisInput& set, const vt::AnalysisResult& result, bool force, const std::string& path,
                 std::string& error) {
    return writeReport(reportData(set, result, force), path, error);
}

// Rounds down, but to no less than one column, so a narrow panel still has an envelope. envelope()
// works out its own column width from the number it receives, so the rounding leaves no gap at the
// right.
int envelopeColumns(double panelWidth) { return std::max(1, static_cast<int>(panelWidth / kEnvelopeStep)); }

}  // namespace vtcli
