#include "UiLookAndFeel.h"

#include <algorithm>
#include <cmath>

namespace vtu {
namespace {

constexpr const char* kPreferredFamily = "PingFang SC";

// Families that carry Simplified Chinese and Latin alike, tried in this order when the
// preferred one is missing. The set-up installs the first of them on Linux.
constexpr const char* kFallbackFamilies[] = {
    "Noto Sans CJK SC", "Noto Sans SC",        "Source Han Sans SC", "Source Han Sans CN",
    "Microsoft YaHei",  "WenQuanYi Micro Hei", "WenQuanYi Zen Hei",  "Hiragino Sans GB",
};

// Characters that must all draw for a face to serve: ideographs, Latin, digits and the
// symbols of the editor's texts.
const juce::String& probeText() {
    static const juce::String text = juce::String::fromUTF8("对齐参考轨Ag±0（）“”…");
    return text;
}

// An unassigned code point: no face maps it, so it draws as the face's missing glyph.
constexpr juce::juce_wchar kUnassigned = 0x0378;

juce::String glyphOutline(const juce::Font& font, const juce::String& text) {
    juce::GlyphArrangement glyphs;
    glyphs.addLineOfText(font, text, 0.0f, 0.0f);
    juce::Path path;
    glyphs.createPath(path);
    return path.toString();
}

bool familyServes(const juce::String& family) {
    return fontDrawsText(juce::Font(family, 16.0f, juce::Font::plain), probeText());
}

juce::String resolveFamily() {
    const juce::StringArray installed = juce::Font::findAllTypefaceNames();
    if (installed.contains(kPreferredFamily) && familyServes(kPreferredFamily)) return kPreferredFamily;
    for (const char* family : kFallbackFamilies)
        if (installed.contains(family) && familyServes(family)) return family;
    // Any other face that covers the probe, in the system's order.
    for (const auto& family : installed)
        if (familyServes(family)) return family;
    return juce::Font::getDefaultSansSerifFontName();
}

// The closest style the family has: Semibold falls back to Bold (Debian's CJK package
// has Regular and Bold only), a missing Regular to the family's first style.
juce::String resolveStyle(const juce::String& family, bool bold) {
    const juce::StringArray styles = juce::Font::findAllTypefaceStyles(family);
    const char* wanted[] = {bold ? "Semibold" : "Regular", bold ? "Bold" : "Book", bold ? "Medium" : "Normal"};
    for (const char* style : wanted)
        if (styles.contains(style, true)) return styles[styles.indexOf(style, true)];
    return styles.isEmpty() ? juce::String(bold ? "Bold" : "Regular") : styles[0];
}

constexpr float kTooltipTextHeight = 13.0f;
constexpr float kTooltipMaxWidth = 400.0f;

juce::TextLayout tooltipLayout(const juce::String& text, juce::Colour colour) {
    juce::AttributedString s;
    s.setJustification(juce::Justification::centred);
    s.append(text, uiFont(kTooltipTextHeight, false), colour);
    juce::TextLayout layout;
    layout.createLayoutWithBalancedLineLengths(s, kTooltipMaxWidth);
    return layout;
}

struct ResolvedFaces {
    juce::String family = resolveFamily();
    juce::String regular = resolveStyle(family, false);
    juce::String bold = resolveStyle(family, true);
};

const ResolvedFaces& faces() {
    static const ResolvedFaces resolved;
    return resolved;
}

}  // namespace

bool fontDrawsText(const juce::Font& font, const juce::String& text) {
    const juce::String missing = glyphOutline(font, juce::String::charToString(kUnassigned));
    for (auto p = text.getCharPointer(); !p.isEmpty(); ++p) {
        const juce::juce_wchar c = *p;
        if (juce::CharacterFunctions::isWhitespace(c)) continue;
        const juce::String outline = glyphOutline(font, juce::String::charToString(c));
        if (outline.isEmpty() || outline == missing) return false;
    }
    return true;
}

juce::String uiFontFamily() { return faces().family; }

juce::Font uiFont(float height, bool bold) {
    const auto& f = faces();
    return juce::Font(f.family, bold ? f.bold : f.regular, height);
}

juce::Font UiLookAndFeel::getTextButtonFont(juce::TextButton&, int buttonHeight) {
    return uiFont(std::min(0.5f * static_cast<float>(buttonHeight), 16.5f), true);
}

juce::Font UiLookAndFeel::getPopupMenuFont() { return uiFont(15.0f, false); }

juce::Font UiLookAndFeel::getComboBoxFont(juce::ComboBox&) { return uiFont(15.0f, false); }

void UiLookAndFeel::drawToggleButton(juce::Graphics& g, juce::ToggleButton& button, bool highlighted, bool down) {
    const float height = static_cast<float>(button.getHeight());
    const float textHeight = std::min(15.0f, 0.75f * height);
    const float box = 1.1f * textHeight;
    drawTickBox(g, button, 4.0f, (height - box) / 2.0f, box, box, button.getToggleState(), button.isEnabled(),
                highlighted, down);
    const auto colour = button.findColour(juce::ToggleButton::textColourId);
    g.setColour(button.isEnabled() ? colour : colour.withMultipliedAlpha(0.5f));
    g.setFont(uiFont(textHeight, false));
    const auto textArea = button.getLocalBounds().withTrimmedLeft(juce::roundToInt(box) + 10).withTrimmedRight(2);
    g.drawFittedText(button.getButtonText(), textArea, juce::Justification::centredLeft, 10);
}

juce::Rectangle<int> UiLookAndFeel::getTooltipBounds(const juce::String& text, juce::Point<int> screenPos,
                                                     juce::Rectangle<int> parentArea) {
    const auto layout = tooltipLayout(text, juce::Colours::black);
    const int w = static_cast<int>(std::ceil(layout.getWidth())) + 14;
    const int h = static_cast<int>(std::ceil(layout.getHeight())) + 6;
    // Beside the pointer, towards the middle of the screen.
    const int x = screenPos.x > parentArea.getCentreX() ? screenPos.x - w - 12 : screenPos.x + 24;
    const int y = screenPos.y > parentArea.getCentreY() ? screenPos.y - h - 6 : screenPos.y + 6;
    return juce::Rectangle<int>(x, y, w, h).constrainedWithin(parentArea);
}

void UiLookAndFeel::drawTooltip(juce::Graphics& g, const juce::String& text, int width, int height) {
    const auto area = juce::Rectangle<int>(width, height).toFloat();
    g.setColour(findColour(juce::TooltipWindow::backgroundColourId));
    g.fillRect(area);
    g.setColour(findColour(juce::TooltipWindow::outlineColourId));
    g.drawRect(area, 1.0f);
    tooltipLayout(text, findColour(juce::TooltipWindow::textColourId)).draw(g, area);
}

}  // namespace vtu
