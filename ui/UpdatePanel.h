// The overlay that offers a newer version: it dims the whole editor and shows a card with
// the running and the latest version, the release notes, a button to the download page
// and one that ignores this version. Hidden until open(); it reads the update checker once
// per open() and does not follow it while shown. [message thread]
#pragma once

#include <functional>

#include <juce_gui_basics/juce_gui_basics.h>

#include "support/update_checker.h"

namespace vtu {

// `text` with a line break wherever a line would grow wider than `width` in `font`,
// wrapped as Chinese wraps (see UpdatePanel); its own line breaks are kept.
juce::String wrapNotes(const juce::String& text, const juce::Font& font, float width);

class UpdatePanel : public juce::Component {
public:
    // Opens a link outside the plug-in; the default is the system's browser. Only links
    // that passed the allow-list reach it.
    using LinkOpener = std::function<void(const juce::String& url)>;

    explicit UpdatePanel(vtl::UpdateChecker& checker, LinkOpener openLink = {});

    // Fills the texts from a fresh status and shows the panel with the keyboard focus.
    void open();
    // Hides the panel and calls onClose.
    void close();
    // Replaces how links are opened (the editor's tests keep the browser closed).
    void setLinkOpener(LinkOpener opener);
    juce::Rectangle<int> cardBounds() const;

    // Called every time the panel hides itself (the editor refreshes its update button).
    std::function<void()> onClose;

    // Component ids of the buttons, for finding them in the tree.
    static constexpr const char* kDownloadId = "update.download";
    static constexpr const char* kIgnoreId = "update.ignore";
    static constexpr const char* kCloseId = "update.close";

    void paint(juce::Graphics&) override;
    void resized() override;
    void mouseDown(const juce::MouseEvent&) override;
    bool keyPressed(const juce::KeyPress&) override;

private:
    vtl::UpdateChecker& checker;
    LinkOpener openLink;
    vtl::UpdateChecker::Status status;

    juce::Label title;
    juce::Label versionLine;
    juce::TextEditor notes;
    juce::TextButton downloadButton;
    juce::TextButton ignoreButton;
    juce::TextButton closeButton;

    juce::String notesSource;  // the notes before wrapping
    int notesWidth = -1;       // the width they were last wrapped to

    void layoutNotes();
    void download();
    void ignoreVersion();

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(UpdatePanel)
};

}  // namespace vtu
