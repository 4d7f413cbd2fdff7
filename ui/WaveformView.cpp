/*
 * Draws the reference and one target as peak envelopes: the whole signal in an overview strip, and
 * the visible stretch in the main area under a time ruler. That stretch is viewStart and
 * viewLength, in fractional samples, shared by all drawing and mouse handling. Wheel, pinch, drag
 * and zoomBy change the pair, then call clampView() to bring it back inside the signal and
 * repaint. resized() sets the areas that painting and hit testing use. Each envelope query
 * overwrites the same two scratch vectors, so their contents last only until the next query.
 */
#include "WaveformView.h"

#include <algorithm>
#include <cmath>

#include "EditorTexts.h"
#include "UiLookAndFeel.h"

namespace vtu {
namespace {

// Heights in pixels, granted from the top down by resized(); the main area gets the remainder.
constexpr float kOverviewHeight = 64.0f;
constexpr float kBandGap = 6.0f;
constexpr float kRulerHeight = 18.0f;
// Columns the default view's peak search reduces the whole reference to.
constexpr int kPeakSearchColumns = 2048;

// Ruler steps in seconds; the first that gives ten ticks or fewer is used.
constexpr double kTickSteps[] = {0.0001, 0.0002, 0.0005, 0.001, 0.002, 0.005, 0.01, 0.02, 0.05,
                                 0.1,    0.2,    0.5,    1.0,   2.0,   5.0,   10.0, 30.0, 60.0};
constexpr double kMaxTicks = 10.0;

// For 0.7 s visible, a step of 0.05 would give 14 ticks, so 0.1 with 7 is taken.
double tickStepFor(double visibleSeconds) {
    for (double step : kTickSteps)
        if (visibleSeconds / step <= kMaxTicks) return step;
    // Beyond ten minutes: whole minutes in a 1-2.5-5 progression keep the count small.
    double step = 60.0;
    const double growth[] = {2.0, 2.5, 2.0};
    // Steps run 60, 120, 300, 600 and on: 1500 s gives 25 ticks, then 12.5, then 5, so the step is
    // 300. The finite test ends the loop if the visible time is infinite.
    for (int i = 0; visibleSeconds / step > kMaxTicks && std::isfinite(step); ++i) step *= growth[i % 3];
    return step;
}

// Enough decimals to tell neighbouring ticks apart: a step of 0.005 needs three, 0.0002 four.
int tickDecimals(double step) {
    if (step >= 1.0) return 0;
    if (step >= 0.1) return 1;
    if (step >= 0.01) return 2;
    if (step >= 0.001) return 3;
    return 4;
}

// The length after the wheel or a pinch asked for `wanted`, before the clamping rule.
double boundedZoomLength(double wanted, double length) {
    // Written as a negation so that NaN also ends at the minimum.
    if (!(wanted >= WaveformView::kMinViewSamples)) return WaveformView::kMinViewSamples;
    return std::min(wanted, length);
}

}  // namespace

// Holds because paint() starts by filling the whole component; the parent then need not draw
// beneath.
WaveformView::WaveformView() { setOpaque(true); }

void WaveformView::setVisual(std::shared_ptr<const vt::OfflineVisual> next) {
    // Compared before the old visual is replaced. A new result of the same length keeps the user's
    // zoom and position; another length starts from the default view.
    const bool keepView = visual != nullptr && next != nullptr && visual->length == next->length;
    visual = std::move(next);
    if (!keepView) setDefaultView();
    clampView();
    repaint();
}

void WaveformView::setDefaultView() {
    if (visual == nullptr || visual->length <= 0) {
        viewStart = 0.0;
        viewLength = 1.0;
        return;
    }
    const double length = static_cast<double>(visual->length);
    visual->reference.query(0.0, length, kPeakSearchColumns, queryMins, queryMaxs);
    int peakColumn = 0;
    // Below any magnitude, so a silent reference still picks column 0. The strict comparison keeps
    // the first of equal peaks.
    float peak = -1.0f;
    for (int i = 0; i < kPeakSearchColumns; ++i) {
        const float a =
            std::max(std::abs(queryMins[static_cast<size_t>(i)]), std::abs(queryMaxs[static_cast<size_t>(i)]));
        if (a > peak) {
            peak = a;
            peakColumn = i;
        }
    }
    viewLength = std::min(kDefaultViewSeconds * visual->sampleRate, length);
    // Centres the view on the middle of the loudest column: with 204800 samples a column spans
    // 100, so column 1000 centres on sample 100050. The start may be negative near the beginning;
    // setVisual() clamps it afterwards.
    viewStart = (peakColumn + 0.5) * length / kPeakSearchColumns - viewLength / 2.0;
}

std::int64_t WaveformView::clampView() {
    if (visual == nullptr) return 0;
    const std::int64_t length = visual->length;
    if (length <= 0) return length;
    const double l = static_cast<double>(length);
    // The length is settled first because the largest start depends on it. With 100000 samples and
    // an allowed length of 40000, a start of 70000 becomes 60000. The negated comparison also
    // turns a NaN length into the minimum.
    viewLength = !(viewLength >= kMinViewSamples) ? kMinViewSamples : std::min(viewLength, l);
    const double maxStart = std::max(0.0, l - viewLength);
    // std::clamp would let NaN through, hence the finite test.
    viewStart = std::isfinite(viewStart) ? std::clamp(viewStart, 0.0, maxStart) : 0.0;
    return length;
}

const vt::TargetVisual* WaveformView::currentTarget() const {
    if (visual == nullptr || visual->targets.empty()) return nullptr;
    const int last = static_cast<int>(visual->targets.size()) - 1;
    // The index is limited on reading, not in setTarget(), so one beyond the last target shows the
    // last and takes effect again if a later visual has enough targets.
    return &visual->targets[static_cast<size_t>(std::clamp(target, 0, last))];
}

const vt::PeakPyramid* WaveformView::targetPyramid() const {
    const auto* t = currentTarget();
    if (t == nullptr) return nullptr;
    return showAligned ? &t->aligned : &t->raw;
}

void WaveformView::setTarget(int index) {
    target = std::max(0, index);
    repaint();
}

void WaveformView::setShowAligned(bool aligned) {
    showAligned = aligned;
    repaint();
}

void WaveformView::zoomToFit() {
    // An empty signal leaves viewLength at 0 here, which drawRuler() tests for before dividing by
    // it.
    if (visual == nullptr) return;
    viewStart = 0.0;
    viewLength = static_cast<double>(visual->length);
    repaint();
}

void WaveformView::zoomBy(double factor) {
    if (visual == nullptr || !std::isfinite(factor) || factor <= 0.0) return;
    const double newLength = viewLength * factor;
    // Keeps the middle of the view in place: start 1000, length 400 and factor 0.5 give start 1100
    // and length 200, both centred on 1200.
    viewStart = viewStart + viewLength / 2.0 - newLength / 2.0;
    viewLength = newLength;
    clampView();
    repaint();
}

// A height of 200 splits into overview 64, gap 6, ruler 18 and main 112. When height runs short
// the main area vanishes first, then the ruler, the gap and at last part of the overview; none
// turns negative.
void WaveformView::resized() {
    const auto b = getLocalBounds().toFloat();
    overviewArea = b.withHeight(std::min(b.getHeight(), kOverviewHeight));
    const float gap = std::min(b.getHeight() - overviewArea.getHeight(), kBandGap);
    const float rest = b.getHeight() - overviewArea.getHeight() - gap;
    rulerArea = {b.getX(), overviewArea.getBottom() + gap, b.getWidth(), std::min(rest, kRulerHeight)};
    mainArea = {b.getX(), rulerArea.getBottom(), b.getWidth(), rest - rulerArea.getHeight()};
}

void WaveformView::drawEnvelope(juce::Graphics& g, const vt::PeakPyramid& pyramid, double start, double end,
                                juce::Rectangle<float> area, juce::Colour colour, float scale) {
    // One column per whole pixel and at least one, so the reads of element 0 below are valid even
    // in an area without width.
    int columns = static_cast<int>(area.getWidth());
    if (columns < 2) columns = 1;
    pyramid.query(start, end, columns, queryMins, queryMaxs);

    const float half = area.getHeight() / 2.0f;
    const float y0 = area.getY() + half;
    const float a = half * scale;
    // Positive samples go up. In an area 100 high at y = 8 with scale 0.9, the value 1 lands at 58
    // - 45 = 13; larger values are held there.
    const auto y = [&](float v) { return y0 - std::clamp(v, -1.0f, 1.0f) * a; };

    juce::Path path;
    // A path stores three floats per line vertex, a marker and two coordinates, and there are two
    // vertices per column.
    path.preallocateSpace(3 * 2 * columns + 4);
    path.startNewSubPath(area.getX(), y(queryMaxs[0]));
    for (int i = 1; i < columns; ++i)
        path.lineTo(area.getX() + static_cast<float>(i), y(queryMaxs[static_cast<size_t>(i)]));
    // Returns from right to left along the minima, so that closing the path encloses the band
    // between the extremes.
    for (int i = columns; i >= 1; --i)
        path.lineTo(area.getX() + static_cast<float>(i - 1), y(queryMins[static_cast<size_t>(i - 1)]));
    path.closeSubPath();
    g.setColour(colour.withAlpha(0.55f));
    g.fillPath(path);

    // The path's 1-pixel outline. Its vertices are one pixel apart, so each edge between
    // neighbouring columns covers one pixel column from one extreme to the next: drawn as
    // those runs it looks the same as stroking the path and costs a fraction (stroking a
    // jagged envelope builds thousands of joints per frame).
    outlineRuns.clear();
    // Two runs for each pair of neighbouring columns and one for each end make 2 × columns, within
    // this reserve.
    outlineRuns.ensureStorageAllocated(2 * columns + 2);
    // Whole pixels: no edge blending, so the runs fill as plain spans.
    const auto run = [this](float x, float ya, float yb) {
        const int top = static_cast<int>(std::floor(std::min(ya, yb)));
        const int bottom = static_cast<int>(std::ceil(std::max(ya, yb)));
        // At least one pixel high: a flat edge on a whole pixel would otherwise have no height and
        // the line would break in silent stretches.
        outlineRuns.addWithoutMerging({static_cast<int>(std::floor(x)), top, 1, std::max(1, bottom - top)});
    };
    const float first = area.getX(), last = area.getX() + static_cast<float>(columns - 1);
    // The closed path's left side, from maximum to minimum; the last run below is its right side.
    run(first, y(queryMaxs[0]), y(queryMins[0]));
    for (int i = 0; i + 1 < columns; ++i) {
        const auto k = static_cast<size_t>(i);
        const float x = area.getX() + static_cast<float>(i) + 0.5f;
        run(x, y(queryMaxs[k]), y(queryMaxs[k + 1]));
        run(x, y(queryMins[k]), y(queryMins[k + 1]));
    }
    run(last, y(queryMaxs[static_cast<size_t>(columns - 1)]), y(queryMins[static_cast<size_t>(columns - 1)]));
    g.setColour(colour.withAlpha(0.95f));
    g.fillRectList(outlineRuns);
}

void WaveformView::paint(juce::Graphics& g) {
    g.fillAll(palette::background);
    drawOverview(g, overviewArea);
    g.setColour(palette::fill);
    g.fillRect(mainArea);
    // Drawn after the main area's fill, which would cover its grid lines, and before drawMain(),
    // so the waveforms lie on top of them.
    drawRuler(g, rulerArea);
    drawMain(g, mainArea);
}

void WaveformView::drawOverview(juce::Graphics& g, juce::Rectangle<float> area) {
    g.setColour(palette::fill);
    g.fillRoundedRectangle(area, 4.0f);
    if (visual == nullptr) return;

    const double length = static_cast<double>(std::max<std::int64_t>(visual->length, 0));
    // Three pixels are kept free above and below: a strip of 64 leaves 58, which makes two lanes
    // of 29 at offsets 3 and 32.
    const float u = std::max(0.0f, area.getHeight() - 6.0f);
    const juce::Rectangle<float> refArea{area.getX() + 2.0f, area.getY() + 3.0f, std::max(0.0f, area.getWidth() - 4.0f),
                                         u / 2.0f};
    const auto tgtArea = refArea.withY(area.getY() + 3.0f + u / 2.0f).withHeight(u - u / 2.0f);
    drawEnvelope(g, visual->reference, 0.0, length, refArea, palette::reference, 0.9f);
    if (const auto* pyramid = targetPyramid()) drawEnvelope(g, *pyramid, 0.0, length, tgtArea, palette::accent, 0.9f);

    // Everything below divides by the length.
    if (length <= 0.0) return;
    const auto& tracks = visual->result.tracks;
    if (!tracks.empty()) {
        const int last = static_cast<int>(tracks.size()) - 1;
        // Only where the alignment visibly changes: a steady delay cut into many nearly
        // equal segments would otherwise draw a grid.
        const auto boundaries =
            vt::visibleBoundaries(tracks[static_cast<size_t>(std::clamp(target, 0, last))].segments);
        g.setColour(palette::text.withAlpha(0.18f));
        for (const long long start : boundaries) {
            const float x =
                std::floor(area.getX() + static_cast<float>(static_cast<double>(start) / length) * area.getWidth());
            g.drawVerticalLine(static_cast<int>(x), area.getY(), area.getBottom());
        }
    }

    const float boxX = area.getX() + static_cast<float>(viewStart / length) * area.getWidth();
    // At least three pixels wide, so a deep zoom still shows: a thousandth of the signal on an
    // 800-pixel strip would be 0.8.
    const float boxW = std::max(3.0f, static_cast<float>(viewLength / length) * area.getWidth());
    const juce::Rectangle<float> box{boxX, area.getY(), boxW, area.getHeight()};
    g.setColour(juce::Colours::white.withAlpha(0.08f));
    g.fillRect(box);
    g.setColour(juce::Colours::white.withAlpha(0.7f));
    g.drawRect(box, 1.2f);
}

void WaveformView::drawRuler(juce::Graphics& g, juce::Rectangle<float> area) {
    if (visual == nullptr || !(visual->sampleRate > 0.0) || !(viewLength > 0.0)) return;
    const double rate = visual->sampleRate;
    const double step = tickStepFor(viewLength / rate);
    const int decimals = tickDecimals(step);
    g.setFont(uiFont(12.5f, false));

    const double last = (viewStart + viewLength) / rate;
    // Counts whole steps and multiplies, so rounding errors don't add up along the ruler. A view
    // from 0.37 s with a step of 0.1 starts at k = 4, that is 0.4 s.
    for (double k = std::ceil((viewStart / rate) / step);; k += 1.0) {
        const double t = k * step;
        if (!(t <= last)) break;
        const float x = area.getX() + static_cast<float>((t * rate - viewStart) / viewLength) * area.getWidth();
        g.setColour(palette::outline);
        g.drawLine(x, area.getY() + 10.0f, x, area.getBottom());
        // The same tick carried through the main area as a grid line.
        g.drawLine(x, mainArea.getY(), x, mainArea.getBottom());
        g.setColour(palette::mutedText);
        g.drawText(fixedNumber(t, decimals) + "s", juce::Rectangle<float>(x + 3.0f, area.getY(), 70.0f, 12.0f),
                   juce::Justification::centredLeft, true);
    }
}

void WaveformView::drawMain(juce::Graphics& g, juce::Rectangle<float> area) {
    if (visual == nullptr) {
        g.setFont(uiFont(17.0f, false));
        g.setColour(palette::mutedText);
        g.drawText(juce::String::fromUTF8("尚无分析结果"), area, juce::Justification::centred, true);
        return;
    }
    g.setColour(palette::outline);
    g.drawLine(area.getX(), area.getCentreY(), area.getRight(), area.getCentreY());

    const juce::Rectangle<float> env{area.getX(), area.getY() + 8.0f, area.getWidth(),
                                     std::max(0.0f, area.getHeight() - 16.0f)};
    const double end = viewStart + viewLength;
    drawEnvelope(g, visual->reference, viewStart, end, env, palette::reference, 0.95f);
    if (const auto* pyramid = targetPyramid()) drawEnvelope(g, *pyramid, viewStart, end, env, palette::accent, 0.95f);

    auto legend =
        juce::Rectangle<float>(area.getX() + 8.0f, area.getY() + 2.0f, std::max(0.0f, area.getWidth() - 16.0f),
                               std::max(0.0f, std::min(area.getHeight(), 20.0f) - 4.0f));
    g.setFont(uiFont(14.0f, true));
    g.setColour(palette::reference);
    // Cuts its slice off the legend, so the target's label starts where this one ends; the minimum
    // keeps both inside a narrow view.
    g.drawText(juce::String::fromUTF8("● 参考"), legend.removeFromLeft(std::min(legend.getWidth(), 70.0f)),
               juce::Justification::centredLeft, true);
    g.setColour(palette::accent);
    g.drawText(juce::String::fromUTF8(showAligned ? "● 目标（对齐后）" : "● 目标（原始）"),
               legend.removeFromLeft(std::min(legend.getWidth(), 140.0f)), juce::Justification::centredLeft, true);
}

// The visual must not be null; both callers test it. On a strip 800 wide, 200 pixels in with 80000
// samples and a view of 8000 gives a start of 16000.
void WaveformView::centreOverviewOn(float mouseX) {
    if (overviewArea.getWidth() <= 0.0f) return;
    const double length = static_cast<double>(visual->length);
    viewStart = ((mouseX - overviewArea.getX()) / overviewArea.getWidth()) * length - viewLength / 2.0;
    clampView();
    repaint();
}

void WaveformView::mouseDown(const juce::MouseEvent& e) {
    if (visual == nullptr) return;
    const auto p = e.position;
    if (overviewArea.contains(p)) {
        dragMode = Drag::Overview;
        centreOverviewOn(p.x);
    } else if (mainArea.contains(p) || rulerArea.contains(p)) {
        dragMode = Drag::Pan;
        dragStartX = p.x;
        dragStartViewStart = viewStart;
    }
}

void WaveformView::mouseDrag(const juce::MouseEvent& e) {
    if (visual == nullptr) return;
    if (dragMode == Drag::Pan && mainArea.getWidth() > 0.0f) {
        // Measured from where the drag began, not from the last event, so clamping at an edge
        // loses nothing and the signal meets the pointer again on the way back. 100 pixels to the
        // right in an area 800 wide lowers the start by an eighth of the view.
        viewStart = dragStartViewStart - ((e.position.x - dragStartX) / mainArea.getWidth()) * viewLength;
        clampView();
        repaint();
    } else if (dragMode == Drag::Overview) {
        centreOverviewOn(e.position.x);
    }
}

void WaveformView::mouseUp(const juce::MouseEvent&) { dragMode = Drag::None; }

void WaveformView::mouseDoubleClick(const juce::MouseEvent&) { zoomToFit(); }

// Keeps the sample under the pointer in place: start 1000, length 400 and a pointer a quarter
// across fix sample 1100, so a new length of 200 starts at 1050. The old length must not be zero,
// and the caller clamps and repaints.
void WaveformView::zoomAbout(float mouseX, double newLength) {
    const double fraction =
        mainArea.getWidth() > 0.0f ? std::clamp((mouseX - mainArea.getX()) / mainArea.getWidth(), 0.0f, 1.0f) : 0.5;
    const double oldStart = viewStart;
    const double oldLength = viewLength;
    const double s = fraction * oldLength + oldStart;
    viewStart = s - ((s - oldStart) / oldLength) * newLength;
    viewLength = newLength;
}

void WaveformView::mouseWheelMove(const juce::MouseEvent& e, const juce::MouseWheelDetails& wheel) {
    // An empty signal has nothing to zoom into or pan across.
    if (visual == nullptr || visual->length <= 0) return;
    const double length = static_cast<double>(visual->length);
    // The stronger axis decides: sideways pans by a share of the view, otherwise the length is
    // scaled, with deltaY 0.5 halving it. The length is bounded before zoomAbout(), so at the
    // shortest view further zooming in doesn't shift the signal.
    if (std::abs(wheel.deltaX) > std::abs(wheel.deltaY)) viewStart -= wheel.deltaX * viewLength;
    else zoomAbout(e.position.x, boundedZoomLength(viewLength * std::pow(2.0, -2.0 * wheel.deltaY), length));
    clampView();
    repaint();
}

void WaveformView::mouseMagnify(const juce::MouseEvent& e, float scaleFactor) {
    // The negated test turns away NaN as well as zero and negative factors, before the division.
    if (visual == nullptr || visual->length <= 0 || !(scaleFactor > 0.0f)) return;
    // Spreading the fingers to a factor of 2 halves the visible length.
    zoomAbout(e.position.x, boundedZoomLength(viewLength / scaleFactor, static_cast<double>(visual->length)));
    clampView();
    repaint();
}

}  // namespace vtu
