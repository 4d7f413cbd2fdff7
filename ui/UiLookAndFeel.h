// The editor's shared look: one font function, one look and feel, one palette.
//
// uiFont asks for "PingFang SC" and, where that family is missing (Linux, Windows),
// falls back to an installed face that draws both CJK ideographs and Latin letters, so
// mixed texts such as "±50 ms" never show boxes. The family is resolved once per
// process, on first use; message thread.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace vtu {

juce::Font uiFont(float height, bool bold);

// The family uiFont resolved to.
juce::String uiFontFamily();

// True when `font` draws every character of `text` with a glyph of its own, never with
// the face's missing-glyph box (or nothing).
bool fontDrawsText(const juce::Font& font, const juce::String& text);

// The colours every component paints with, set per component or per drawing call.
namespace palette {
inline const juce::Colour background{0xff121418};  // window; text on accent buttons
inline const juce::Colour fill{0xff1a1d22};        // controls, cards, the diagnostic bar, the overview
inline const juce::Colour outline{0xff2a2e35};     // outlines, separators, grid lines
inline const juce::Colour text{0xffe6e8eb};
inline const juce::Colour mutedText{0xffa7adb5};
inline const juce::Colour accent{0xff7f9cff};     // primary button, the target waveform
inline const juce::Colour reference{0xfff2a541};  // the reference waveform
inline const juce::Colour good{0xff7ccf8a};
inline const juce::Colour warning{0xffffb454};
}  // namespace palette

// The base's dark scheme with our fonts; shapes and colours are the base's. Toggle
// buttons and tooltips draw with the framework's default face, which has no Chinese on
// Linux, so those two are drawn here with uiFont as well.
class UiLookAndFeel : public juce::LookAndFeel_V4 {
public:
    UiLookAndFeel() = default;
    ~UiLookAndFeel() override = default;

    juce::Font getTextButtonFont(juce::TextButton&, int buttonHeight) override;
    juce::Font getPopupMenuFont() override;
    juce::Font getComboBoxFont(juce::ComboBox&) override;

    void drawToggleButton(juce::Graphics&, juce::ToggleButton&, bool highlighted, bool down) override;
    juce::Rectangle<int> getTooltipBounds(const juce::String& text, juce::Point<int> screenPos,
                                          juce::Rectangle<int> parentArea) override;
    void drawTooltip(juce::Graphics&, const juce::String& text, int width, int height) override;
};

}  // namespace vtu
