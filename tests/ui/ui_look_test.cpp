// The shared look: Chinese draws as glyphs with the chosen font, the styles resolve,
// the embedded logo is there and parses, and the look and feel hands out our fonts.
#include <gtest/gtest.h>

#include "EditorTexts.h"
#include "UiLookAndFeel.h"
#include "VTData.h"
#include "ui_fixtures.h"

namespace {

using vtu::utf8;

// One character drawn alone, in white on black.
juce::Image drawCharacter(const juce::Font& font, juce::juce_wchar c) {
    juce::Image image(juce::Image::RGB, 40, 40, true);
    juce::Graphics g(image);
    g.setColour(juce::Colours::white);
    g.setFont(font);
    g.drawText(juce::String::charToString(c), image.getBounds(), juce::Justification::centred, false);
    return image;
}

bool sameImage(const juce::Image& a, const juce::Image& b) {
    for (int y = 0; y < a.getHeight(); ++y)
        for (int x = 0; x < a.getWidth(); ++x)
            if (a.getPixelAt(x, y) != b.getPixelAt(x, y)) return false;
    return true;
}

int litPixels(const juce::Image& a) {
    int n = 0;
    for (int y = 0; y < a.getHeight(); ++y)
        for (int x = 0; x < a.getWidth(); ++x) n += a.getPixelAt(x, y).getBrightness() > 0.3f ? 1 : 0;
    return n;
}

// Texts of every part of the window, mixed Chinese, Latin, digits and symbols.
juce::String windowTexts() {
    namespace t = vtu::text;
    juce::String all;
    for (const char* s : {t::modeDynamic,     t::modeStatic,
                          t::maxDelay150,     t::targetPrefix,
                          t::phase,           t::zoomFit,
                          t::analyze,         t::detect,
                          t::stopAndAnalyze,  t::analyzing,
                          t::render,          t::clear,
                          t::force,           t::unforce,
                          t::compare,         t::updateShort,
                          t::updatePrefix,    t::guideTitle,
                          t::offlineStep1,    t::offlineStep2,
                          t::offlineStep3,    t::offlineTip,
                          t::liveStep1,       t::liveStep2,
                          t::liveStep3,       t::delayLabel,
                          t::polarityLabel,   t::summationLabel,
                          t::confidenceLabel, t::samplesUnit,
                          t::inverted,        t::normal,
                          t::phaseOn,         "尚无分析结果",
                          "● 参考",           "● 目标（对齐后）",
                          "正在分析",         "Pro Tools 正在分析/渲染…"})
        all += utf8(s);
    return all;
}

// Every character of the window's texts, regular and bold, draws as something other
// than the font's missing-glyph box: the failure on a system with only .ttc CJK fonts.
TEST(UiFont, EveryCharacterOfTheWindowDrawsAsItsOwnGlyph) {
    const juce::String texts = windowTexts();
    for (bool bold : {false, true}) {
        const juce::Font font = vtu::uiFont(24.0f, bold);
        const juce::Image missing = drawCharacter(font, 0x0378);  // unassigned: always the missing glyph
        juce::String boxes;
        for (auto p = texts.getCharPointer(); !p.isEmpty(); ++p) {
            const juce::juce_wchar c = *p;
            if (c == ' ' || boxes.containsChar(c)) continue;
            const juce::Image drawn = drawCharacter(font, c);
            if (litPixels(drawn) == 0 || sameImage(drawn, missing)) boxes += juce::String::charToString(c);
        }
        EXPECT_TRUE(boxes.isEmpty()) << "family \"" << vtu::uiFontFamily() << "\" (bold " << bold
                                     << ") has no glyph for: " << boxes;
    }
    EXPECT_TRUE(vtu::fontDrawsText(vtu::uiFont(16.0f, false), texts));
}

TEST(UiFont, BoldIsHeavierThanRegularAtTheRequestedHeight) {
    const auto regular = vtu::uiFont(20.0f, false);
    const auto bold = vtu::uiFont(20.0f, true);
    EXPECT_FLOAT_EQ(regular.getHeight(), 20.0f);
    EXPECT_EQ(regular.getTypefaceName(), bold.getTypefaceName());
    EXPECT_NE(regular.getTypefaceStyle(), bold.getTypefaceStyle());
    EXPECT_GT(litPixels(drawCharacter(bold, 0x5BF9)), litPixels(drawCharacter(regular, 0x5BF9)));  // 对
}

// A font without CJK glyphs (or no font at all) is caught by the coverage check that
// chooses the fallback family.
TEST(UiFont, CoverageCheckRejectsAFaceWithoutTheGlyphs) {
    // A Latin-only face (the usual system default): its missing glyph stands in for Chinese.
    if (!juce::Font::findAllTypefaceNames().contains("DejaVu Sans")) GTEST_SKIP() << "no DejaVu Sans";
    const juce::Font latin("DejaVu Sans", 16.0f, juce::Font::plain);
    EXPECT_TRUE(vtu::fontDrawsText(latin, "Align 50 ms"));
    EXPECT_FALSE(vtu::fontDrawsText(latin, vtu::utf8("对齐")));
    EXPECT_FALSE(vtu::fontDrawsText(vtu::uiFont(16.0f, false), juce::String::charToString(0x0378)));
}

TEST(Logo, ResourceIsFoundByItsNameAndParsesAsAWideShortDrawing) {
    int size = -1;
    const char* data = VTData::getNamedResource("Veltrane_align_white_transparent_svg", size);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data, VTData::Veltrane_align_white_transparent_svg);
    EXPECT_EQ(size, VTData::Veltrane_align_white_transparent_svgSize);
    EXPECT_STREQ(VTData::getNamedResourceOriginalFilename("Veltrane_align_white_transparent_svg"),
                 "Veltrane_align_white_transparent.svg");
    for (const char* other : {"", "Veltrane_align_white_transparent", "x"}) {
        size = -1;
        EXPECT_EQ(VTData::getNamedResource(other, size), nullptr) << other;
        EXPECT_EQ(size, 0);
    }

    auto xml = juce::parseXML(juce::String::fromUTF8(data, VTData::Veltrane_align_white_transparent_svgSize));
    ASSERT_NE(xml, nullptr);
    auto logo = juce::Drawable::createFromSVG(*xml);
    ASSERT_NE(logo, nullptr);
    const auto bounds = logo->getDrawableBounds();
    EXPECT_GT(bounds.getWidth(), 5.0f * bounds.getHeight());

    // White on transparent: drawn over black it lights pixels, and only in grey levels.
    juce::Image image(juce::Image::ARGB, 400, 50, true);
    {
        juce::Graphics g(image);
        logo->drawWithin(g, image.getBounds().toFloat(), juce::RectanglePlacement::centred, 1.0f);
    }
    int opaque = 0, transparent = 0;
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x) {
            const auto c = image.getPixelAt(x, y);
            if (c.getAlpha() == 0) ++transparent;
            if (c.getAlpha() == 255) {
                ++opaque;
                EXPECT_EQ(c.getRed(), 255);
                EXPECT_EQ(c.getBlue(), 255);
            }
        }
    EXPECT_GT(opaque, 500);
    EXPECT_GT(transparent, opaque);
    vt::uitest::writeSnapshot(image, "logo");
}

// Toggle buttons and tooltips draw with the look and feel, not with the framework's
// default face: Chinese there must not come out as boxes either.
TEST(UiLookAndFeel, ToggleAndTooltipTextsDrawAsGlyphs) {
    vtu::UiLookAndFeel lf;
    const juce::String chinese = utf8("相位校准");
    const juce::String boxes = juce::String::repeatedString(juce::String::charToString(0x0378), chinese.length());
    auto toggle = [&](const juce::String& text) {
        juce::ToggleButton b(text);
        b.setLookAndFeel(&lf);
        b.setBounds(0, 0, 120, 30);
        auto image = vt::uitest::snapshot(b);
        b.setLookAndFeel(nullptr);
        return image;
    };
    auto tooltip = [&](const juce::String& text) {
        juce::Image image(juce::Image::RGB, 160, 30, true);
        juce::Graphics g(image);
        lf.drawTooltip(g, text, 160, 30);
        return image;
    };
    EXPECT_FALSE(sameImage(toggle(chinese), toggle(boxes)));
    EXPECT_FALSE(sameImage(tooltip(chinese), tooltip(boxes)));
    EXPECT_GT(lf.getTooltipBounds(chinese, {10, 10}, {0, 0, 800, 600}).getWidth(), 20);
}

TEST(UiLookAndFeel, ButtonFontFollowsTheButtonHeightUpToItsCap) {
    vtu::UiLookAndFeel lf;
    juce::TextButton button;
    const struct {
        int height;
        float font;
    } rows[] = {{20, 10.0f}, {32, 16.0f}, {33, 16.5f}, {80, 16.5f}};
    for (const auto& r : rows) EXPECT_FLOAT_EQ(lf.getTextButtonFont(button, r.height).getHeight(), r.font) << r.height;
    juce::ComboBox box;
    EXPECT_EQ(lf.getComboBoxFont(box).getTypefaceName(), vtu::uiFontFamily());
    EXPECT_FLOAT_EQ(lf.getPopupMenuFont().getHeight(), 15.0f);
}

}  // namespace
