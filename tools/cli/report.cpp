/*
 * Draws an alignment result as one SVG page and writes it to disk. writeReport calls reportSvg,
 * which gets the waveforms from makeVisual, sizes the page for the number of targets and stacks
 * each target's panels downwards by advancing y. The panel helpers share one cairo context and set
 * their own colours and line widths, so they do not rely on what was drawn before. cairo streams
 * the SVG into a string through appendTo, and that string is complete only after the surface is
 * finished. The numeric helpers outside the unnamed namespace use no cairo and can be called
 * alone.
 */
#include "report.h"

#include <cairo-svg.h>
#include <cairo.h>
#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "json/utf8_text.h"
#include "text_file.h"
#include "visual/waveform_visual.h"

namespace vtcli {
namespace {

// Page geometry, in SVG user units (pixels).
constexpr double kWidth = 1200;
// The sizes from here to kGap serve twice in reportSvg, for the page height and for the steps of
// y. A panel added to one must be added to the other, or the drawing runs off the page.
constexpr double kMargin = 24;
constexpr double kHeaderHeight = 64;
constexpr double kWaveHeight = 110;
constexpr double kCurveHeight = 130;
constexpr double kBandsHeight = 130;
constexpr double kGap = 30;
// The deepest cancellation a band bar shows; anything below is drawn at the floor.
constexpr double kBandFloorDb = -30.0;
// The font family asked of fontconfig: it carries the Chinese texts and the Latin ones.
constexpr const char* kFontFamily = "Noto Sans CJK SC";

struct Colour {
    double r, g, b;
};
constexpr Colour kReferenceColour{0.16, 0.42, 0.75};
constexpr Colour kTargetColour{0.90, 0.45, 0.10};
constexpr Colour kInk{0.13, 0.13, 0.13};
constexpr Colour kFaint{0.55, 0.55, 0.55};

// `fmt` must hold exactly one conversion, for a double; output beyond 63 characters is cut.
std::string format(const char* fmt, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, fmt, v);
    return buf;
}

void setColour(cairo_t* cr, Colour c, double alpha = 1.0) { cairo_set_source_rgba(cr, c.r, c.g, c.b, alpha); }

// `y` is the baseline of the text, not its top, which is why panel titles are placed at y - 6 to
// sit just above their frame.
void text(cairo_t* cr, double x, double y, const std::string& s, double size, Colour c = kInk, bool bold = false) {
    cairo_select_font_face(cr, kFontFamily, CAIRO_FONT_SLANT_NORMAL,
                           bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, size);
    setColour(cr, c);
    cairo_move_to(cr, x, y);
    // cairo refuses text that is not UTF-8 and then draws nothing more: names are file names.
    cairo_show_text(cr, vt::json::escapedInvalidUtf8(s).c_str());
}

void frame(cairo_t* cr, double x, double y, double w, double h) {
    // Strokes are centred on their path, so the half-pixel shift puts a line one unit wide on
    // whole pixels instead of blurring it over two.
    cairo_rectangle(cr, x + 0.5, y + 0.5, w - 1, h - 1);
    setColour(cr, kFaint, 0.6);
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);
}

// The min/max envelope of [first, end) of `pyramid` as a filled band, scaled by `peak`.
void envelope(cairo_t* cr, const vt::PeakPyramid& pyramid, double first, double end, double x, double y, double w,
              double h, double peak, Colour c) {
    const int columns = std::max(1, static_cast<int>(w));
    // The drawing below reads `columns` entries from both vectors, one per pixel of width, and
    // relies on query to supply them.
    std::vector<float> lo, hi;
    pyramid.query(first, end, columns, lo, hi);
    // Leaves 2 pixels free above and below: at a height of 110 the peak reaches 53 from the
    // middle. The floor on `peak` avoids a division by zero for silence.
    const double mid = y + h / 2, scale = (h / 2 - 2) / std::max(peak, 1e-9);
    cairo_move_to(cr, x, mid - hi[0] * scale);
    for (int i = 1; i < columns; ++i) cairo_line_to(cr, x + i, mid - hi[i] * scale);
    // The outline runs along the maxima to the right and returns along the minima. Holding the
    // lower edge just under the upper one and half a pixel further down gives the band some
    // thickness even where both are equal, as in silence.
    for (int i = columns; i-- > 0;) cairo_line_to(cr, x + i, mid - std::min(lo[i], hi[i] - 1e-6f) * scale + 0.5);
    cairo_close_path(cr);
    setColour(cr, c, 0.55);
    cairo_fill(cr);
}

// Looks at 256 columns regardless of the drawn width; that is enough because each column is taken
// to carry the extremes of its whole stretch.
double peakOf(const vt::PeakPyramid& p, double first, double end) {
    std::vector<float> lo, hi;
    p.query(first, end, 256, lo, hi);
    double m = 0.0;
    for (std::size_t i = 0; i < lo.size(); ++i) m = std::max({m, std::fabs(double(lo[i])), std::fabs(double(hi[i]))});
    return m;
}

void wavePanel(cairo_t* cr, const vt::PeakPyramid& ref, const vt::PeakPyramid& tgt, double first, double end, double x,
               double y, double w, const std::string& title) {
    text(cr, x, y - 6, title, 12, kFaint);
    frame(cr, x, y, w, kWaveHeight);
    // Both signals share one scale, so a level difference between reference and target stays
    // visible. The target is drawn second, and the partly transparent fill lets the reference show
    // through.
    const double peak = std::max(peakOf(ref, first, end), peakOf(tgt, first, end));
    envelope(cr, ref, first, end, x, y, w, kWaveHeight, peak, kReferenceColour);
    envelope(cr, tgt, first, end, x, y, w, kWaveHeight, peak, kTargetColour);
}

std::string seconds(double s) { return format("%.2f s", s); }

// Decibels to a tenth, without the "-0.0" that rounding a tiny loss would print.
std::string decibels(double db) { return format("%.1f dB", std::fabs(db) < 0.05 ? 0.0 : db); }

void curvePanel(cairo_t* cr, const vt::TrackResult& track, const vt::AnalysisResult& result, double x, double y,
                double w) {
    text(cr, x, y - 6, "延迟曲线（样本；灰色为旁通区段）", 12, kFaint);
    frame(cr, x, y, w, kCurveHeight);
    const double first = static_cast<double>(result.regionStart);
    // At least one sample, so that px() never divides by zero on an empty region.
    const double span = std::max(1.0, static_cast<double>(result.regionEnd - result.regionStart));
    const auto px = [&](double pos) { return x + (pos - first) / span * w; };
    // Shading goes down first so that the curve is drawn on top of it.
    for (const auto& [a, b] : bypassedStretches(track.delayCurve, result.regionStart, result.regionEnd)) {
        cairo_rectangle(cr, px(static_cast<double>(a)), y, px(static_cast<double>(b)) - px(static_cast<double>(a)),
                        kCurveHeight);
        setColour(cr, kFaint, 0.25);
        cairo_fill(cr);
    }
    double lo = 0.0, hi = 0.0;
    bool any = false;
    // Unlike the range in historyText, this one takes in bypassed and invalid nodes too, because
    // the line below is drawn through all of them.
    for (const auto& n : track.delayCurve) {
        lo = any ? std::min(lo, n.delaySamples) : n.delaySamples;
        hi = any ? std::max(hi, n.delaySamples) : n.delaySamples;
        any = true;
    }
    if (!any) return;
    // A nearly flat curve is given some room: a constant delay of 5 is drawn on a scale from 4 to
    // 6, in the middle. It also keeps hi - lo above zero for py(). The printed limits are the
    // widened ones.
    if (hi - lo < 2.0) {
        lo -= 1.0;
        hi += 1.0;
    }
    // SVG y grows downwards, so the value is subtracted: `hi` lands 8 pixels below the top edge
    // and `lo` 8 above the bottom one.
    const auto py = [&](double d) { return y + kCurveHeight - 8 - (d - lo) / (hi - lo) * (kCurveHeight - 16); };
    bool started = false;
    for (const auto& n : track.delayCurve) {
        const double cx = px(static_cast<double>(n.pos)), cy = py(n.delaySamples);
        if (!started) cairo_move_to(cr, cx, cy);
        else cairo_line_to(cr, cx, cy);
        started = true;
    }
    setColour(cr, kTargetColour);
    cairo_set_line_width(cr, 1.5);
    cairo_stroke(cr);
    text(cr, x + 4, y + 14, format("%.2f", hi), 10, kFaint);
    text(cr, x + 4, y + kCurveHeight - 4, format("%.2f", lo), 10, kFaint);
}

void bandsPanel(cairo_t* cr, const vt::TrackResult& track, double x, double y, double w) {
    text(cr, x, y - 6, "各频带叠加（对齐后残余相位，0 dB 为同相；深色为相干度高）", 12, kFaint);
    frame(cr, x, y, w, kBandsHeight);
    // The empty case must leave here, since the bar width divides by the number of bands and the
    // labels read the first and last.
    if (track.bands.empty()) return;
    const double bar = w / static_cast<double>(track.bands.size());
    for (std::size_t i = 0; i < track.bands.size(); ++i) {
        const auto& b = track.bands[i];
        // Bars hang from the top and grow with the loss. With the floor at -30 dB and 106 pixels
        // of travel, -15 dB gives 53 pixels.
        const double db = std::max(kBandFloorDb, bandSummationDb(b.phaseRad));
        // At least a sliver, so that a band in phase still shows where it is.
        const double h = std::max(2.0, db / kBandFloorDb * (kBandsHeight - 24));
        cairo_rectangle(cr, x + i * bar + 1, y + 4, bar - 2, h);
        // Opacity follows coherence, from 0.25 at none to 1.0 at full, so bands with a less
        // reliable phase look paler.
        setColour(cr, kReferenceColour, 0.25 + 0.75 * std::clamp(b.coherence, 0.0, 1.0));
        cairo_fill(cr);
    }
    const auto label = [&](std::size_t i) {
        const double hz = track.bands[i].loHz;
        return hz >= 1000 ? format("%.1f kHz", hz / 1000) : format("%.0f Hz", hz);
    };
    text(cr, x + 2, y + kBandsHeight - 4, label(0), 10, kFaint);
    text(cr, x + w - 60, y + kBandsHeight - 4, label(track.bands.size() - 1), 10, kFaint);
    text(cr, x + w - 60, y + 16, format("%.0f dB", kBandFloorDb) + " ↓", 10, kFaint);
}

std::string statusLine(const vt::TrackResult& track, double sampleRate) {
    const auto& p = track.params;
    // Whole and fractional parts are added with their signs: -138 and -0.4 make -138.40 samples,
    // or -2.883 ms at 48 kHz.
    const double samples = static_cast<double>(p.delaySamples) + p.fractionalDelay;
    return "目标轨 " + track.trackId + "：" + vt::toString(track.status) + " · 延迟 " +
           format("%.3f ms", samples * 1000.0 / std::max(sampleRate, 1.0)) + "（" + format("%.2f", samples) +
           " 样本）· 极性 " + (p.polarity < 0 ? "反相" : "正相") + " · 置信度 " + format("%.2f", track.confidence);
}

// `closure` is the string given to the surface at creation. It must outlive the surface, as cairo
// may still write when the surface is finished.
cairo_status_t appendTo(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

}  // namespace

// Keeps a running sum over steps of a tenth of a second instead of summing each window afresh.
// Positions are absolute sample indices into `signal`, so regionStart must not be negative.
long long loudestSecond(const std::vector<float>& signal, double sampleRate, long long regionStart,
                        long long regionEnd) {
    const long long second = std::llround(sampleRate);
    const long long end = std::min<long long>(regionEnd, static_cast<long long>(signal.size()));
    // Covers a rate that rounds to zero and a region, cut to the signal's length, of a second or
    // less; there is nothing to search then.
    if (second <= 0 || end - regionStart <= second) return regionStart;
    const long long step = std::max(1LL, second / 10);
    // Energies of consecutive steps, summed over ten of them at a time.
    std::vector<double> steps;
    for (long long s = regionStart; s < end; s += step) {
        double e = 0.0;
        for (long long i = s; i < std::min(s + step, end); ++i) e += double(signal[i]) * signal[i];
        steps.push_back(e);
    }
    // At 48 kHz a second is 48000 samples, a step 4800 and `per` 10.
    const std::size_t per = static_cast<std::size_t>(second / step);
    long long best = regionStart;
    // Starts below any possible energy, so complete silence still picks the first full window.
    double bestEnergy = -1.0, energy = 0.0;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        energy += steps[i];
        if (i >= per) energy -= steps[i - per];
        // The window ends with step i, so it starts `per` - 1 steps earlier: with `per` 10, step
        // 12 gives a start 3 steps into the region.
        const long long start = regionStart + static_cast<long long>(i + 1 - std::min(i + 1, per)) * step;
        // Skips windows that are not yet full or would run past the end, as a short last step can
        // cause. The strict comparison keeps the earliest of equally loud windows.
        if (i + 1 >= per && start + second <= end && energy > bestEnergy) {
            bestEnergy = energy;
            best = start;
        }
    }
    return best;
}

double bandSummationDb(double phaseRad) {
    const double c = std::fabs(std::cos(phaseRad / 2.0));
    // The limit keeps log10 away from zero: exact opposition gives -120 dB instead of minus
    // infinity. A phase of 2π/3 gives a factor of 0.5, about -6 dB.
    return 20.0 * std::log10(std::max(c, 1e-6));
}

// Expects nodes in ascending order of position. The first node reaches back to regionStart and the
// last one on to regionEnd.
std::vector<std::pair<long long, long long>> bypassedStretches(const std::vector<vt::DelayPoint>& curve,
                                                               long long regionStart, long long regionEnd) {
    std::vector<std::pair<long long, long long>> out;
    for (std::size_t i = 0; i < curve.size(); ++i) {
        if (!curve[i].bypassed) continue;
        const long long a = i == 0 ? regionStart : (curve[i - 1].pos + curve[i].pos) / 2;
        const long long b = i + 1 == curve.size() ? regionEnd : (curve[i].pos + curve[i + 1].pos) / 2;
        // Neighbours compute their shared border from the same two positions, so equality is
        // exact. Nodes at 0, 100, 200 and 300 with the middle two bypassed give [50, 150) and
        // [150, 250), joined to [50, 250).
        if (!out.empty() && out.back().second == a) out.back().second = b;
        else out.emplace_back(a, b);
    }
    return out;
}

bool reportSvg(const vt::AudioSet& set, const vt::AnalysisResult& result, std::string& svg, std::string& error) {
    const auto visual = vt::makeVisual(set, result, false);
    const bool dynamic = result.options.processMode == vt::ProcessMode::Dynamic;
    // Two rows of waveforms, the curve in dynamic mode, the bands, and 40 for the status lines:
    // 640 pixels per target in dynamic mode and 480 otherwise.
    const double perTarget = 2 * (kWaveHeight + kGap) + (dynamic ? kCurveHeight + kGap : 0) + kBandsHeight + kGap + 40;
    // Room for at least one target is kept, so that the notice for an empty list has a place.
    const double height =
        kHeaderHeight + kMargin + perTarget * static_cast<double>(std::max<std::size_t>(visual->targets.size(), 1));

    svg.clear();
    cairo_surface_t* surface = cairo_svg_surface_create_for_stream(appendTo, &svg, kWidth, height);
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);

    const double rate = std::max(result.sampleRate, 1.0);
    text(cr, kMargin, 30, "Veltrane Align 对齐报告", 20, kInk, true);
    std::string sub = "参考轨 " + result.options.referenceId + " · " + format("%.0f Hz", result.sampleRate) +
                      " · 区域 " + seconds(result.regionStart / rate) + " 至 " + seconds(result.regionEnd / rate) +
                      " · " + (dynamic ? "动态" : "静态");
    if (!result.error.empty()) sub += " · " + result.error;
    text(cr, kMargin, 52, sub, 12, kFaint);
    setColour(cr, kReferenceColour);
    text(cr, kWidth - 260, 30, "■ 参考轨", 12, kReferenceColour);
    text(cr, kWidth - 170, 30, "■ 目标轨", 12, kTargetColour);

    // Three margins come off the width: left, right and the one between the columns. The whole
    // region gets 62 percent of the rest, the zoomed second what remains.
    const double colW = (kWidth - 3 * kMargin) * 0.62;
    const double zoomW = kWidth - 3 * kMargin - colW;
    double y = kHeaderHeight + kMargin;
    const double first = static_cast<double>(result.regionStart), end = static_cast<double>(result.regionEnd);
    // The second is chosen on the reference and used for each target, so the zoomed panels of all
    // targets show the same moment.
    const long long zoom = loudestSecond(visual->reference.samples, rate, result.regionStart, result.regionEnd);
    // A region shorter than a second ends the zoom early.
    const double zoomEnd = std::min(end, static_cast<double>(zoom) + rate);
    for (const auto& target : visual->targets) {
        // May be null when the result lacks this target. The title then says so and the curve and
        // band panels are left out, though y still moves past the band space.
        const vt::TrackResult* track = result.find(target.trackId);
        text(cr, kMargin, y, track ? statusLine(*track, rate) : "目标轨 " + target.trackId + "：没有分析结果", 14, kInk,
             true);
        if (track && !track->warnings.empty())
            text(cr, kMargin, y + 18, "警告：" + track->warnings.front(), 11, kFaint);
        std::string sums = "叠加损失 对齐前 " + decibels(target.sumBefore.meanDb);
        if (target.applied) sums += " → 对齐后 " + decibels(target.sumAfter.meanDb);
        else sums += "（未应用对齐）";
        text(cr, kWidth - kMargin - 300, y, sums, 12, kInk);
        y += 40;
        // An empty region has no waveform to query; the rows are skipped and y stays, leaving
        // blank space at the foot of the page.
        if (first < end) {
            const std::string zoomTitle = "最响的一秒 " + seconds(zoom / rate);
            wavePanel(cr, visual->reference, target.raw, first, end, kMargin, y, colW, "整段 · 对齐前");
            wavePanel(cr, visual->reference, target.raw, double(zoom), zoomEnd, 2 * kMargin + colW, y, zoomW,
                      zoomTitle + " · 对齐前");
            y += kWaveHeight + kGap;
            wavePanel(cr, visual->reference, target.aligned, first, end, kMargin, y, colW, "整段 · 对齐后");
            wavePanel(cr, visual->reference, target.aligned, double(zoom), zoomEnd, 2 * kMargin + colW, y, zoomW,
                      zoomTitle + " · 对齐后");
            y += kWaveHeight + kGap;
        }
        if (dynamic && track) {
            curvePanel(cr, *track, result, kMargin, y, kWidth - 2 * kMargin);
            y += kCurveHeight + kGap;
        }
        if (track) bandsPanel(cr, *track, kMargin, y, kWidth - 2 * kMargin);
        y += kBandsHeight + kGap;
    }
    if (visual->targets.empty()) text(cr, kMargin, y, "没有可显示的目标轨", 14);

    // Once in an error state cairo ignores every later call, so a drawing that failed
    // part-way would look like a short but valid picture.
    cairo_status_t status = cairo_status(cr);
    cairo_destroy(cr);
    // Finishing flushes the rest of the SVG into `svg` and can itself fail, for which reason the
    // surface status is checked afterwards. An earlier error of the context takes precedence.
    cairo_surface_finish(surface);
    if (status == CAIRO_STATUS_SUCCESS) status = cairo_surface_status(surface);
    cairo_surface_destroy(surface);
    if (status == CAIRO_STATUS_SUCCESS) return true;
    error = std::string("无法绘制报告（cairo：") + cairo_status_to_string(status) + "）";
    svg.clear();
    return false;
}

void releaseReportResources() {
    // cairo goes first because its cached fonts hold fontconfig objects, which must be released
    // before FcFini shuts the library down.
    cairo_debug_reset_static_data();
    FcFini();
}

bool writeReport(const vt::AudioSet& set, const vt::AnalysisResult& result, const std::string& path,
                 std::string& error) {
    std::string svg;
    // The picture is built wholly in memory, so a failed drawing leaves whatever was at `path`
    // untouched.
    if (!reportSvg(set, result, svg, error)) {
        error = path + "：" + error + "，未写入报告";
        return false;
    }
    return writeTextFileAtomically(path, svg, error);
}

}  // namespace vtcli
