// The window over a hand-set source: both variants at their sizes in the key states
// (layout that neither overlaps nor leaves the window, the right controls shown), every
// button's action, the refresh that repaints nothing when nothing changed, and bad input.
#include <gtest/gtest.h>

#include <functional>

#include "EditorTexts.h"
#include "Parameters.h"
#include "PluginEditor.h"
#include "ui_fixtures.h"

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter();

namespace {

using namespace vt::uitest;
using vtu::utf8;

// The factory function takes no arguments, so the variant is chosen through JUCE's type for the
// next plugin: AAX gives the offline variant, Undefined the live one. The type is set back
// afterwards so that a processor made later does not inherit AAX.
std::unique_ptr<VeltraneAlignProcessor> makeProcessor(bool offline) {
    juce::AudioProcessor::setTypeOfNextNewPlugin(offline ? juce::AudioProcessor::wrapperType_AAX
                                                         : juce::AudioProcessor::wrapperType_Undefined);
    std::unique_ptr<VeltraneAlignProcessor> p(dynamic_cast<VeltraneAlignProcessor*>(createPluginFilter()));
    juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_Undefined);
    return p;
}

// A processor (for the parameters and the variant), a hand-set source and the window.
struct Window {
    explicit Window(bool offline) : processor(makeProcessor(offline)) {
        auto s = std::make_unique<FakeSource>();
        // Kept before ownership moves into the editor, so that tests can go on changing the
        // source. The pointer is good only while the editor lives.
        source = s.get();
        editor = std::make_unique<VeltraneAlignEditor>(*processor, std::move(s));
        editor->setVisible(true);
    }
    // The editor was built on the processor, so it has to go first.
    ~Window() { editor.reset(); }
    // The members of Controls are references to the live components (the layout check compares
    // their addresses with the editor's children), so a copy taken once stays current through
    // later refreshes.
    VeltraneAlignEditor::Controls controls() { return editor->controls(); }
    // Gives every target the same data and the same summary. The id is the identity of the visual:
    // the same contents under a new id count as a new result and repaint the window.
    void showResult(int targets = 1, std::uint64_t id = 1, DiagnosticSummary summary = readySummary()) {
        VisualSetup setup;
        setup.id = id;
        setup.targets.assign(static_cast<size_t>(targets), {{0.1, 0.2}, {0.25, 0.5}});
        setup.segmentStarts = {0.0, 0.5};
        source->shown = makeTestVisual(setup);
        source->summaries.assign(static_cast<size_t>(targets), summary);
        editor->refresh();
    }

    std::unique_ptr<VeltraneAlignProcessor> processor;
    FakeSource* source = nullptr;
    std::unique_ptr<VeltraneAlignEditor> editor;
};

// ---- The key states, in both variants and at three sizes ---------------------------

struct KeyState {
    const char* name;
    // Runs on a freshly made window, so it sets only what differs from an idle source without a
    // result. The check follows after a refresh and the layout test.
    std::function<void(Window&)> set;
    std::function<void(Window&)> check;
};

const KeyState kStates[] = {
    {"NoResultWithTheGuideAndItsError",
     [](Window& w) { w.source->error = utf8("采集不足 1 秒（宿主需处于播放状态），请播放更长的段落后再检测"); },
     [](Window& w) {
         auto c = w.controls();
         EXPECT_TRUE(c.guide.isVisible());
         EXPECT_FALSE(c.waveform.isVisible());
         EXPECT_FALSE(c.zoomIn.isVisible() || c.zoomOut.isVisible() || c.zoomFit.isVisible() || c.force.isVisible());
         EXPECT_TRUE(w.editor->diagnosticBarArea().isEmpty());
         EXPECT_EQ(c.guide.content().error, w.source->error);
         EXPECT_EQ(c.guide.content().steps.size(), 3);
         // Comparing the two booleans covers both variants in one line: the tip has text offline
         // and is empty live.
         EXPECT_EQ(c.guide.content().tip.isNotEmpty(), w.editor->isOfflineVariant());
     }},
    {"ReadyResult", [](Window& w) { w.showResult(); },
     [](Window& w) {
         auto c = w.controls();
         EXPECT_TRUE(c.waveform.isVisible() && c.zoomIn.isVisible());
         // With one target there is nothing to choose, and an applied result needs no forcing, so
         // both controls stay away.
         EXPECT_FALSE(c.guide.isVisible() || c.force.isVisible() || c.target.isVisible());
         EXPECT_EQ(w.editor->diagnosticBarArea().getHeight(), 38);
     }},
    {"LowConfidenceWithTheForceButton",
     [](Window& w) {
         auto s = readySummary();
         s.applied = false;
         s.lowConfidence = s.canForce = true;
         s.confidence = 0.31;
         s.message = utf8("置信度不足，未自动应用（可点击「强制应用」或扩大范围重试）");
         w.showResult(1, 1, s);
     },
     [](Window& w) {
         auto c = w.controls();
         ASSERT_TRUE(c.force.isVisible());
         EXPECT_EQ(c.force.getButtonText(), utf8("强制应用"));
         EXPECT_TRUE(w.editor->diagnosticBarArea().contains(c.force.getBounds()));
     }},
    {"ForcedResult",
     [](Window& w) {
         auto s = readySummary();
         // The summary remains applied, as readySummary gives it. It is the forced flag that turns
         // the button's text from applying to withdrawing.
         s.lowConfidence = s.canForce = s.forced = true;
         s.message = utf8("已强制应用（低置信度结果，建议试听确认）");
         w.showResult(1, 1, s);
     },
     [](Window& w) { EXPECT_EQ(w.controls().force.getButtonText(), utf8("取消强制")); }},
    {"StaleParameters",
     [](Window& w) {
         auto s = readySummary();
         s.stale = true;
         s.message = utf8("参数已变更，请重新「检测」");
         w.showResult(1, 1, s);
     },
     [](Window& w) {
         // The bar's outline turns to the warning colour.
         const auto image = snapshot(*w.editor);
         const auto bar = w.editor->diagnosticBarArea();
         const auto edge = image.getPixelAt(bar.getCentreX(), bar.getY());
         // Red above 150 and more than 60 above blue accepts a warm hue without fixing the exact
         // shade, since the outline may be blended with what lies under it.
         EXPECT_GT(edge.getRed(), 150) << edge.toDisplayString(true);
         EXPECT_GT(edge.getRed(), edge.getBlue() + 60);
     }},
    {"PassOrAnalysisRunning",
     [](Window& w) {
         // A running pass is what blocks the offline buttons, and the analysing state is what
         // blocks the live one. Setting both lets one row serve both variants.
         w.source->passActive = true;
         w.source->capture = CaptureState::Analyzing;
     },
     [](Window& w) {
         auto c = w.controls();
         EXPECT_TRUE(c.guide.isVisible());
         EXPECT_TRUE(c.guide.content().busy);
         EXPECT_FALSE(c.analyze.isEnabled());
         if (w.editor->isOfflineVariant()) {
             EXPECT_FALSE(c.render.isEnabled());
         } else {
             EXPECT_EQ(c.analyze.getButtonText(), utf8("分析中…"));
         }
     }},
    {"SeveralTargetsWithTheTargetBox", [](Window& w) { w.showResult(3); },
     [](Window& w) {
         auto c = w.controls();
         ASSERT_TRUE(c.target.isVisible());
         EXPECT_EQ(c.target.getNumItems(), 3);
         // Items are indexed from 0 but labelled from 1, so index 2 reads as target 3.
         EXPECT_EQ(c.target.getItemText(2), utf8("目标 3"));
         EXPECT_EQ(c.target.getSelectedItemIndex(), 0);
     }},
};

struct Size {
    const char* name;
    int width, height;
};
// The names become part of the test names and the snapshot file names, so they must differ from
// each other and keep to letters, digits and underscores, as GoogleTest requires.
const Size kSizes[] = {{"default", 920, 580}, {"smallest", 700, 440}, {"large", 1600, 1000}};

// Every visible child, the logo and the bar: inside the window, none over another (the
// force button sits inside the bar).
void expectCleanLayout(VeltraneAlignEditor& editor) {
    std::vector<std::pair<juce::String, juce::Rectangle<int>>> rects;
    auto c = editor.controls();
    for (auto* child : editor.getChildren()) {
        // The force button is held against the bar at the end instead. The update panel is exempt
        // from the overlap rule.
        if (!child->isVisible() || child == &c.force || child == &c.updatePanel) continue;
        if (dynamic_cast<juce::TooltipWindow*>(child) != nullptr) continue;
        // The host-style resize corner sits over the window's corner, as in every window.
        if (dynamic_cast<juce::ResizableCornerComponent*>(child) != nullptr) continue;
        // The framework's own splash (Debian's build shows it for its first seconds).
        if (child->getName().isEmpty() && juce::String(typeid(*child).name()).contains("SplashScreen")) continue;
        // A readable name for the failure message: the text for a button, and the C++ type when
        // there is neither text nor name.
        auto name = child->getName();
        if (auto* b = dynamic_cast<juce::Button*>(child)) name = b->getButtonText();
        if (name.isEmpty()) name = typeid(*child).name();
        rects.emplace_back(name, child->getBounds());
    }
    // The logo and the bar are not among the editor's children, so their areas are added by hand.
    if (editor.hasLogo()) rects.emplace_back("logo", editor.logoArea());
    rects.emplace_back("bar", editor.diagnosticBarArea());

    const auto window = editor.getLocalBounds();
    for (size_t i = 0; i < rects.size(); ++i) {
        const auto& [name, r] = rects[i];
        // An empty rectangle takes up no room; the bar has one as long as there is no result.
        if (r.isEmpty()) continue;
        EXPECT_TRUE(window.contains(r)) << name << " " << r.toString() << " leaves the window";
        // Starting behind i tests each pair once and never a rectangle against itself.
        for (size_t j = i + 1; j < rects.size(); ++j) {
            if (rects[j].second.isEmpty()) continue;
            EXPECT_FALSE(r.intersects(rects[j].second))
                << name << " " << r.toString() << " overlaps " << rects[j].first << " " << rects[j].second.toString();
        }
    }
    if (c.force.isVisible()) {
        EXPECT_TRUE(editor.diagnosticBarArea().contains(c.force.getBounds()));
    }
}

using LayoutParam = std::tuple<bool, Size>;
// The parameter is the variant (true for offline) and a window size. Two variants and three sizes
// make 6 tests, and each goes through all the key states.
class EditorLayout : public ::testing::TestWithParam<LayoutParam> {};

TEST_P(EditorLayout, KeyStatesLayOutCleanlyAndShowTheirControls) {
    const auto [offline, size] = GetParam();
    for (const auto& state : kStates) {
        SCOPED_TRACE(state.name);
        Window w(offline);
        // The size is set before the state, so a result is laid out for the first time at the size
        // under test.
        w.editor->setSize(size.width, size.height);
        state.set(w);
        // Some states only change the source, and the editor picks that up on a refresh. For those
        // that went through showResult this is a second refresh, which must do no harm.
        w.editor->refresh();
        ASSERT_EQ(w.editor->getWidth(), size.width);
        expectCleanLayout(*w.editor);
        state.check(w);
        const auto image = snapshot(*w.editor);
        writeSnapshot(image, juce::String(offline ? "editor_offline_" : "editor_live_") + size.name + "_" + state.name);

        // The view opens on 40 ms about the start of the signal: silent on the left half,
        // drawn on the right half.
        auto c = w.controls();
        if (c.waveform.isVisible()) {
            // The main area is given relative to the waveform, while the snapshot covers the whole
            // editor, so it is moved by the waveform's position first.
            const auto main = c.waveform.getMainArea().translated(c.waveform.getX(), c.waveform.getY());
            const int y = static_cast<int>(main.getCentreY() - main.getHeight() / 4);
            // The columns are split at 45% of the width rather than at the middle, which leaves a
            // margin of 5% before the signal's start.
            int litLeft = 0, litRight = 0;
            for (int x = static_cast<int>(main.getX()); x < static_cast<int>(main.getRight()); ++x) {
                // Envelopes are far brighter than the band's fill and its grid lines.
                if (image.getPixelAt(x, y).getBrightness() < 0.35f) continue;
                (x < main.getX() + 0.45f * main.getWidth() ? litLeft : litRight) += 1;
            }
            EXPECT_EQ(litLeft, 0);
            // At least about half of the right part must be lit, not all of it, as an envelope may
            // dip below this row. In an area 1000 pixels wide the split is at 450, and more than
            // 225 lit columns are needed.
            EXPECT_GT(litRight, 0.5f * 0.45f * main.getWidth());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Editor, EditorLayout, ::testing::Combine(::testing::Bool(), ::testing::ValuesIn(kSizes)),
                         [](const auto& info) {
                             // Gives names such as Offline_smallest, so a single variant and size
                             // can be picked with a test filter.
                             return std::string(std::get<0>(info.param) ? "Offline_" : "Live_") +
                                    std::get<1>(info.param).name;
                         });

TEST(Editor, VariantsDifferInTheirControls) {
    Window live(false), offline(true);
    auto l = live.controls();
    auto o = offline.controls();
    EXPECT_TRUE(l.compare.isVisible() && l.clear.isVisible());
    EXPECT_FALSE(l.processMode.isVisible() || l.render.isVisible());
    EXPECT_TRUE(o.processMode.isVisible() && o.render.isVisible());
    EXPECT_FALSE(o.compare.isVisible() || o.clear.isVisible());
    EXPECT_EQ(l.analyze.getButtonText(), utf8("检测"));
    EXPECT_EQ(o.analyze.getButtonText(), utf8("分析"));
    // No size has been set here: this is the one the editor opens with, the same as the default
    // row of kSizes.
    EXPECT_EQ(live.editor->getWidth(), 920);
    EXPECT_EQ(live.editor->getHeight(), 580);
    EXPECT_TRUE(live.editor->hasLogo());
    // The hidden update button and its panel are in place for the update checker.
    EXPECT_FALSE(l.update.isVisible() || l.updatePanel.isVisible());
}

// ---- Actions --------------------------------------------------------------------------

TEST(EditorActions, OfflineAnalyseAndRenderAskTheHostOnlyWhenItCanRun) {
    Window w(true);
    auto c = w.controls();
    pressReturn(c.analyze);
    pressReturn(c.render);
    EXPECT_EQ(w.source->analyzeRequests, 1);
    EXPECT_EQ(w.source->renderRequests, 1);

    // The two blocks run in turn. The second attaches the source again before it starts the pass,
    // so that the pass alone is what disables the buttons.
    for (auto blocked : {std::function<void()>([&] { w.source->attached = false; }),
                         std::function<void()>([&] { w.source->attached = true, w.source->passActive = true; })}) {
        blocked();
        w.editor->refresh();
        EXPECT_FALSE(c.analyze.isEnabled() || c.render.isEnabled());
        // Pressed although disabled: both counts must stay at the 1 they reached before the loop.
        pressReturn(c.analyze);
        pressReturn(c.render);
        EXPECT_EQ(w.source->analyzeRequests, 1);
        EXPECT_EQ(w.source->renderRequests, 1);
    }
}

TEST(EditorActions, LiveDetectButtonFollowsTheCaptureAndClearNeedsAnAlignment) {
    Window w(false);
    auto c = w.controls();
    const struct {
        CaptureState state;
        const char* text;
        bool enabled;
    } rows[] = {{CaptureState::Idle, "检测", true},
                {CaptureState::Capturing, "停止并分析", true},
                {CaptureState::Analyzing, "分析中…", false}};
    // While capturing, the same button ends the capture, so it has to stay enabled. It is locked
    // only during the analysis.
    for (const auto& r : rows) {
        w.source->capture = r.state;
        w.editor->refresh();
        EXPECT_EQ(c.analyze.getButtonText(), utf8(r.text));
        EXPECT_EQ(c.analyze.isEnabled(), r.enabled);
    }
    // The last row left the button disabled, and a press would not be counted without going back
    // to idle and refreshing.
    w.source->capture = CaptureState::Idle;
    w.editor->refresh();
    pressReturn(c.analyze);
    EXPECT_EQ(w.source->analyzeRequests, 1);

    EXPECT_FALSE(c.clear.isEnabled());
    pressReturn(c.clear);
    EXPECT_EQ(w.source->clearRequests, 0);
    // Clearing is offered only once the source reports an applied alignment, and the button learns
    // of it through the refresh.
    w.source->applied = true;
    w.editor->refresh();
    pressReturn(c.clear);
    EXPECT_EQ(w.source->clearRequests, 1);
}

TEST(EditorActions, ForceAppliesAndWithdrawsByTheCachedSummary) {
    Window w(false);
    auto s = readySummary();
    s.applied = false;
    s.lowConfidence = s.canForce = true;
    w.showResult(1, 1, s);
    auto c = w.controls();
    pressReturn(c.force);
    // The first press has asked for the force. The forced summary is then handed in by the test,
    // and after the refresh the same button asks for the opposite, which gives true and then
    // false.
    s.applied = s.forced = true;
    w.source->summaries = {s};
    w.editor->refresh();
    EXPECT_EQ(c.force.getButtonText(), utf8("取消强制"));
    pressReturn(c.force);
    // The round brackets keep the comma inside the braces from splitting the macro's argument.
    EXPECT_EQ(w.source->forceRequests, (std::vector<bool>{true, false}));
}

TEST(EditorActions, ZoomButtonsDriveTheView) {
    Window w(false);
    w.showResult();
    auto c = w.controls();
    const double length = c.waveform.getViewLength();
    pressReturn(c.zoomIn);
    EXPECT_DOUBLE_EQ(c.waveform.getViewLength(), length / 2);
    // Each press changes the view by a factor of two, and the first press here only undoes the
    // zoom in. A view of 2000 samples goes to 1000, back to 2000 and on to 4000.
    pressReturn(c.zoomOut);
    pressReturn(c.zoomOut);
    EXPECT_DOUBLE_EQ(c.waveform.getViewLength(), length * 2);
    pressReturn(c.zoomFit);
    EXPECT_DOUBLE_EQ(c.waveform.getViewStart(), 0.0);
    EXPECT_DOUBLE_EQ(c.waveform.getViewLength(), static_cast<double>(c.waveform.getVisual()->length));
}

TEST(EditorActions, ControlsAreBoundToTheParameters) {
    Window w(true);
    auto c = w.controls();
    // Reads the normalised value from 0 to 1, not the choice's index: the first entry of a box is
    // 0.0 and the last is 1.0. Box ids start at 1, because JUCE keeps 0 for no selection.
    auto value = [&](const char* id) { return w.processor->parameters.getParameter(id)->getValue(); };
    EXPECT_EQ(c.maxDelay.getSelectedId(), 2);  // the default, ±50 ms
    // The synchronous notification reaches the parameter before the next line reads it.
    c.maxDelay.setSelectedId(3, juce::sendNotificationSync);
    EXPECT_FLOAT_EQ(value(vtp::ParamId::maxDelay), 1.0f);
    c.processMode.setSelectedId(2, juce::sendNotificationSync);
    EXPECT_FLOAT_EQ(value(vtp::ParamId::processMode), 1.0f);
    pressReturn(c.phase);
    EXPECT_FLOAT_EQ(value(vtp::ParamId::phaseAlign), 1.0f);
    // And the other way: a host change shows in the box.
    w.processor->parameters.getParameter(vtp::ParamId::maxDelay)->setValueNotifyingHost(0.0f);
    // Lets an update still waiting on the message loop arrive before the box is read.
    pumpMessages();
    EXPECT_EQ(c.maxDelay.getSelectedId(), 1);
}

TEST(EditorActions, TargetSelectionSurvivesAndIsClampedWhenTheCountShrinks) {
    Window w(true);
    w.showResult(3, 1);
    auto c = w.controls();
    c.target.setSelectedItemIndex(2, juce::sendNotificationSync);  // as the user picks it
    EXPECT_EQ(c.waveform.getTarget(), 2);
    // This is the target the editor last asked the source about, so the bar and the waveform are
    // shown to follow the same selection.
    EXPECT_EQ(w.source->lastSummaryTarget, 2);
    w.showResult(3, 2);  // a new result, same count: the selection stays
    EXPECT_EQ(c.target.getSelectedItemIndex(), 2);
    w.showResult(2, 3);  // fewer targets: the last
    EXPECT_EQ(c.target.getSelectedItemIndex(), 1);
    EXPECT_EQ(w.source->lastSummaryTarget, 1);
    w.showResult(1, 4);
    EXPECT_FALSE(c.target.isVisible());
}

TEST(EditorActions, ClearedResultBringsTheGuideBackAndDropsTheBar) {
    Window w(false);
    auto s = readySummary();
    // Gives the force button a reason to be there, so that finding it hidden after the clearing
    // means something.
    s.canForce = true;
    w.showResult(1, 1, s);
    auto c = w.controls();
    ASSERT_FALSE(w.editor->diagnosticBarArea().isEmpty());
    w.source->shown = nullptr;
    w.editor->refresh();
    EXPECT_TRUE(c.guide.isVisible());
    EXPECT_FALSE(c.waveform.isVisible() || c.force.isVisible() || c.zoomIn.isVisible());
    EXPECT_TRUE(w.editor->diagnosticBarArea().isEmpty());
    // The guide and the waveform take turns in one area, so the hidden one keeps the same bounds.
    EXPECT_EQ(c.guide.getBounds(), c.waveform.getBounds());
}

// ---- Refresh --------------------------------------------------------------------------

TEST(EditorRefresh, RepaintsNothingWhenNothingChanged) {
    for (bool offline : {false, true}) {
        Window w(offline);
        w.showResult(2);
        auto& repaints = countRepaints(*w.editor);
        // The source is left alone during these refreshes, so a single repaint among the twenty
        // fails the test.
        for (int i = 0; i < 20; ++i) w.editor->refresh();
        EXPECT_EQ(repaints.count, 0) << "with a result";

        // Same contents under a new identity count as new.
        w.showResult(2, 2);
        EXPECT_GT(repaints.count, 0);
        repaints.count = 0;
        auto s = readySummary();
        s.message = "changed";
        // One summary for each of the two targets. The visual and its id are unchanged, so only
        // the message can cause the repaint.
        w.source->summaries = {s, s};
        w.editor->refresh();
        EXPECT_GT(repaints.count, 0) << "a new message";

        w.source->shown = nullptr;
        w.editor->refresh();
        // Cleared after the refresh that brings in the guide, as that change is allowed to
        // repaint. The guide is idle here; a busy one animates, which the next test covers.
        repaints.count = 0;
        for (int i = 0; i < 20; ++i) w.editor->refresh();
        EXPECT_EQ(repaints.count, 0) << "with the guide";
        w.editor->setCachedComponentImage(nullptr);
    }
}

TEST(EditorRefresh, GuideAnimatesOnlyWhileShown) {
    Window w(false);
    w.source->capture = CaptureState::Analyzing;
    auto c = w.controls();
    for (int i = 0; i < 7; ++i) w.editor->refresh();
    const int phase = c.guide.phase();
    EXPECT_GT(phase, 0);
    w.showResult();
    for (int i = 0; i < 7; ++i) w.editor->refresh();
    EXPECT_FALSE(c.guide.isVisible());
    // The source is still analysing at this point, so it is the hiding of the guide that stops the
    // animation, not a change of state.
    EXPECT_EQ(c.guide.phase(), phase);
}

// ---- Bad input -----------------------------------------------------------------------

TEST(EditorBadInput, DrawsSomethingSensible) {
    // One window goes through all the cases in turn, so each also has to recover from the one
    // before. The ids 2 and 3 mark new visuals, while the last case replaces only the summary and
    // keeps the visual without segments.
    Window w(true);
    const struct {
        const char* name;
        std::function<void(Window&)> set;
    } cases[] = {
        {"visual without targets",
         [](Window& x) {
             VisualSetup setup;
             setup.targets = {};
             x.source->shown = makeTestVisual(setup);
             x.source->summaries = {readySummary()};
         }},
        {"zero-length signal",
         [](Window& x) {
             VisualSetup setup;
             setup.length = 0;
             setup.id = 2;
             x.source->shown = makeTestVisual(setup);
             x.source->summaries = {readySummary()};
         }},
        {"result without segments",
         [](Window& x) {
             VisualSetup setup;
             setup.segmentStarts = {};
             setup.id = 3;
             x.source->shown = makeTestVisual(setup);
             x.source->summaries = {readySummary()};
         }},
        {"summary with absurd numbers",
         [](Window& x) {
             auto s = readySummary();
             s.delayMs = 1e300;
             // Infinity and the NaN below cannot be turned into whole numbers, so the texts and
             // the painting must cope with them before any conversion.
             s.delaySamples = -std::numeric_limits<double>::infinity();
             s.confidence = std::nan("");
             s.summationDb = -1e9;
             s.message = juce::String::repeatedString("很长的消息", 200);
             x.source->summaries = {s};
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.set(w);
        // Shrinks to nothing and grows again, so the layout must come back from empty areas as
        // well as survive them.
        for (auto [width, height] : {std::pair{920, 580}, {0, 0}, {1, 1}, {120, 90}, {1600, 1000}}) {
            w.editor->setSize(width, height);
            w.editor->refresh();
            // A window of 0 x 0 has no pixels to take, so there only the layout and the refresh
            // are exercised.
            if (width > 0 && height > 0) (void)snapshot(*w.editor);
        }
        auto ctl = w.controls();
        // A visual without targets counts as no result, and the guide stays up.
        if (w.source->shown != nullptr && w.source->shown->targets.empty()) {
            EXPECT_TRUE(ctl.guide.isVisible());
        }
    }
    // Resize limits keep a host's 0x0 request from sticking in a real window.
    EXPECT_NE(w.editor->getConstrainer(), nullptr);
}

// ---- The guide at the smallest window ----------------------------------------------

// Where `step` of the guide's content is drawn: the pixels that change when only that
// step's text is left out.
juce::Rectangle<int> stepInk(vtu::EmptyState& guide, int step) {
    const auto content = guide.content();
    const juce::Image with = snapshot(guide);
    auto without = content;
    // The text is blanked rather than the entry removed, which keeps the other steps at their
    // indexes. Anything else that moved would be counted as ink too.
    without.steps.set(step, {});
    guide.setContent(without);
    const juce::Image bare = snapshot(guide);
    // Put back so that the guide is unchanged for the next call and for the caller's own checks.
    guide.setContent(content);
    juce::Rectangle<int> ink;
    for (int y = 0; y < with.getHeight(); ++y)
        for (int x = 0; x < with.getWidth(); ++x)
            if (with.getPixelAt(x, y) != bare.getPixelAt(x, y))
                ink = ink.isEmpty() ? juce::Rectangle<int>(x, y, 1, 1) : ink.getUnion({x, y, 1, 1});
    // Empty when blanking the step changed no pixel, which the caller reports as a step that is
    // not drawn.
    return ink;
}

// The guide's card: the rows where its fill shows 10 pixels inside its left edge.
juce::Rectangle<int> guideCard(const juce::Image& image) {
    // Leaves 16 pixels on each side, up to a width of 620. For an image 700 wide that is the
    // smaller of 668 and 620, so the card starts at (700 - 620) / 2 = 40. The figures have to
    // match the guide's own layout.
    const int cardW = std::min(image.getWidth() - 32, 620);
    const int left = (image.getWidth() - cardW) / 2;
    int top = -1, bottom = -1;
    for (int y = 0; y < image.getHeight(); ++y)
        if (image.getPixelAt(left + 10, y) == juce::Colour(0xff1a1d22)) {
            if (top < 0) top = y;
            // Only the first and the last matching row count, so rows in between with another
            // colour do not split the card.
            bottom = y;
        }
    // If no row matches, top and bottom are both -1 and the height comes out as 1, not 0. The
    // caller's demand for more than 100 catches that.
    return {left, top, cardW, bottom - top + 1};
}

// At 700 x 440 every step shows whole, in both variants, with and without an error: its
// text lies inside the window and the card, as tall as in a roomy window.
TEST(EditorGuide, EveryStepIsWholeAtTheSmallestSize) {
    for (const bool offline : {true, false})
        for (const bool error : {false, true}) {
            SCOPED_TRACE(juce::String(offline ? "offline" : "live") + (error ? ", error" : ""));
            Window w(offline);
            if (error) w.source->error = utf8("采集不足 1 秒（宿主需处于播放状态），请播放更长的段落后再检测");
            // A window this tall gives the guide ample room, and the step heights measured in it
            // are the yardstick for the small one.
            w.editor->setSize(920, 1000);
            w.editor->refresh();
            // The Controls object is a temporary, but its guide member refers to the editor's own
            // component, so this reference outlasts the statement and the resizing below.
            auto& guide = w.controls().guide;
            ASSERT_TRUE(guide.isVisible());
            ASSERT_EQ(guide.content().steps.size(), 3);
            std::vector<int> roomy;
            for (int i = 0; i < 3; ++i) roomy.push_back(stepInk(guide, i).getHeight());

            w.editor->setSize(700, 440);
            w.editor->refresh();
            const auto area = guide.getBounds();
            ASSERT_TRUE(w.editor->getLocalBounds().contains(area));
            const auto image = snapshot(guide);
            writeSnapshot(image,
                          juce::String("guide_smallest_") + (offline ? "offline" : "live") + (error ? "_error" : ""));
            // The card and the ink are both measured in snapshots of the guide alone and share an
            // origin. The area above is in the editor's coordinates and must not be mixed with
            // them.
            const auto card = guideCard(image);
            ASSERT_GT(card.getHeight(), 100);
            // Begins at the card's top and moves to the bottom of each step. After the loop it
            // marks where the search for the error text starts.
            int lastBottom = card.getY();
            for (int i = 0; i < 3; ++i) {
                const auto ink = stepInk(guide, i);
                SCOPED_TRACE(i + 1);
                ASSERT_FALSE(ink.isEmpty()) << "the step is not drawn";
                EXPECT_TRUE(card.reduced(1).contains(ink)) << ink.toString() << " not inside " << card.toString();
                // One pixel of difference is allowed for rounding; a lost line of text would cost
                // far more.
                EXPECT_NEAR(ink.getHeight(), roomy[static_cast<size_t>(i)], 1) << "the step is cut";
                EXPECT_GE(ink.getY(), lastBottom);  // in order, not drawn over each other
                lastBottom = ink.getBottom();
            }
            if (error) {  // the error still shows under the steps
                int warm = 0;
                for (int y = lastBottom; y < card.getBottom(); ++y)
                    for (int x = card.getX(); x < card.getRight(); ++x) {
                        const auto c = image.getPixelAt(x, y);
                        // Much red, a fair amount of green and little blue: an orange tone, tested
                        // by range because the edges of letters are blended with the card.
                        if (c.getRed() > 200 && c.getGreen() > 130 && c.getBlue() < 120) ++warm;
                    }
                // A visible line of text easily passes 100 such pixels, while a few stray ones do
                // not.
                EXPECT_GT(warm, 100);
            }
        }
}

}  // namespace
