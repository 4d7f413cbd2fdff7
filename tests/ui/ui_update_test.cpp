// The window's update button and panel over the shared update checker (kept offline by
// offline_updates): offered, dismissed, checking and failed states, the panel's buttons
// inside the window, and windows that come and go while a check hangs.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "EditorTexts.h"
#include "PluginEditor.h"
#include "offline_updates.h"
#include "support/endpoints.h"
#include "support/update_checker.h"
#include "ui_fixtures.h"

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter();

namespace {

using namespace vt::uitest;
using vtu::utf8;
namespace updates = vt::uitest::updates;

const std::string kOffered =
    "{\"version\":\"0.3.0\",\"published_at\":\"2026-12-01\",\"download_page\":\"https://download.veltrane.cn/align\","
    "\"notes\":[\"更快的检测\",\"修复离线渲染的崩溃\"]}";

bool waitIdle() {
    for (int i = 0; i < 5000 && vtl::UpdateChecker::shared().status().checking; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return !vtl::UpdateChecker::shared().status().checking;
}

// Every test starts from a checker that knows nothing and has no check pending.
class UpdateWindow : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(waitIdle());
        updates::reset();
        juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_Undefined);
        processor.reset(dynamic_cast<VeltraneAlignProcessor*>(createPluginFilter()));
        auto s = std::make_unique<FakeSource>();
        editor = std::make_unique<VeltraneAlignEditor>(*processor, std::move(s));
        editor->setVisible(true);
        ASSERT_TRUE(waitIdle());  // the window's own automatic check, which fails offline
        editor->refresh();
        editor->controls().updatePanel.setLinkOpener([this](const juce::String& url) { opened.add(url); });
    }
    void TearDown() override {
        updates::release();
        editor.reset();
        processor.reset();
    }

    juce::TextButton& button() { return editor->controls().update; }
    vtu::UpdatePanel& panel() { return editor->controls().updatePanel; }
    juce::Button& panelButton(const char* id) { return *dynamic_cast<juce::Button*>(panel().findChildWithID(id)); }

    std::unique_ptr<VeltraneAlignProcessor> processor;
    std::unique_ptr<VeltraneAlignEditor> editor;
    juce::StringArray opened;
};

TEST_F(UpdateWindow, OfferedVersionShowsTheButtonAndItsPanel) {
    EXPECT_FALSE(button().isVisible());
    updates::offer(kOffered);
    editor->refresh();
    ASSERT_TRUE(button().isVisible());
    EXPECT_EQ(button().getButtonText(), utf8("新版本 v0.3.0"));
    EXPECT_EQ(button().getTooltip(), utf8("发现新版本，点击查看更新内容并前往官网下载"));
    // It sits at the header's right end, left of it the phase toggle.
    EXPECT_EQ(button().getRight(), editor->getWidth() - 16);
    EXPECT_LE(editor->controls().phase.getRight(), button().getX() - 10);
    writeSnapshot(snapshot(*editor), "update_offered");

    button().onClick();
    EXPECT_TRUE(panel().isVisible());
    EXPECT_EQ(panel().getBounds(), editor->getLocalBounds());
    // In front of every control; only always-on-top helpers (tooltips, the resize corner) stay above.
    for (int i = editor->getIndexOfChildComponent(&panel()) + 1; i < editor->getNumChildComponents(); ++i)
        EXPECT_TRUE(editor->getChildComponent(i)->isAlwaysOnTop()) << i;
    const juce::Image open = snapshot(*editor);
    writeSnapshot(open, "update_panel_open");
    const auto card = panel().cardBounds();
    EXPECT_EQ(open.getPixelAt(card.getX() + 10, card.getBottom() - 10).getARGB(), 0xff1a1d22u);
    EXPECT_NE(open.getPixelAt(5, 300).getARGB(), 0xff121418u);  // the window behind is dimmed
}

TEST_F(UpdateWindow, NarrowWindowShortensTheButton) {
    updates::offer(kOffered);
    editor->refresh();
    editor->setSize(779, 500);
    EXPECT_EQ(button().getButtonText(), utf8("有更新"));
    editor->setSize(780, 500);
    EXPECT_EQ(button().getButtonText(), utf8("新版本 v0.3.0"));
}

TEST_F(UpdateWindow, DownloadOpensTheOfferedPageAndKeepsTheOffer) {
    updates::offer(kOffered);
    editor->refresh();
    button().onClick();
    panelButton(vtu::UpdatePanel::kDownloadId).onClick();
    EXPECT_EQ(opened, juce::StringArray("https://download.veltrane.cn/align"));
    EXPECT_FALSE(panel().isVisible());
    EXPECT_TRUE(button().isVisible());
}

TEST_F(UpdateWindow, UnsafePageFromTheNetworkOpensTheBuiltInPage) {
    updates::offer("{\"version\":\"0.3.0\",\"download_page\":\"https://veltrane.com.evil.example/\"}");
    editor->refresh();
    button().onClick();
    panelButton(vtu::UpdatePanel::kDownloadId).onClick();
    EXPECT_EQ(opened, juce::StringArray(juce::String(std::string(vtl::endpoints::kDownloadPage))));
}

TEST_F(UpdateWindow, IgnoringTheVersionHidesTheButton) {
    updates::offer(kOffered);
    editor->refresh();
    button().onClick();
    panelButton(vtu::UpdatePanel::kIgnoreId).onClick();
    EXPECT_FALSE(panel().isVisible());
    EXPECT_FALSE(button().isVisible());  // hidden by the panel's onClose, before any tick
    EXPECT_TRUE(vtl::UpdateChecker::shared().status().dismissed);
    writeSnapshot(snapshot(*editor), "update_dismissed");
    EXPECT_TRUE(opened.isEmpty());

    updates::offer("{\"version\":\"0.3.1\"}");  // a newer release offers itself again
    editor->refresh();
    EXPECT_TRUE(button().isVisible());
    EXPECT_EQ(button().getButtonText(), utf8("新版本 v0.3.1"));
}

TEST_F(UpdateWindow, FailedCheckKeepsWhatWasKnown) {
    updates::answer({0, "", "Could not resolve host"});
    const auto result = vtl::UpdateChecker::shared().checkNow();
    EXPECT_FALSE(result.ok);
    editor->refresh();
    EXPECT_FALSE(button().isVisible());
    writeSnapshot(snapshot(*editor), "update_failed_nothing_known");

    updates::offer(kOffered);
    updates::answer({503, "", ""});
    EXPECT_EQ(vtl::UpdateChecker::shared().checkNow().message, "暂时无法检查更新（HTTP 503）");
    editor->refresh();
    EXPECT_TRUE(button().isVisible());
}

TEST_F(UpdateWindow, WindowStaysLiveWhileACheckHangs) {
    updates::offer(kOffered);
    updates::stall();
    vtl::UpdateChecker::shared().checkNowAsync();
    for (int i = 0; i < 200 && updates::fetchCount() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    editor->refresh();
    EXPECT_TRUE(vtl::UpdateChecker::shared().status().checking);
    EXPECT_TRUE(button().isVisible());  // the known offer stays while checking
    writeSnapshot(snapshot(*editor), "update_checking");
    button().onClick();
    EXPECT_TRUE(panel().isVisible());
    EXPECT_TRUE(vtl::UpdateChecker::shared().status().checking);
}

// Hosts open and close windows and instances at will; none of that may wait for a
// transfer that hangs.
TEST_F(UpdateWindow, InstancesAndWindowsComeAndGoWhileACheckHangs) {
    updates::stall();
    const int fetchesBefore = updates::fetchCount();
    vtl::UpdateChecker::shared().checkNowAsync();
    for (int i = 0; i < 2000 && updates::fetchCount() == fetchesBefore; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(updates::fetchCount(), fetchesBefore + 1);
    for (int i = 0; i < 20; ++i) {
        std::unique_ptr<VeltraneAlignProcessor> p(dynamic_cast<VeltraneAlignProcessor*>(createPluginFilter()));
        std::unique_ptr<juce::AudioProcessorEditor> e(p->createEditorIfNeeded());
        ASSERT_NE(e, nullptr);
        dynamic_cast<VeltraneAlignEditor&>(*e).refresh();
        p->editorBeingDeleted(e.get());
        e.reset();
    }
    // Everything above ran while the one transfer still hung, and no window queued another.
    EXPECT_TRUE(vtl::UpdateChecker::shared().status().checking);
    EXPECT_EQ(updates::fetchCount(), fetchesBefore + 1);
}

// With automatic checks turned off the window asks nobody when it opens; its button
// offers a check, and the check it runs on a click finds the update as usual.
TEST_F(UpdateWindow, AutomaticChecksOffLeaveTheCheckToTheButton) {
    updates::reset();  // nothing known, no attempt: a window would check at once
    ::setenv("VELTRANE_UPDATE_CHECK", "0", 1);
    const int fetchesBefore = updates::fetchCount();
    auto quiet = std::make_unique<VeltraneAlignEditor>(*processor, std::make_unique<FakeSource>());
    ::unsetenv("VELTRANE_UPDATE_CHECK");
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(updates::fetchCount(), fetchesBefore);
    quiet->refresh();
    juce::TextButton& check = quiet->controls().update;
    ASSERT_TRUE(check.isVisible());
    EXPECT_EQ(check.getButtonText(), utf8("检查更新"));
    EXPECT_FALSE(check.getTooltip().isEmpty());  // the switch, or what the last check said

    updates::answer({200, kOffered, ""});
    check.onClick();
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(updates::fetchCount(), fetchesBefore + 1);
    quiet->refresh();
    EXPECT_EQ(check.getButtonText(), utf8("新版本 v0.3.0"));
    check.onClick();
    EXPECT_TRUE(quiet->controls().updatePanel.isVisible());
}

TEST_F(UpdateWindow, EscapeAndAPressOutsideTheCardCloseThePanel) {
    updates::offer(kOffered);
    editor->refresh();
    button().onClick();
    EXPECT_TRUE(panel().keyPressed(juce::KeyPress(juce::KeyPress::escapeKey)));
    EXPECT_FALSE(panel().isVisible());
    button().onClick();
    panel().mouseDown(mouseAt(panel(), {4.0f, 4.0f}));
    EXPECT_FALSE(panel().isVisible());
    EXPECT_TRUE(button().isVisible());  // closing dismisses nothing
}

}  // namespace
