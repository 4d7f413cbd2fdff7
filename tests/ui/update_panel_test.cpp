// The update panel on its own: layout, texts, and what each way of closing it does.
#include <gtest/gtest.h>

#include <filesystem>

#include <juce_gui_basics/juce_gui_basics.h>

#include "UiLookAndFeel.h"
#include "UpdatePanel.h"
#include "support/endpoints.h"
#include "support/files.h"
#include "support/support_fixtures.h"
#include "support/update_checker.h"
#include "ui_fixtures.h"

namespace {

using vtl::UpdateChecker;
using vtu::UpdatePanel;

// A checker that knows what a fetch of the given manifest made known, and never fetches again.
struct Offered {
    // Declared before the checker, so it is destroyed after it: the cache folder exists for as
    // long as the checker that was given its path.
    vtl::test::TempDir dir;
    std::unique_ptr<UpdateChecker> checker;

    // Builds the checker and runs one check straight away, so the tests can read its status as
    // soon as this returns. The fetch answers 200 with the manifest whatever address it is asked
    // for, so no network is involved. The default current version is older than the 0.3.0 the
    // tests offer.
    explicit Offered(const std::string& manifest, const std::string& current = "0.2.1") {
        vtl::UpdateConfig c;
        c.currentVersion = current;
        c.cacheDir = dir.path();
        // A fixed clock keeps the result independent of the day the tests run.
        c.now = [] { return 1'800'000'000LL; };
        // The manifest is captured by value: the function is stored in the config and may run
        // after the constructor's reference has gone.
        c.fetch = [manifest](const std::string&, const std::map<std::string, std::string>&, double) {
            return vtl::HttpResponse{200, manifest, ""};
        };
        checker = std::make_unique<UpdateChecker>(c);
        checker->checkNow();
    }
};

// Collects what the panel reports to the outside. The panel's callbacks hold a reference to it, so
// each test declares it before the panel and it is destroyed after.
struct Opened {
    std::vector<juce::String> links;
    int closes = 0;
};

// The panel comes back sized but not opened; a test calls open() itself. Links go into the record
// instead of a browser, and each onClose adds one to the count. The default 920×580 is the size
// the fixed coordinates in the tests below are worked out for.
std::unique_ptr<UpdatePanel> makePanel(UpdateChecker& checker, Opened& opened, int w = 920, int h = 580) {
    auto panel =
        std::make_unique<UpdatePanel>(checker, [&opened](const juce::String& url) { opened.links.push_back(url); });
    panel->onClose = [&opened] { ++opened.closes; };
    panel->setBounds(0, 0, w, h);
    return panel;
}

// Looks a child up by its component ID, so the lookup does not depend on the button's text. A
// failure names the ID it wanted.
juce::Component& child(UpdatePanel& panel, const char* id) {
    auto* c = panel.findChildWithID(id);
    EXPECT_NE(c, nullptr) << id;
    return *c;
}

// Reads the first text editor among the direct children, and gives an empty string when there is
// none, so that a comparison with the expected text then fails.
juce::String notesText(UpdatePanel& panel) {
    for (auto* c : panel.getChildren())
        if (auto* editor = dynamic_cast<juce::TextEditor*>(c)) return editor->getText();
    return {};
}

// Collects the texts in child order. The tests ask whether a text is contained, so they don't
// depend on which label holds it.
juce::StringArray labelTexts(UpdatePanel& panel) {
    juce::StringArray texts;
    for (auto* c : panel.getChildren())
        if (auto* label = dynamic_cast<juce::Label*>(c)) texts.add(label->getText());
    return texts;
}

// A window size and the card rectangle expected in it, in the panel's own coordinates.
struct CardCase {
    int w, h;
    juce::Rectangle<int> card;
};

class UpdatePanelGeometry : public testing::TestWithParam<CardCase> {};

// At small sizes the card has less room than its contents want. Children may then shrink to
// nothing, but a negative width or height would mean the layout subtracted more than it had.
TEST_P(UpdatePanelGeometry, CardIsCentredAndChildrenStayInside) {
    Offered offered("{\"version\":\"0.3.0\"}");
    Opened opened;
    auto panel = makePanel(*offered.checker, opened, GetParam().w, GetParam().h);
    panel->open();
    EXPECT_EQ(panel->cardBounds(), GetParam().card);
    for (auto* c : panel->getChildren()) {
        EXPECT_GE(c->getWidth(), 0);
        EXPECT_GE(c->getHeight(), 0);
        // A child without area shows nothing, so its position does not matter; the others must lie
        // wholly on the card.
        if (!c->getBounds().isEmpty()) {
            EXPECT_TRUE(GetParam().card.contains(c->getBounds())) << c->getComponentID();
        }
    }
}

// With room to spare the card is 540×340 and centred: (920 - 540) / 2 = 190 and (580 - 340) / 2 =
// 120. In smaller windows it keeps margins of 16 at the sides and 12 above and below: 400 - 32 =
// 368 and 300 - 24 = 276. The last case leaves a card of just 8×6, less than the inner padding
// takes.
INSTANTIATE_TEST_SUITE_P(Sizes, UpdatePanelGeometry,
                         testing::Values(CardCase{920, 580, {190, 120, 540, 340}},
                                         CardCase{700, 440, {80, 50, 540, 340}}, CardCase{400, 300, {16, 12, 368, 276}},
                                         CardCase{90, 80, {16, 12, 58, 56}}, CardCase{40, 30, {16, 12, 8, 6}}));

TEST(UpdatePanel, ButtonsSitAtTheCardsBottomRight) {
    Offered offered("{\"version\":\"0.3.0\"}");
    Opened opened;
    auto panel = makePanel(*offered.checker, opened);
    panel->open();
    // Card 190,120 540×340; inner area 218,144 484×292.
    EXPECT_EQ(child(*panel, UpdatePanel::kDownloadId).getBounds(), juce::Rectangle<int>(562, 396, 140, 40));
    // The download button ends at the inner area's right and bottom edges, 562 + 140 = 702 and 396
    // + 40 = 436. This one ends at 436 + 116 = 552, which leaves a gap of 10 between them.
    EXPECT_EQ(child(*panel, UpdatePanel::kIgnoreId).getBounds(), juce::Rectangle<int>(436, 396, 116, 40));
    // Top right of the inner area: 670 + 32 = 702, with its top at 144.
    EXPECT_EQ(child(*panel, UpdatePanel::kCloseId).getBounds(), juce::Rectangle<int>(670, 144, 32, 34));
}

TEST(UpdatePanel, ShowsVersionsDateAndNotes) {
    Offered offered("{\"version\":\"0.3.0\",\"published_at\":\"2026-12-01\",\"notes\":[\"更快的检测\",\"修复崩溃\"]}");
    Opened opened;
    auto panel = makePanel(*offered.checker, opened);
    // A new panel is hidden until open() is called.
    EXPECT_FALSE(panel->isVisible());
    panel->open();
    EXPECT_TRUE(panel->isVisible());
    const auto labels = labelTexts(*panel);
    EXPECT_TRUE(labels.contains(juce::String::fromUTF8("发现新版本 Veltrane Align")));
    EXPECT_TRUE(labels.contains(juce::String::fromUTF8("当前版本 v0.2.1   →   最新版本 v0.3.0（2026-12-01）")));
    // Each note becomes a bulleted line under the heading, and the advice about installing follows
    // after an empty line.
    EXPECT_EQ(notesText(*panel), juce::String::fromUTF8("更新内容：\n• 更快的检测\n• 修复崩溃\n\n"
                                                        "下载新版安装包覆盖安装后，重启宿主软件即可生效。"));
}

TEST(UpdatePanel, EveryTextDrawsWithTheWindowFont) {
    Offered offered("{\"version\":\"0.3.0\",\"published_at\":\"2026-12-01\",\"notes\":[\"更快的检测\"]}");
    Opened opened;
    auto panel = makePanel(*offered.checker, opened);
    panel->open();
    // Line breaks and, below, spaces are taken out, because the question is whether the font has a
    // glyph for each visible character.
    juce::String texts = labelTexts(*panel).joinIntoString("") + notesText(*panel).removeCharacters("\n");
    for (const char* id : {UpdatePanel::kDownloadId, UpdatePanel::kIgnoreId, UpdatePanel::kCloseId})
        texts += static_cast<juce::Button&>(child(*panel, id)).getButtonText();
    EXPECT_TRUE(vtu::fontDrawsText(vtu::uiFont(15.0f, false), texts.removeCharacters(" ")));
}

// A note of blanks alone counts as no note, so the box shows the advice sentence without a heading
// or an empty bullet. The manifest has no date either, and the version line then ends without
// brackets.
TEST(UpdatePanel, WithoutNotesGivesTheAdviceSentence) {
    Offered offered("{\"version\":\"0.3.0\",\"notes\":[\"  \"]}");
    Opened opened;
    auto panel = makePanel(*offered.checker, opened);
    panel->open();
    EXPECT_TRUE(labelTexts(*panel).contains(juce::String::fromUTF8("当前版本 v0.2.1   →   最新版本 v0.3.0")));
    EXPECT_EQ(notesText(*panel),
              juce::String::fromUTF8("点击下方按钮前往 Veltrane 官网下载最新安装包，覆盖安装后重启宿主软件即可生效。"));
}

TEST(UpdatePanel, DownloadOpensOnlyAllowedLinks) {
    // One link that is accepted as served, then three that are replaced by the built-in page:
    // another host, plain http, and a scheme that is not a web address.
    const struct {
        std::string page;
        std::string opened;
    } rows[] = {
        {"https://download.veltrane.cn/align/0.3.0", "https://download.veltrane.cn/align/0.3.0"},
        {"https://evil.example/align", std::string(vtl::endpoints::kDownloadPage)},
        {"http://www.veltrane.com/align", std::string(vtl::endpoints::kDownloadPage)},
        {"javascript:alert(1)", std::string(vtl::endpoints::kDownloadPage)},
    };
    for (const auto& row : rows) {
        Offered offered("{\"version\":\"0.3.0\",\"download_page\":\"" + row.page + "\"}");
        Opened opened;
        auto panel = makePanel(*offered.checker, opened);
        panel->open();
        // Calls the handler directly, so the effect is there on return and no message loop has to
        // run.
        static_cast<juce::Button&>(child(*panel, UpdatePanel::kDownloadId)).onClick();
        // An assertion that ends the test, since the next line reads the first link.
        ASSERT_EQ(opened.links.size(), 1u) << row.page;
        EXPECT_EQ(opened.links[0].toStdString(), row.opened);
        EXPECT_FALSE(panel->isVisible());
        EXPECT_EQ(opened.closes, 1);
    }
}

TEST(UpdatePanel, DownloadWithTheSystemOpenerPassesTheLinkAsOneArgumentToNoShell) {
    const std::string fine = "https://download.veltrane.cn/align/0.3.0?os=linux#notes";
    // Two spellings of command substitution. If a shell expanded either, it would create a file
    // named pwned in the current folder; ${IFS} supplies the blank without a literal space in the
    // link.
    for (const char* command : {"$(:${IFS}>pwned)", "`:${IFS}>pwned`"}) {
        vtl::test::StandInOpener opener;
        const std::string before = std::filesystem::current_path();
        std::filesystem::current_path(opener.dir().path());
        // A served link a shell would run: the check refuses it and the built-in page opens.
        for (const std::string& page : {std::string("https://www.veltrane.com/") + command, fine}) {
            Offered offered("{\"version\":\"0.3.0\",\"download_page\":\"" + page + "\"}");
            UpdatePanel panel(*offered.checker);  // the default opener
            panel.setBounds(0, 0, 920, 580);
            panel.open();
            static_cast<juce::Button&>(child(panel, UpdatePanel::kDownloadId)).onClick();
            // The opener runs outside this call, so its record has to be waited for.
            const auto run = opener.waitForRun();
            ASSERT_TRUE(run.has_value()) << page;
            const std::string opened = page == fine ? fine : std::string(vtl::endpoints::kDownloadPage);
            // The record holds the program's name, the number of arguments and then the argument
            // itself. A count of 1 shows that the link, with its ? and #, arrived in one piece.
            EXPECT_EQ(*run, (std::vector<std::string>{"xdg-open", "1", opened})) << page;
            // Both files go before the next page is tried, so that it starts without the traces of
            // this run.
            std::filesystem::remove(opener.dir() / "complete");
            std::filesystem::remove(opener.dir() / "record");
        }
        std::filesystem::current_path(before);
        EXPECT_FALSE(std::filesystem::exists(opener.dir() / "pwned")) << command;
    }
}

// Ignoring marks the offered version as dismissed in the checker, and closes the panel once
// without opening a link.
TEST(UpdatePanel, IgnoreDismissesTheOfferedVersion) {
    Offered offered("{\"version\":\"0.3.0\"}");
    Opened opened;
    auto panel = makePanel(*offered.checker, opened);
    panel->open();
    static_cast<juce::Button&>(child(*panel, UpdatePanel::kIgnoreId)).onClick();
    EXPECT_TRUE(offered.checker->status().dismissed);
    EXPECT_FALSE(panel->isVisible());
    EXPECT_EQ(opened.closes, 1);
    EXPECT_TRUE(opened.links.empty());
}

// One panel is opened and closed three times, which also shows that it can be reopened. Each way
// of closing must call onClose exactly once.
TEST(UpdatePanel, CloseButtonEscapeAndAPressOutsideTheCardClose) {
    Offered offered("{\"version\":\"0.3.0\"}");
    Opened opened;
    auto panel = makePanel(*offered.checker, opened);

    panel->open();
    static_cast<juce::Button&>(child(*panel, UpdatePanel::kCloseId)).onClick();
    EXPECT_FALSE(panel->isVisible());

    panel->open();
    // Other keys are reported as not handled and leave the panel open.
    EXPECT_FALSE(panel->keyPressed(juce::KeyPress('a')));
    EXPECT_FALSE(panel->keyPressed(juce::KeyPress(juce::KeyPress::returnKey)));
    EXPECT_TRUE(panel->isVisible());
    EXPECT_TRUE(panel->keyPressed(juce::KeyPress(juce::KeyPress::escapeKey)));
    EXPECT_FALSE(panel->isVisible());

    // Builds a single left-over-free press at a point in the panel's coordinates and hands it to
    // mouseDown directly, with no real pointer involved.
    const auto press = [&](juce::Point<float> at) {
        auto source = juce::Desktop::getInstance().getMainMouseSource();
        const juce::MouseEvent e(source, at, {}, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, panel.get(), panel.get(),
                                 juce::Time::getCurrentTime(), at, juce::Time::getCurrentTime(), 1, false);
        panel->mouseDown(e);
    };
    panel->open();
    // The card covers x 190 to 730 and y 120 to 460, so this point is just inside its top left
    // corner and the next press lies outside it.
    press({200.0f, 130.0f});  // on the card
    EXPECT_TRUE(panel->isVisible());
    press({100.0f, 100.0f});  // on the dimmed editor
    EXPECT_FALSE(panel->isVisible());
    EXPECT_EQ(opened.closes, 3);
    EXPECT_TRUE(offered.checker->status().updateAvailable);  // closing dismisses nothing
    EXPECT_FALSE(offered.checker->status().dismissed);
}

TEST(UpdatePanel, SnapshotDimsTheWindowAndDrawsTheCard) {
    Offered offered("{\"version\":\"0.3.0\",\"notes\":[\"更快的检测\"]}");
    Opened opened;
    juce::Component window;  // stands in for the editor underneath
    vtu::UiLookAndFeel lookAndFeel;
    window.setLookAndFeel(&lookAndFeel);
    window.setBounds(0, 0, 920, 580);
    auto panel = makePanel(*offered.checker, opened);
    // Added without being made visible, so that open() is what shows it. The window does not own
    // the panel; the unique_ptr does.
    window.addChildComponent(*panel);
    panel->open();
    const juce::Image image = window.createComponentSnapshot(window.getLocalBounds(), true, 1.0f);
    // The bare window paints nothing here, so the pixel's alpha is the panel's own: 0.55 × 255 =
    // 140.25, with one step of tolerance for rounding.
    EXPECT_NEAR(image.getPixelAt(5, 5).getAlpha(), 0.55 * 255, 1.0);  // black, dimming what lies under it
    // x = 200 lies between the card's left edge at 190 and the inner area's at 218, where there is
    // just the fill.
    EXPECT_EQ(image.getPixelAt(200, 300).getARGB(), 0xff1a1d22u);     // card fill, left of the notes
    EXPECT_EQ(image.getPixelAt(230, 380).getARGB(), 0xff121418u);     // notes background
    vt::uitest::writeSnapshot(image, "update_panel_alone");
    window.removeChildComponent(panel.get());
    // The look-and-feel is declared after the window and so destroyed first; the window must let
    // go of it before that.
    window.setLookAndFeel(nullptr);
}

// A long Chinese note wraps as Chinese text wraps: its bullet keeps the first characters
// on its line, and every line of the notes stays inside the box.
TEST(UpdatePanel, LongChineseNotesWrapBetweenCharacters) {
    Offered offered(
        "{\"version\":\"0.3.0\",\"notes\":["
        "\"检测时会持续显示侧链电平，参考轨没有信号时立即提示，帮助你在停止之前就发现路由问题，"
        "不必等到分析结束\",\"修复崩溃\"]}");
    Opened opened;
    vtu::UiLookAndFeel lookAndFeel;
    auto panel = makePanel(*offered.checker, opened);
    panel->setLookAndFeel(&lookAndFeel);
    panel->open();
    juce::TextEditor* notes = nullptr;
    for (auto* c : panel->getChildren())
        if (auto* e = dynamic_cast<juce::TextEditor*>(c)) notes = e;
    ASSERT_NE(notes, nullptr);
    const juce::Image image = notes->createComponentSnapshot(notes->getLocalBounds(), true, 1.0f);
    vt::uitest::writeSnapshot(image, "update_panel_long_notes");

    // Rows of text: runs of rows with ink (anything well off the box's background),
    // each with the rightmost column its ink reaches.
    const juce::Colour background(0xff121418);
    // Brightness is the largest colour component over 255. The background's is 0x18 / 255, about
    // 0.09, so ink has to be brighter than about 0.29, which leaves out faint edges of the glyphs.
    auto ink = [&](juce::Colour c) { return std::abs(c.getBrightness() - background.getBrightness()) > 0.2f; };
    struct Line {
        int top, bottom, right;
    };
    std::vector<Line> lines;
    const int inside = image.getWidth() - 3;  // left of the outline and the scroll bar's edge
    for (int y = 2; y < image.getHeight() - 2; ++y) {
        int right = -1;
        for (int x = 2; x < inside; ++x)
            if (ink(image.getPixelAt(x, y))) right = x;
        if (right < 0) continue;
        // A row directly below the last inked one extends that line; after an empty row a new line
        // begins. Rows 10 to 20 and 24 to 34 thus give two lines.
        if (!lines.empty() && lines.back().bottom == y - 1) {
            lines.back().bottom = y;
            lines.back().right = std::max(lines.back().right, right);
        } else {
            lines.push_back({y, y, right});
        }
    }
    ASSERT_GE(lines.size(), 5u);  // the heading, the long note on two lines or more, the short note, the advice
    EXPECT_GT(lines[1].right, image.getWidth() / 2) << "the bullet stands alone on its line";
    EXPECT_GT(lines[2].right, image.getWidth() / 5) << "the note's second line";
    const juce::String text = notes->getText();
    // The same check on the text itself: no line of it may consist of a bullet.
    for (const auto& line : juce::StringArray::fromLines(text))
        EXPECT_NE(line.trim(), juce::String::fromUTF8("•")) << text;
    EXPECT_TRUE(text.contains(juce::String::fromUTF8("• 修复崩溃\n")));
    panel->setLookAndFeel(nullptr);
}

}  // namespace
