/*
 * Builds, lays out and runs the overlay card for a newer release. open() copies the checker's
 * status, composes the texts from it and calls resized(), which places the children and lets
 * layoutNotes() wrap the notes to the width they got. The download and ignore buttons act on that
 * copy, and they, the close button, Escape and a click on the dimmed area end in close(), which
 * hides the panel and reports through onClose. cardBounds() is worked out from the current size
 * and shared by layout, painting and hit testing, so the three agree.
 */
#include "UpdatePanel.h"

#include "UiLookAndFeel.h"

#include "support/browser.h"
#include "support/endpoints.h"
#include "support/version.h"

namespace vtu {

namespace {

// The card is at most 540 × 340, with 16 and 12 pixels of dimmed editor around it.
constexpr int kCardMaxWidth = 572;
constexpr int kCardMaxHeight = 364;
constexpr int kCardMarginX = 32;
constexpr int kCardMarginY = 24;
constexpr int kInnerInsetX = 28;
constexpr int kInnerInsetY = 24;
constexpr float kCornerRadius = 10.0f;
constexpr float kDimAlpha = 0.55f;

// Decodes by explicit byte count as UTF-8; the texts composed in open() hold Chinese characters,
// which take several bytes each.
juce::String toJuce(const std::string& s) { return juce::String::fromUTF8(s.data(), static_cast<int>(s.size())); }

void openInBrowser(const juce::String& url) {
#if JUCE_LINUX || JUCE_BSD
    // JUCE pastes the link into a `sh -c` command line here; this passes it as one argument.
    vtl::openInBrowser(url.toStdString());
#else
    juce::URL(url).launchInDefaultBrowser();
#endif
}

bool isCjk(juce::juce_wchar c) {
    // The first range also takes in the ideographic punctuation at U+3000, and U+FF00 to U+FFEF
    // the full-width forms, so a line may break after "，". The bullet, U+2022, lies outside.
    return (c >= 0x2E80 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) ||
           (c >= 0xFF00 && c <= 0xFFEF) || (c >= 0x20000 && c <= 0x2FFFF);
}

// Punctuation a line never starts with.
bool closesALine(juce::juce_wchar c) {
    static const juce::String marks = juce::String::fromUTF8(",.;:!?)]}%、。，；：！？）》」』】”’…");
    return marks.containsChar(c);
}

// One paragraph in lines no wider than `width`: a break may come after a space or
// between two characters of which one is Chinese, never right after a leading "• " and
// never before closing punctuation. A continuation of a bullet is indented under its text.
juce::StringArray wrapParagraph(const juce::String& text, const juce::Font& font, float width) {
    // Two characters long, so in a bulleted paragraph the earliest break is before index 3: the
    // first character of the text stays with its bullet.
    const juce::String bullet = juce::String::fromUTF8("• ");
    const bool bulleted = text.startsWith(bullet);
    juce::StringArray pieces;
    juce::String piece;
    for (int i = 0; i < text.length(); ++i) {
        const juce::juce_wchar c = text[i];
        const juce::juce_wchar before = i > 0 ? text[i - 1] : 0;
        // Spaces stay at the end of the piece before them. "修复 AB" gives "修", "复 " and "AB": the
        // space itself may not start a piece, but the letter after it may.
        const bool mayBreak = i > (bulleted ? bullet.length() : 0) && !closesALine(c) &&
                              (before == ' ' || (c != ' ' && (isCjk(c) || isCjk(before))));
        if (mayBreak && piece.isNotEmpty()) {
            pieces.add(piece);
            piece.clear();
        }
        piece += juce::String::charToString(c);
    }
    if (piece.isNotEmpty()) pieces.add(piece);

    const juce::String indent = bulleted ? juce::String("  ") : juce::String();
    juce::StringArray lines;
    juce::String line;
    for (const auto& p : pieces) {
        const juce::String candidate = line + p;
        // A line with nothing on it yet takes the next piece whatever its width, so a long word
        // without break points may overrun but never leaves an empty line before it. Trailing
        // spaces are not measured.
        if (line.trim().isEmpty() || font.getStringWidthFloat(candidate.trimEnd()) <= width) {
            line = candidate;
            continue;
        }
        lines.add(line.trimEnd());
        line = indent + p.trimStart();
    }
    // Runs even when there were no pieces, so an empty paragraph gives one empty line and blank
    // lines between paragraphs survive.
    lines.add(line.trimEnd());
    return lines;
}

}  // namespace

// Each paragraph is wrapped by itself, so a bullet's indent ends with its own paragraph.
juce::String wrapNotes(const juce::String& text, const juce::Font& font, float width) {
    juce::StringArray out;
    for (const auto& paragraph : juce::StringArray::fromLines(text))
        out.addArray(wrapParagraph(paragraph, font, width));
    return out.joinIntoString("\n");
}

// The checker is kept by reference and must outlive the panel. An empty opener is replaced by the
// browser, so openLink can be called without a test.
UpdatePanel::UpdatePanel(vtl::UpdateChecker& c, LinkOpener opener)
    : checker(c), openLink(opener ? std::move(opener) : LinkOpener(openInBrowser)) {
    title.setFont(uiFont(22.0f, true));
    title.setColour(juce::Label::textColourId, palette::text);
    title.setJustificationType(juce::Justification::centredLeft);

    versionLine.setFont(uiFont(15.0f, false));
    versionLine.setColour(juce::Label::textColourId, palette::accent);
    versionLine.setJustificationType(juce::Justification::centredLeft);

    notes.setMultiLine(true, true);
    notes.setReadOnly(true);
    notes.setScrollbarsShown(true);
    notes.setCaretVisible(false);
    notes.setFont(uiFont(15.0f, false));
    notes.setColour(juce::TextEditor::backgroundColourId, palette::background);
    notes.setColour(juce::TextEditor::outlineColourId, palette::outline);
    notes.setColour(juce::TextEditor::focusedOutlineColourId, palette::outline);
    notes.setColour(juce::TextEditor::textColourId, palette::mutedText);
    notes.setIndents(10, 8);

    downloadButton.setButtonText(juce::String::fromUTF8("前往官网下载"));
    downloadButton.setComponentID(kDownloadId);
    downloadButton.setColour(juce::TextButton::buttonColourId, palette::accent);
    downloadButton.setColour(juce::TextButton::textColourOffId, palette::background);
    downloadButton.setColour(juce::ComboBox::outlineColourId, palette::outline);
    downloadButton.onClick = [this] { download(); };

    ignoreButton.setButtonText(juce::String::fromUTF8("忽略此版本"));
    ignoreButton.setComponentID(kIgnoreId);
    ignoreButton.setColour(juce::TextButton::buttonColourId, palette::fill);
    ignoreButton.setColour(juce::TextButton::textColourOffId, palette::text);
    ignoreButton.setColour(juce::ComboBox::outlineColourId, palette::outline);
    ignoreButton.onClick = [this] { ignoreVersion(); };

    closeButton.setButtonText(juce::String::fromUTF8("×"));
    closeButton.setComponentID(kCloseId);
    closeButton.setColour(juce::TextButton::buttonColourId, juce::Colours::transparentBlack);
    closeButton.setColour(juce::ComboBox::outlineColourId, juce::Colours::transparentBlack);
    closeButton.setColour(juce::TextButton::textColourOffId, palette::mutedText);
    closeButton.onClick = [this] { close(); };

    for (juce::Component* child : std::initializer_list<juce::Component*>{&title, &versionLine, &notes, &downloadButton,
                                                                          &ignoreButton, &closeButton})
        addAndMakeVisible(child);
    // Needed for grabKeyboardFocus() in open() to work, and so for Escape to reach keyPressed().
    setWantsKeyboardFocus(true);
    setVisible(false);
}

void UpdatePanel::open() {
    // A copy, so that download() and ignoreVersion() act on the version shown even if the
    // checker's status changes meanwhile.
    status = checker.status();
    title.setText(juce::String::fromUTF8("发现新版本 Veltrane Align"), juce::dontSendNotification);

    std::string line = "当前版本 v" + status.currentVersion + "   →   最新版本 v" + status.latestVersion;
    if (!status.publishedAt.empty()) line += "（" + status.publishedAt + "）";
    versionLine.setText(toJuce(line), juce::dontSendNotification);

    std::string text;
    if (status.notes.empty()) {
        text = "点击下方按钮前往 Veltrane 官网下载最新安装包，覆盖安装后重启宿主软件即可生效。";
    } else {
        text = "更新内容：\n";
        for (const std::string& note : status.notes) text += "• " + note + "\n";
        text += "\n下载新版安装包覆盖安装后，重启宿主软件即可生效。";
    }
    notesSource = toJuce(text);
    // No real width matches -1, so layoutNotes() wraps the new text even if the box has kept its
    // size.
    notesWidth = -1;
    setVisible(true);
    toFront(false);
    // Called directly because showing a component of unchanged size triggers no layout, and the
    // new notes would not reach the box.
    resized();
    repaint();
    // Comes after setVisible(true), since a hidden component can't take the focus.
    grabKeyboardFocus();
}

void UpdatePanel::setLinkOpener(LinkOpener opener) {
    openLink = opener ? std::move(opener) : LinkOpener(openInBrowser);
}

void UpdatePanel::close() {
    setVisible(false);
    if (onClose) onClose();
}

void UpdatePanel::download() {
    // The checker stores only safe links; the check here guards the browser all the same.
    const std::string url =
        vtl::isSafeVeltraneUrl(status.downloadPage) ? status.downloadPage : std::string(vtl::endpoints::kDownloadPage);
    openLink(toJuce(url));
    close();
}

void UpdatePanel::ignoreVersion() {
    checker.dismissVersion(status.latestVersion);
    close();
}

// In an 800 × 600 panel the card is 540 × 340 at (130, 130); in a panel 500 wide it shrinks to
// 468. Sizes stop at zero when the panel is smaller than the margins.
juce::Rectangle<int> UpdatePanel::cardBounds() const {
    const int w = std::min(getWidth(), kCardMaxWidth) - kCardMarginX;
    const int h = std::min(getHeight(), kCardMaxHeight) - kCardMarginY;
    return {getWidth() / 2 - w / 2, getHeight() / 2 - h / 2, std::max(0, w), std::max(0, h)};
}

// Fixed rows are cut from the top and bottom and the notes get what is left: a 340-pixel card has
// 292 inside its insets, of which 164 remain for the notes.
void UpdatePanel::resized() {
    auto inner = cardBounds().reduced(kInnerInsetX, kInnerInsetY);
    auto top = inner.removeFromTop(34);
    closeButton.setBounds(top.removeFromRight(32));
    title.setBounds(top);
    inner.removeFromTop(8);
    versionLine.setBounds(inner.removeFromTop(24));
    inner.removeFromTop(12);
    auto buttons = inner.removeFromBottom(40);
    downloadButton.setBounds(buttons.removeFromRight(140));
    buttons.removeFromRight(10);
    ignoreButton.setBounds(buttons.removeFromRight(116));
    inner.removeFromBottom(10);
    notes.setBounds(inner);
    layoutNotes();
}

void UpdatePanel::layoutNotes() {
    // The box's own wrapping breaks only at spaces, so a Chinese note would leave its
    // bullet alone on a line; the lines are broken here instead, to fit inside it.
    const int width = notes.getWidth() - notes.getLeftIndent() - notes.getLookAndFeel().getDefaultScrollbarWidth() - 8;
    // A change of height alone returns here, which spares the wrapping and keeps the reader's
    // scroll position.
    if (width == notesWidth) return;
    notesWidth = width;
    // A box too narrow for a few characters is left to its own wrapping.
    notes.setText(width < 60 ? notesSource : wrapNotes(notesSource, notes.getFont(), static_cast<float>(width)), false);
    // Shows the notes from their first line after the text was replaced.
    notes.moveCaretToTop(false);
}

void UpdatePanel::paint(juce::Graphics& g) {
    g.fillAll(juce::Colours::black.withAlpha(kDimAlpha));
    const auto card = cardBounds().toFloat();
    g.setColour(palette::fill);
    g.fillRoundedRectangle(card, kCornerRadius);
    g.setColour(palette::outline);
    g.drawRoundedRectangle(card, kCornerRadius, 1.0f);
}

// Clicks on the child components go to them; a click on the bare card does nothing.
void UpdatePanel::mouseDown(const juce::MouseEvent& e) {
    if (!cardBounds().contains(e.getPosition())) close();
}

bool UpdatePanel::keyPressed(const juce::KeyPress& key) {
    // Returning false passes other keys on to the parent components.
    if (key != juce::KeyPress::escapeKey) return false;
    close();
    return true;
}

}  // namespace vtu
