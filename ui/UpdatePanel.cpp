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

juce::String toJuce(const std::string& s) { return juce::String::fromUTF8(s.data(), static_cast<int>(s.size())); }

void openInBrowser(const juce::String& url) {
#if JUCE_LINUX || JUCE_BSD
    // JUCE pastes the link into a `sh -c` command line here; this passes it as one argument.
    vtl::openInBrowser(url.toStdString());
#else
    juce::URL(url).launchInDefaultBrowser();
#endif
}

}  // namespace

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
    setWantsKeyboardFocus(true);
    setVisible(false);
}

void UpdatePanel::open() {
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
    notes.setText(toJuce(text), false);
    notes.moveCaretToTop(false);

    setVisible(true);
    toFront(false);
    resized();
    repaint();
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

juce::Rectangle<int> UpdatePanel::cardBounds() const {
    const int w = std::min(getWidth(), kCardMaxWidth) - kCardMarginX;
    const int h = std::min(getHeight(), kCardMaxHeight) - kCardMarginY;
    return {getWidth() / 2 - w / 2, getHeight() / 2 - h / 2, std::max(0, w), std::max(0, h)};
}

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
}

void UpdatePanel::paint(juce::Graphics& g) {
    g.fillAll(juce::Colours::black.withAlpha(kDimAlpha));
    const auto card = cardBounds().toFloat();
    g.setColour(palette::fill);
    g.fillRoundedRectangle(card, kCornerRadius);
    g.setColour(palette::outline);
    g.drawRoundedRectangle(card, kCornerRadius, 1.0f);
}

void UpdatePanel::mouseDown(const juce::MouseEvent& e) {
    if (!cardBounds().contains(e.getPosition())) close();
}

bool UpdatePanel::keyPressed(const juce::KeyPress& key) {
    if (key != juce::KeyPress::escapeKey) return false;
    close();
    return true;
}

}  // namespace vtu
