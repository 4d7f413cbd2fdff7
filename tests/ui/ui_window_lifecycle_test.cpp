// The window over the real processor: opened and closed many times while a live
// detection captures and analyses, it neither crashes nor keeps anything alive, and
// the window that is open at the end shows the result.
#include <gtest/gtest.h>

#include "EditorTexts.h"
#include "Parameters.h"
#include "PluginEditor.h"
#include "processor_harness.h"
#include "support/test_signals.h"
#include "ui_fixtures.h"

namespace vt::plugintest {
namespace {

Channels noise(double seconds, std::uint32_t seed) {
    return {testing::whiteNoise(static_cast<long long>(seconds * 48000.0), seed)};
}

// Opens the window the way a host does, lets it tick, and closes it.
void openAndClose(VeltraneAlignProcessor& p, int ticks) {
    std::unique_ptr<juce::AudioProcessorEditor> editor(p.createEditorIfNeeded());
    ASSERT_NE(editor, nullptr);
    editor->setVisible(true);
    for (int i = 0; i < ticks; ++i) dynamic_cast<VeltraneAlignEditor&>(*editor).refresh();
    (void)uitest::snapshot(*editor);
    p.editorBeingDeleted(editor.get());
}

TEST(WindowLifecycle, OpenAndCloseWhileADetectionRuns) {
    auto p = makeProcessor();
    prepare(*p, 48000.0);
    ASSERT_TRUE(p->hasEditor());
    const Channels target = noise(3.0, 7);
    const Channels reference = {testing::scaled(testing::delayed(target[0], 120), -1.0f)};

    setParameter(*p, vtp::ParamId::detect, 1.0f);
    p->timerCallback();
    ASSERT_EQ(p->captureState(), CaptureState::Capturing);
    // Capture in pieces, with the window coming and going between them.
    const size_t piece = 48000 / 2;
    for (size_t at = 0; at < target[0].size(); at += piece) {
        const size_t n = std::min(piece, target[0].size() - at);
        const Channels t = {{target[0].begin() + static_cast<long>(at), target[0].begin() + static_cast<long>(at + n)}};
        const Channels r = {
            {reference[0].begin() + static_cast<long>(at), reference[0].begin() + static_cast<long>(at + n)}};
        process(*p, t, r, 512);
        p->timerCallback();
        openAndClose(*p, 2);
    }
    setParameter(*p, vtp::ParamId::detect, 0.0f);
    p->timerCallback();
    int windows = 0;
    while (p->captureState() == CaptureState::Analyzing) {
        openAndClose(*p, 1);
        ++windows;
        p->timerCallback();
    }
    ASSERT_TRUE(waitForAnalysis(*p));
    EXPECT_TRUE(p->isApplied());

    // The window open at the end shows what the detection found.
    std::unique_ptr<juce::AudioProcessorEditor> editor(p->createEditorIfNeeded());
    auto& window = dynamic_cast<VeltraneAlignEditor&>(*editor);
    window.refresh();
    EXPECT_EQ(window.controls().analyze.getButtonText(), vtu::utf8(vtu::text::detect));
    EXPECT_TRUE(window.controls().clear.isEnabled());
    p->editorBeingDeleted(editor.get());
    editor.reset();

    // Closing the window while the processor keeps running leaves it working.
    openAndClose(*p, 1);
    EXPECT_EQ(p->getActiveEditor(), nullptr);
    RecordProperty("windows_opened_during_analysis", windows);
}

TEST(WindowLifecycle, ProcessorOutlivesManyWindowsInBothVariants) {
    for (bool offline : {false, true}) {
        auto p = makeProcessor(offline);
        prepare(*p, 48000.0);
        for (int i = 0; i < 25; ++i) openAndClose(*p, 3);
        EXPECT_EQ(p->getActiveEditor(), nullptr);
    }
}

// The framework's splash (off under the GPL) would sit over the footer buttons for the
// first seconds of every window.
TEST(WindowLifecycle, NoFrameworkSplashOverTheWindow) {
    auto p = makeProcessor(false);
    std::unique_ptr<juce::AudioProcessorEditor> editor(p->createEditorIfNeeded());
    ASSERT_NE(editor, nullptr);
    for (auto* child : editor->getChildren()) EXPECT_EQ(dynamic_cast<juce::JUCESplashScreen*>(child), nullptr);
    p->editorBeingDeleted(editor.get());
}

}  // namespace
}  // namespace vt::plugintest
