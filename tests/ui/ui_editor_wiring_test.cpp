// The window over the real processor: detect toggles "detect"; in the offline variant,
// analyse and render call the attached host's callbacks, a host pass disables them, and
// an analysed clip with two targets shows the view, the bar and the target box.
#include <gtest/gtest.h>

#include "EditorTexts.h"
#include "Parameters.h"
#include "PluginEditor.h"
#include "offline_host_adapter.h"
#include "processor_harness.h"
#include "support/test_signals.h"
#include "ui_fixtures.h"

namespace vt::plugintest {
namespace {

using vtu::utf8;

std::unique_ptr<VeltraneAlignEditor> openWindow(VeltraneAlignProcessor& p) {
    auto editor = std::make_unique<VeltraneAlignEditor>(p);
    editor->setVisible(true);
    return editor;
}

TEST(EditorWiring, DetectButtonTogglesDetect) {
    auto p = makeProcessor();
    prepare(*p, 48000.0);
    auto window = openWindow(*p);
    auto& detect = window->controls().analyze;
    uitest::pressReturn(detect);
    EXPECT_GT(parameterValue(*p, vtp::ParamId::detect), 0.5f);
    p->timerCallback();
    window->refresh();
    EXPECT_EQ(detect.getButtonText(), utf8(vtu::text::stopAndAnalyze));
    uitest::pressReturn(detect);
    EXPECT_LT(parameterValue(*p, vtp::ParamId::detect), 0.5f);
    p->timerCallback();  // too short a capture: back to idle, with the reason in the guide
    window->refresh();
    EXPECT_EQ(detect.getButtonText(), utf8(vtu::text::detect));
    EXPECT_TRUE(window->controls().guide.isVisible());
    EXPECT_EQ(window->controls().guide.content().error, p->errorText());
    EXPECT_TRUE(p->errorText().isNotEmpty());
}

TEST(EditorWiring, OfflineButtonsCallTheHostAndAResultShowsItsTargets) {
    auto p = makeOfflineProcessor();
    auto window = openWindow(*p);
    auto c = window->controls();
    EXPECT_FALSE(c.analyze.isEnabled() || c.render.isEnabled());  // no host yet

    OfflineTestHost host(*p);
    host.attach();
    window->refresh();
    ASSERT_TRUE(c.analyze.isEnabled() && c.render.isEnabled());
    uitest::pressReturn(c.analyze);
    uitest::pressReturn(c.render);
    EXPECT_EQ(host.analyzeRequests.load(), 1);
    EXPECT_EQ(host.renderRequests.load(), 1);

    // Three clip channels, the key input in the middle; both targets offset from it.
    const long long n = 3 * 48000;
    const auto key = testing::whiteNoise(n, 5, 0.4f);
    const Channels clip = {testing::delayed(key, 30.0), key, testing::scaled(testing::delayed(key, -12.0), -1.0f)};

    p->asBeginAnalysis(3, 1, 48000.0);
    window->refresh();
    EXPECT_FALSE(c.analyze.isEnabled() || c.render.isEnabled());
    EXPECT_TRUE(c.guide.content().busy);
    p->asEndAnalysis();  // an empty pass: ends the pass flag
    host.analyse(clip, 1);
    window->refresh();

    ASSERT_TRUE(c.waveform.isVisible());
    EXPECT_TRUE(c.analyze.isEnabled());
    EXPECT_TRUE(c.target.isVisible());
    EXPECT_EQ(c.target.getNumItems(), 2);
    EXPECT_TRUE(window->cachedSummary().valid);
    EXPECT_FALSE(window->diagnosticBarArea().isEmpty());
    uitest::writeSnapshot(uitest::snapshot(*window), "editor_offline_two_targets_analysed");

    // The second target, picked by the user, is what the bar describes.
    c.target.setSelectedItemIndex(1, juce::sendNotificationSync);
    EXPECT_EQ(window->cachedSummary().polarity, -1);
    c.target.setSelectedItemIndex(0, juce::sendNotificationSync);
    EXPECT_EQ(window->cachedSummary().polarity, 1);
    host.detach();
}

}  // namespace
}  // namespace vt::plugintest
