// The guide: its card fits the content and the window, the animation runs only while
// busy, and an unchanged content repaints nothing.
#include <gtest/gtest.h>

#include "EmptyState.h"
#include "ui_fixtures.h"

namespace {

using namespace vt::uitest;
using Content = vtu::EmptyState::Content;

Content threeSteps() {
    Content c;
    c.title = juce::String::fromUTF8("把目标轨对齐到参考轨");
    c.steps = {juce::String::fromUTF8("第一步"), juce::String::fromUTF8("第二步"), juce::String::fromUTF8("第三步")};
    return c;
}

// The card's outline, found as the rows and columns where the card's fill starts.
juce::Rectangle<int> cardIn(const juce::Image& image) {
    const juce::Colour card(0xff1a1d22);
    int top = -1, bottom = -1;
    const int cx = (image.getWidth() - std::min(image.getWidth() - 32, 620)) / 2 + 10;  // inside the card's left edge
    for (int y = 0; y < image.getHeight(); ++y)
        if (image.getPixelAt(cx, y) == card) {
            if (top < 0) top = y;
            bottom = y;
        }
    return {0, top, image.getWidth(), bottom - top + 1};
}

// The rows of the illustration: 84 pixels from 22 below the card's top.
std::pair<int, int> illustrationRows(const juce::Image& image) {
    const int top = cardIn(image).getY() + 22;
    return {top, top + 84};
}

// The mean x of the illustration's pixels of a colour class.
template <typename Pred>
double centroidX(const juce::Image& image, Pred is) {
    const auto rows = illustrationRows(image);
    double sum = 0.0, n = 0.0;
    for (int y = rows.first; y < rows.second; ++y)
        for (int x = 0; x < image.getWidth(); ++x)
            if (is(image.getPixelAt(x, y))) sum += x, n += 1.0;
    EXPECT_GT(n, 100.0);
    return n > 0.0 ? sum / n : 0.0;
}

// The leftmost x of the illustration's pixels of a colour class.
template <typename Pred>
int firstX(const juce::Image& image, Pred is) {
    const auto rows = illustrationRows(image);
    for (int x = 0; x < image.getWidth(); ++x)
        for (int y = rows.first; y < rows.second; ++y)
            if (is(image.getPixelAt(x, y))) return x;
    return -1;
}

TEST(EmptyState, CardHeightFollowsTheContentAndShrinksToTheWindow) {
    Content c = threeSteps();
    // 3 steps of 36, a gap of 12, 154 for the picture and the title, 44 of padding.
    EXPECT_FLOAT_EQ(vtu::EmptyState::cardHeightFor(c), 318.0f);
    c.tip = "tip";
    EXPECT_FLOAT_EQ(vtu::EmptyState::cardHeightFor(c), 344.0f);
    c.error = "error";
    EXPECT_FLOAT_EQ(vtu::EmptyState::cardHeightFor(c), 362.0f);
    c.busy = true;
    EXPECT_FLOAT_EQ(vtu::EmptyState::cardHeightFor(c), 228.0f);

    // Drawn: the card is centred, its height that of the content, or the window's less 24.
    for (int height : {600, 320, 100}) {
        vtu::EmptyState guide;
        guide.setBounds(0, 0, 700, height);
        Content e = threeSteps();
        e.error = juce::String::fromUTF8("采集不足 1 秒（宿主需处于播放状态），请播放更长的段落后再检测");
        guide.setContent(e);
        const auto image = snapshot(guide);
        writeSnapshot(image, "guide_error_h" + juce::String(height));
        const auto card = cardIn(image);
        EXPECT_NEAR(card.getHeight(), std::min(362, height - 24), 2) << height;
        EXPECT_NEAR(card.getCentreY(), height / 2, 2) << height;

        // The error stays readable when the steps are cut, and never leaves the card.
        int inside = 0, outside = 0;
        for (int y = 0; y < image.getHeight(); ++y)
            for (int x = 0; x < image.getWidth(); ++x) {
                const auto c = image.getPixelAt(x, y);
                if (c.getRed() > 200 && c.getGreen() > 130 && c.getBlue() < 120)
                    ++(card.contains(x, y) ? inside : outside);
            }
        EXPECT_EQ(outside, 0) << height;
        if (height >= 320) {
            EXPECT_GT(inside, 100) << height;
        }
    }
}

TEST(EmptyState, AnimationRunsOnlyWhileBusyAndLinesTheTargetUp) {
    vtu::EmptyState guide;
    guide.setBounds(0, 0, 800, 500);
    guide.setVisible(true);
    Content c = threeSteps();
    guide.setContent(c);
    for (int i = 0; i < 5; ++i) guide.tick();
    EXPECT_EQ(guide.phase(), 0);

    c.busy = true;
    guide.setContent(c);
    for (int i = 0; i < 65; ++i) guide.tick();
    EXPECT_EQ(guide.phase(), 5);  // one cycle of 60 and five ticks

    // Resting phase: the target row is in line with the reference (same bar columns).
    for (int i = 0; i < 45; ++i) guide.tick();  // phase 50
    const auto image = snapshot(guide);
    writeSnapshot(image, "guide_busy");
    EXPECT_NEAR(centroidX(image, isTargetColour), centroidX(image, isReferenceColour), 0.5);

    // At rest (not busy) the target is three bar steps (3 x 320 / 46 px) to the right.
    c.busy = false;
    guide.setContent(c);
    const auto idle = snapshot(guide);
    writeSnapshot(idle, "guide_idle");
    // (Its right end is clipped at the box, so compare the left ends.)
    EXPECT_NEAR(firstX(idle, isTargetColour) - firstX(idle, isReferenceColour), 3.0 * 320.0 / 46.0, 1.5);
}

TEST(EmptyState, UnchangedContentDoesNotRepaint) {
    juce::Component parent;
    parent.setBounds(0, 0, 800, 500);
    parent.setVisible(true);
    vtu::EmptyState guide;
    parent.addAndMakeVisible(guide);
    guide.setBounds(parent.getLocalBounds());
    guide.setContent(threeSteps());
    auto& repaints = countRepaints(parent);

    guide.setContent(threeSteps());
    guide.tick();
    EXPECT_EQ(repaints.count, 0);

    Content c = threeSteps();
    c.busy = true;
    guide.setContent(c);
    EXPECT_EQ(repaints.count, 1);
    c.error = "x";
    guide.setContent(c);
    EXPECT_EQ(repaints.count, 2);
    parent.setCachedComponentImage(nullptr);
}

TEST(EmptyState, BarHeightsAreTheFourBursts) {
    // Values of the illustration's formula at a few indices.
    EXPECT_NEAR(vtu::EmptyState::barHeight(0), 0.086f, 1e-3);
    EXPECT_NEAR(vtu::EmptyState::barHeight(6), 0.866f, 1e-3);
    EXPECT_NEAR(vtu::EmptyState::barHeight(44), 0.1236f, 1e-3);
    EXPECT_NEAR(vtu::EmptyState::barHeight(45), 0.1017f, 1e-3);
}

TEST(EmptyState, TinyAndEmptyBoundsDrawWithoutFault) {
    for (auto [w, h] : {std::pair{0, 0}, {1, 1}, {40, 400}, {700, 30}, {2000, 60}}) {
        vtu::EmptyState guide;
        guide.setBounds(0, 0, w, h);
        Content c = threeSteps();
        c.error = "e";
        guide.setContent(c);
        if (w > 0 && h > 0) (void)snapshot(guide);
    }
}

}  // namespace
