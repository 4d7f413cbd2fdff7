// The waveform view: envelopes drawn in the columns where the visual has signal, the
// default view, zoom and pan by wheel, drag, pinch and double-click within the signal,
// and bad visuals drawn without fault.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include "WaveformView.h"
#include "ui_fixtures.h"

namespace {

using namespace vt::uitest;

// With 48000 samples fitted, one column stands for 60 samples; after a zoom by 0.1 it stands for
// 6. The gesture coordinates below are chosen as fractions of this width, x = 200 being a quarter
// across, so changing it shifts the expected ranges.
constexpr int kWidth = 800, kHeight = 300;

// googletest builds a new fixture object for each test, so zoom and target do not leak between
// tests. Within one test, show() replaces the visual in the same view, and the zoom may carry over
// from the visual before.
struct ViewFixture : ::testing::Test {
    vtu::WaveformView view;
    void SetUp() override { view.setBounds(0, 0, kWidth, kHeight); }
    void show(const VisualSetup& setup) { view.setVisual(makeTestVisual(setup)); }
};

// For each column of `area` in `image`: does it hold a pixel of the class away from the
// centre line at `centreY` (the envelope of silence is the centre line itself)?
template <typename Pred>
std::vector<bool> columnsWith(const juce::Image& image, juce::Rectangle<float> area, float centreY, Pred is) {
    // Index 0 is the left edge of `area`, not of the image, so spans can be given as fractions of
    // the area.
    std::vector<bool> out(static_cast<size_t>(area.getWidth()), false);
    const int centre = static_cast<int>(centreY);
    // The first and last rows are skipped, and so are the nine rows around the centre: with
    // centreY = 150 the rows 146 to 154 do not count. An envelope must therefore reach at least 5
    // pixels from the centre to register.
    for (int x = 0; x < static_cast<int>(out.size()); ++x)
        for (int y = static_cast<int>(area.getY()) + 1; y < static_cast<int>(area.getBottom()) - 1; ++y)
            if (std::abs(y - centre) > 4 && is(image.getPixelAt(static_cast<int>(area.getX()) + x, y)))
                out[static_cast<size_t>(x)] = true;
    return out;
}

// The main band below its legend row.
juce::Rectangle<float> envelopeArea(const vtu::WaveformView& v) {
    return v.getMainArea().withTrimmedTop(20.0f).withTrimmedBottom(8.0f);
}

// Columns inside `span` (a fraction of the view) are lit, columns outside it by more than
// `margin` pixels are not.
void expectLitExactly(const std::vector<bool>& lit, Span span, const char* what, int margin = 2) {
    // The margin leaves the edge columns unjudged, where rounding may go either way. With 800
    // columns, a span of {0.25, 0.5} and margin 2, columns 202 to 397 must be lit and those below
    // 198 or from 402 on must be dark.
    const int n = static_cast<int>(lit.size());
    const int first = static_cast<int>(span.first * n), end = static_cast<int>(span.second * n);
    // Wrong columns are counted first, so a shifted envelope gives one failure with its size
    // instead of one per column.
    int wrongInside = 0, wrongOutside = 0;
    for (int x = 0; x < n; ++x) {
        const bool inside = x >= first + margin && x < end - margin;
        const bool outside = x < first - margin || x >= end + margin;
        if (inside && !lit[static_cast<size_t>(x)]) ++wrongInside;
        if (outside && lit[static_cast<size_t>(x)]) ++wrongOutside;
    }
    EXPECT_EQ(wrongInside, 0) << what << ": unlit columns where the signal is";
    EXPECT_EQ(wrongOutside, 0) << what << ": lit columns where the signal is silent";
}

TEST_F(ViewFixture, EnvelopesFillTheColumnsWhereTheSignalIsAndOnlyThose) {
    // The expected spans further down are those of a default VisualSetup, so changing its defaults
    // changes this test. The fit that follows is needed because a new visual opens zoomed in, and
    // a fraction of the view equals a fraction of the signal only when everything is shown.
    show({});
    view.zoomToFit();
    auto image = snapshot(view);
    writeSnapshot(image, "waveform_view_fit");
    const auto main = envelopeArea(view);
    // Taken from the untrimmed band: envelopeArea cuts 20 pixels above but 8 below, so its own
    // centre lies 6 pixels lower than the line the envelopes are drawn around.
    const float centre = view.getMainArea().getCentreY();
    // The target (after alignment) is drawn over the reference; the two do not overlap here.
    expectLitExactly(columnsWith(image, main, centre, isReferenceColour), {0.25, 0.5}, "reference");
    expectLitExactly(columnsWith(image, main, centre, isTargetColour), {0.6, 0.8}, "aligned target");

    // The visual stays the same; switching to the raw position alone must move the target from
    // 0.6–0.8 back to 0.1–0.2.
    view.setShowAligned(false);
    image = snapshot(view);
    expectLitExactly(columnsWith(image, main, centre, isTargetColour), {0.1, 0.2}, "raw target");

    // The overview always shows the whole length.
    view.zoomBy(0.01);
    image = snapshot(view);
    // The reference occupies the upper half of the overview. Two pixels are cut from each side, so
    // the fractions refer to a slightly narrower strip, and the check below allows a margin of 4
    // instead of 2.
    const auto overviewRef = view.getOverviewArea().withHeight(view.getOverviewArea().getHeight() / 2).reduced(2, 0);
    expectLitExactly(columnsWith(image, overviewRef.withTrimmedTop(3), 3.0f + 29.0f / 2.0f, isReferenceColour),
                     {0.25, 0.5}, "overview reference", 4);
}

TEST_F(ViewFixture, ZoomedInViewDrawsTheVisibleRangeOnly) {
    VisualSetup setup;
    // In a view of [0.49, 0.53) the burst begins at (0.50 - 0.49) / 0.04 = 0.25 and ends at (0.51
    // - 0.49) / 0.04 = 0.5.
    setup.reference = {{0.5, 0.51}};
    setup.targets = {};
    show(setup);
    // Show samples [0.49, 0.53) of the length: the burst fills the columns from 1/4 to 1/2.
    const double length = static_cast<double>(setup.length);
    view.zoomToFit();
    view.zoomBy(0.04);
    // Zooming by 0.04 about the middle leaves 1920 samples from 23040, while the wanted start is
    // 23520. The drag therefore goes 480 / 1920 of the width to the left, from x = 400 to x = 200:
    // moving the picture left shows later samples.
    const double start = 0.49 * length;
    view.mouseDown(mouseAt(view, {400.0f, view.getMainArea().getCentreY()}));
    view.mouseDrag(
        mouseAt(view, {400.0f + static_cast<float>((view.getViewStart() - start) / view.getViewLength()) * kWidth,
                       view.getMainArea().getCentreY()}));
    // Stops here if the pan missed, since the column check would then compare against the wrong
    // range. One sample of slack covers the mouse position being a float.
    ASSERT_NEAR(view.getViewStart(), start, 1.0);
    const auto image = snapshot(view);
    writeSnapshot(image, "waveform_view_zoomed");
    expectLitExactly(columnsWith(image, envelopeArea(view), view.getMainArea().getCentreY(), isReferenceColour),
                     {0.25, 0.5}, "reference");
}

TEST_F(ViewFixture, NewVisualOpensFortyMillisecondsAroundTheLoudestReferencePeak) {
    VisualSetup setup;
    // Ten seconds at 48 kHz, so the 1920-sample default view is a small part of the signal and has
    // to be placed on the burst near sample 336000.
    setup.length = 480000;
    setup.reference = {{0.7, 0.701}};
    show(setup);
    EXPECT_DOUBLE_EQ(view.getViewLength(), 0.04 * 48000.0);
    const double centre = view.getViewStart() + view.getViewLength() / 2;
    // The tolerance is about 234 samples, roughly an eighth of the 1920 visible, so the peak must
    // land close to the middle.
    EXPECT_NEAR(centre, 0.7 * 480000, 480000.0 / 2048);

    // The same length keeps the user's zoom; another length opens the default again.
    view.zoomBy(4.0);
    const double kept = view.getViewLength();
    // The id changes while the length does not, so keeping the 7680 visible samples shows that the
    // length decides whether the zoom survives.
    setup.id = 2;
    show(setup);
    EXPECT_DOUBLE_EQ(view.getViewLength(), kept);
    setup.length = 240000;
    setup.id = 3;
    show(setup);
    EXPECT_DOUBLE_EQ(view.getViewLength(), 0.04 * 48000.0);

    // A silent reference centres on the first column.
    setup.reference = {};
    setup.id = 4;
    // Another new length, so that the default view is worked out again instead of the old range
    // being kept. Centring 1920 samples on the first column would begin before sample 0, hence the
    // exact 0 after clamping.
    setup.length = 960000;
    show(setup);
    EXPECT_DOUBLE_EQ(view.getViewStart(), 0.0);
}

// Gestures: each row starts from 4800 samples at 20000 (of 48000) and checks the range.
struct GestureCase {
    // Also becomes the suffix of the generated test name, so it must be unique and made of letters
    // and digits.
    const char* name;
    std::function<void(vtu::WaveformView&)> act;
    double start, length;  // expected afterwards; negative start: not checked
};

// ViewFixture already derives from ::testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in a second Test base.
class Gestures : public ViewFixture, public ::testing::WithParamInterface<GestureCase> {};

TEST_P(Gestures, ChangeTheVisibleRangeAndStayWithinTheSignal) {
    show({});
    view.zoomToFit();
    view.zoomBy(0.1);  // 4800 samples about the centre: [21600, 26400)
    const double startBefore = view.getViewStart();
    // Each expected start in the table is worked out from 21600, so a different starting range
    // ends the test before the gesture runs.
    ASSERT_DOUBLE_EQ(startBefore, 21600.0);
    GetParam().act(view);
    if (GetParam().start >= 0) {
        EXPECT_NEAR(view.getViewStart(), GetParam().start, 1e-6);
    }
    EXPECT_NEAR(view.getViewLength(), GetParam().length, 1e-6);
    // These bounds also apply to rows whose start is not checked.
    EXPECT_GE(view.getViewStart(), 0.0);
    EXPECT_LE(view.getViewStart() + view.getViewLength(), 48000.0 + 1e-9);
}

juce::MouseWheelDetails wheel(float dx, float dy) {
    // The braces zero the remaining fields, so the reversed, smooth and inertial flags are false
    // instead of indeterminate.
    juce::MouseWheelDetails w{};
    w.deltaX = dx;
    w.deltaY = dy;
    return w;
}

const float kMainY = 150.0f;  // inside the main band

INSTANTIATE_TEST_SUITE_P(
    WaveformView, Gestures,
    ::testing::Values(GestureCase{"WheelUpZoomsInAboutThePointer",
                                  [](auto& v) {
                                      v.mouseWheelMove(mouseAt(v, {200.0f, kMainY}), wheel(0, 0.5f));
                                  },
                                  // the sample under x = 200 (a quarter across) stays there
                                  21600.0 + 1200.0 - 0.25 * 2400.0, 2400.0},
                      GestureCase{"WheelDownZoomsOutAboutThePointer",
                                  [](auto& v) {
                                      // A wheel step of -0.5 doubles the range, the reverse of
                                      // +0.5 halving it. Sample 24000 lies under the middle of the
                                      // view and stays there, so the start becomes 19200.
                                      v.mouseWheelMove(mouseAt(v, {400.0f, kMainY}), wheel(0, -0.5f));
                                  },
                                  24000.0 - 4800.0, 9600.0},
                      GestureCase{"HorizontalScrollPans",
                                  [](auto& v) {
                                      // The larger horizontal delta wins: a quarter of the view is
                                      // 1200 samples, and the vertical 0.1 must not zoom, so the
                                      // length stays 4800.
                                      v.mouseWheelMove(mouseAt(v, {400.0f, kMainY}), wheel(-0.25f, 0.1f));
                                  },
                                  21600.0 + 1200.0, 4800.0},
                      GestureCase{"PanStopsAtTheEnd",
                                  [](auto& v) {
                                      // Fifty view widths would run far past the end; the start
                                      // stops at 48000 - 4800, keeping the range full length.
                                      v.mouseWheelMove(mouseAt(v, {400.0f, kMainY}), wheel(-50.0f, 0));
                                  },
                                  43200.0, 4800.0},
                      GestureCase{"DragFollowsTheMouse",
                                  [](auto& v) {
                                      v.mouseDown(mouseAt(v, {400.0f, kMainY}));
                                      v.mouseDrag(mouseAt(v, {600.0f, kMainY}));  // a quarter of the width to the right
                                  },
                                  21600.0 - 1200.0, 4800.0},
                      GestureCase{"DragPastTheStartStopsAtZero",
                                  [](auto& v) {
                                      v.mouseDown(mouseAt(v, {100.0f, kMainY}));
                                      // At 6 samples per pixel, 9900 pixels ask for 59400 samples
                                      // backwards from 21600, which clamps to 0 without shortening
                                      // the view.
                                      v.mouseDrag(mouseAt(v, {10000.0f, kMainY}));
                                  },
                                  0.0, 4800.0},
                      GestureCase{"OverviewPressCentresThere",
                                  [](auto& v) {
                                      // In the overview the width maps to the whole signal, 60
                                      // samples per pixel, so x = 200 means sample 12000.
                                      v.mouseDown(mouseAt(v, {200.0f, 30.0f}));
                                  },
                                  12000.0 - 2400.0, 4800.0},
                      GestureCase{"OverviewDragFollows",
                                  [](auto& v) {
                                      v.mouseDown(mouseAt(v, {200.0f, 30.0f}));
                                      // The pointer has left the overview by now, but the press
                                      // decides which area a drag belongs to. The press alone
                                      // moved the start to 9600, so ending at 21600 again proves
                                      // that the drag took effect.
                                      v.mouseDrag(mouseAt(v, {400.0f, 200.0f}));
                                  },
                                  24000.0 - 2400.0, 4800.0},
                      GestureCase{"DoubleClickShowsEverything",
                                  [](auto& v) {
                                      v.mouseDoubleClick(mouseAt(v, {300.0f, kMainY}, 2));
                                  },
                                  0.0, 48000.0},
                      GestureCase{"PinchOutZoomsIn",
                                  [](auto& v) {
                                      // A pinch scale works inversely to a zoomBy factor: 2 halves
                                      // the visible length, where zoomBy(2.0) doubles it.
                                      v.mouseMagnify(mouseAt(v, {400.0f, kMainY}), 2.0f);
                                  },
                                  24000.0 - 1200.0, 2400.0},
                      GestureCase{"PinchOfZeroOrLessChangesNothing",
                                  [](auto& v) {
                                      v.mouseMagnify(mouseAt(v, {400.0f, kMainY}), 0.0f);
                                      v.mouseMagnify(mouseAt(v, {400.0f, kMainY}), -3.0f);
                                  },
                                  21600.0, 4800.0},
                      GestureCase{"ZoomInBeyondASampleStopsAt32",
                                  [](auto& v) {
                                      // Unclamped, this would leave 4800 * 1e-9 samples. The wheel
                                      // and the pinch then push further, so each way of zooming
                                      // has to respect the same floor.
                                      v.zoomBy(1e-9);
                                      v.mouseWheelMove(mouseAt(v, {400.0f, kMainY}), wheel(0, 40.0f));
                                      v.mouseMagnify(mouseAt(v, {400.0f, kMainY}), 1e6f);
                                  },
                                  -1.0, 32.0},
                      GestureCase{"ZoomOutBeyondTheWholeLengthStopsThere",
                                  [](auto& v) {
                                      v.zoomBy(1e12);
                                      v.mouseWheelMove(mouseAt(v, {400.0f, kMainY}), wheel(0, -40.0f));
                                      v.mouseMagnify(mouseAt(v, {400.0f, kMainY}), 1e-6f);
                                  },
                                  0.0, 48000.0},
                      GestureCase{"NonsenseZoomFactorsAreIgnored",
                                  [](auto& v) {
                                      v.zoomBy(0.0);
                                      v.zoomBy(-2.0);
                                      // A NaN let through would spread into the start and length
                                      // and stay there, as later arithmetic cannot remove it.
                                      v.zoomBy(std::nan(""));
                                      v.zoomBy(INFINITY);
                                  },
                                  21600.0, 4800.0},
                      GestureCase{"ButtonsZoomAboutTheCentre", [](auto& v) { v.zoomBy(2.0); }, 24000.0 - 4800.0,
                                  9600.0},
                      GestureCase{"PressOnNothingDoesNothing",
                                  [](auto& v) {
                                      // y = 1000 is below the 300-pixel view, so the press picks
                                      // no area and the drag after it has nothing to move. In the
                                      // main band the same drag would have shifted the start by
                                      // 1800 samples.
                                      v.mouseDown(mouseAt(v, {400.0f, 1000.0f}));
                                      v.mouseDrag(mouseAt(v, {100.0f, 1000.0f}));
                                  },
                                  21600.0, 4800.0}),
    [](const auto& info) { return std::string(info.param.name); });

// Visuals and sizes that must draw something sensible without reading out of range.
TEST_F(ViewFixture, BadInputDrawsWithoutFault) {
    struct Case {
        const char* name;
        VisualSetup setup;
        int target;
        int width, height;
    };
    // Each setup below changes one field of the defaults, so a failing case points to that field.
    VisualSetup noTargets;
    noTargets.targets = {};
    VisualSetup empty;
    empty.length = 0;
    VisualSetup tiny;
    tiny.length = 20;
    VisualSetup segmentsBeyond;
    segmentsBeyond.segmentStarts = {0.0, 0.5, 7.0, -3.0};
    VisualSetup noRate;
    // Forty milliseconds at a rate of zero is zero samples, so the default view cannot come from
    // the rate alone and must still be finite and at least 32 long.
    noRate.sampleRate = 0.0;
    const Case cases[] = {{"no targets", noTargets, 0, 800, 300},
                          {"zero length", empty, 0, 800, 300},
                          {"shorter than the deepest zoom", tiny, 0, 800, 300},
                          {"target beyond the list", {}, 9, 800, 300},
                          {"negative target", {}, -4, 800, 300},
                          {"segments outside the signal", segmentsBeyond, 0, 800, 300},
                          {"no sample rate", noRate, 0, 800, 300},
                          {"0x0", {}, 0, 0, 0},
                          {"1x1", {}, 0, 1, 1},
                          {"a sliver", {}, 0, 3, 70}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new view per case, so that no zoom or target is inherited from the case before.
        vtu::WaveformView v;
        v.setBounds(0, 0, c.width, c.height);
        v.setVisual(makeTestVisual(c.setup));
        v.setTarget(c.target);
        // Three states are checked and painted: as opened, after a fit, and after gestures in the
        // corner. The gestures run on the 0x0 view too, where dividing by the width could give a
        // NaN or an infinity.
        for (auto act : {0, 1, 2}) {
            if (act == 1) v.zoomToFit();
            if (act == 2) {
                v.mouseWheelMove(mouseAt(v, {0.0f, 0.0f}), wheel(0, 3.0f));
                v.mouseMagnify(mouseAt(v, {0.0f, 0.0f}), 0.5f);
                v.mouseDown(mouseAt(v, {0.0f, 0.0f}));
                v.mouseDrag(mouseAt(v, {5.0f, 0.0f}));
            }
            EXPECT_TRUE(std::isfinite(v.getViewStart()) && std::isfinite(v.getViewLength()));
            if (c.width > 0 && c.height > 0) (void)snapshot(v);
        }
        if (c.setup.length > 0) {
            EXPECT_GE(v.getViewStart(), 0.0);
            // The minimum is the signal length when that is under 32: fitting the 20-sample visual
            // shows 20.
            EXPECT_GE(v.getViewLength(), std::min(32.0, static_cast<double>(c.setup.length)));
        }
    }
    // A visual shorter than the deepest zoom: clamped to 32 samples at 0, until "fit".
    VisualSetup shortSpec;
    shortSpec.length = 20;
    view.setVisual(makeTestVisual(shortSpec));
    // The usual 1920-sample default is far longer than this signal, yet the result is 32, not 20:
    // the zoom floor outranks the length here, whereas zoomToFit goes below it.
    EXPECT_DOUBLE_EQ(view.getViewLength(), 32.0);
    EXPECT_DOUBLE_EQ(view.getViewStart(), 0.0);
    view.zoomToFit();
    EXPECT_DOUBLE_EQ(view.getViewLength(), 20.0);

    // No visual at all: the message, and gestures do nothing.
    view.setVisual(nullptr);
    view.mouseWheelMove(mouseAt(view, {400.0f, kMainY}), wheel(0, 1.0f));
    EXPECT_EQ(view.currentTarget(), nullptr);
    writeSnapshot(snapshot(view), "waveform_view_none");
}

TEST_F(ViewFixture, TargetIndexIsClampedWhenUsed) {
    VisualSetup setup;
    // Both targets share the raw span and differ in the aligned one, so the lit columns tell which
    // of them was drawn.
    setup.targets = {{{0.1, 0.2}, {0.6, 0.8}}, {{0.1, 0.2}, {0.3, 0.4}}};
    show(setup);
    view.setTarget(7);
    // Compares addresses: index 7 must resolve to the last element of the visual the view holds,
    // not to an equal copy.
    EXPECT_EQ(view.currentTarget(), &view.getVisual()->targets[1]);
    view.zoomToFit();
    expectLitExactly(columnsWith(snapshot(view), envelopeArea(view), view.getMainArea().getCentreY(), isTargetColour),
                     {0.3, 0.4}, "last target");
}

// Segment boundaries: one line per segment start in the overview, none for a single segment.
TEST_F(ViewFixture, OverviewMarksSegmentBoundaries) {
    auto linesAt = [&](const VisualSetup& setup) {
        view.setVisual(makeTestVisual(setup));
        // The factor runs into the 32-sample floor, about half an overview pixel, which keeps the
        // box too small to hide a boundary line.
        view.zoomBy(1e-9);  // the visible-range box is then 3 pixels wide at the peak
        const auto image = snapshot(view);
        const auto area = view.getOverviewArea();
        std::vector<int> xs;
        for (int x = 0; x < static_cast<int>(area.getWidth()); ++x) {
            const auto c = image.getPixelAt(x, 1);  // above the envelopes: fill, box or a line
            // The fill has a brightness of about 0.13, so a pixel counts as lit from about 0.18.
            if (c.getBrightness() > juce::Colour(0xff1a1d22).getBrightness() + 0.05f) xs.push_back(x);
        }
        return xs;
    };
    VisualSetup one;
    // The peak draws the visible-range box to the right end, around x = 720 to 760, clear of the
    // columns where lines are expected.
    one.reference = {{0.9, 0.95}};
    const auto single = linesAt(one);
    VisualSetup three = one;
    // On 800 pixels the starts 0.25 and 0.5 fall at x = 200 and 400. No delays are given here, and
    // the boundaries are still expected to show.
    three.segmentStarts = {0.0, 0.25, 0.5};
    three.id = 9;
    const auto several = linesAt(three);
    for (int x : {200, 400}) {
        EXPECT_NE(std::find(several.begin(), several.end(), x), several.end()) << x;
        // The same columns must be dark with a single segment, which proves that the lines come
        // from the boundaries and not from the box or the background.
        EXPECT_EQ(std::find(single.begin(), single.end(), x), single.end()) << x;
    }

    // A steady 37.4-sample delay cut into 57 segments that differ by under 0.05 samples
    // draws no grid; a 1-sample step and a polarity flip are still marked.
    VisualSetup steady = one;
    steady.id = 10;
    // The copy brings its own starts along; they are cleared so that starts and delays are filled
    // in step, 57 of each.
    steady.segmentStarts.clear();
    for (int k = 0; k < 57; ++k) {
        steady.segmentStarts.push_back(k / 57.0);
        steady.segmentDelays.push_back(37.4 + 0.04 * std::sin(k));
    }
    const auto box = linesAt(one);  // what is lit without any line: the visible-range box
    const auto grid = linesAt(steady);
    // front() and back() below are undefined on an empty vector.
    ASSERT_FALSE(box.empty());
    for (int x : grid) EXPECT_TRUE(x >= box.front() - 2 && x <= box.back() + 2) << "a line at " << x;
    VisualSetup steps = one;
    steps.id = 11;
    steps.segmentStarts = {0.0, 0.125, 0.25, 0.375, 0.5, 0.75};
    // Steps of 0.03 and 0.2 from 37.4 draw nothing at x = 100 and 200. At x = 300 the delay has
    // drifted 0.6 from 37.4 and earns a line, though it is just 0.4 from its neighbour. The
    // repeated 38.0 at x = 400 adds none.
    steps.segmentDelays = {37.4, 37.43, 37.6, 38.0, 38.0, 38.0};  // 38.0 is 0.6 past 37.4
    // The last segment keeps the delay of 38.0 and flips its sign, so the line at x = 600 can come
    // from the polarity alone.
    steps.segmentPolarities = {1, 1, 1, 1, 1, -1};
    const auto marked = linesAt(steps);
    for (int x : {100, 200, 400}) EXPECT_EQ(std::find(marked.begin(), marked.end(), x), marked.end()) << x;
    for (int x : {300, 600}) EXPECT_NE(std::find(marked.begin(), marked.end(), x), marked.end()) << x;
}

}  // namespace
