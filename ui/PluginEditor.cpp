/*
 * Builds the plug-in window, lays it out and keeps it in step with the state it polls. Clicks go
 * to the source, the waveform view or the update checker; the results come back through refresh(),
 * which compares them with cached values and touches only what differs. The layout depends on that
 * cached state: resized() reads whether the summary is valid and whether the update button is
 * visible, so code that changes either must call it. Construction creates and adds the controls
 * before the first sizing, then refreshes once before the timer starts.
 */
#include "PluginEditor.h"

#include <algorithm>

#include "EditorTexts.h"
#include "Parameters.h"
#include "VTData.h"

namespace {

using vtu::utf8;
namespace palette = vtu::palette;
namespace text = vtu::text;

// The header and footer heights also place paint()'s separator lines, so layout and drawing must
// share these constants.
constexpr int kHeaderHeight = 52;
constexpr int kFooterHeight = 56;
constexpr int kBarHeight = 38;
// Below this width the update button says only that there is an update.
constexpr int kShortUpdateTextBelowWidth = 780;
// Every open window asks; the checker's shared cache makes that one check a day per user.
constexpr long long kAutomaticUpdateCheckSeconds = 86400;

// Takes min(n, what is left), never below zero, from a side of `area`.
juce::Rectangle<int> takeLeft(juce::Rectangle<int>& area, int n) { return area.removeFromLeft(std::max(0, n)); }
juce::Rectangle<int> takeRight(juce::Rectangle<int>& area, int n) { return area.removeFromRight(std::max(0, n)); }
juce::Rectangle<int> takeTop(juce::Rectangle<int>& area, int n) { return area.removeFromTop(std::max(0, n)); }
juce::Rectangle<int> takeBottom(juce::Rectangle<int>& area, int n) { return area.removeFromBottom(std::max(0, n)); }

void colourBox(juce::ComboBox& box, juce::Colour textColour) {
    box.setColour(juce::ComboBox::backgroundColourId, palette::fill);
    box.setColour(juce::ComboBox::outlineColourId, palette::outline);
    box.setColour(juce::ComboBox::textColourId, textColour);
}

void colourButton(juce::TextButton& button, juce::Colour fill, juce::Colour textColour, juce::Colour outline) {
    button.setColour(juce::TextButton::buttonColourId, fill);
    button.setColour(juce::TextButton::textColourOffId, textColour);
    // JUCE's V4 look draws a text button's outline in the combo box outline colour, hence the
    // ComboBox id on a button.
    button.setColour(juce::ComboBox::outlineColourId, outline);
}

// Gives null when the data is not XML or the XML is not an SVG; paint() then leaves the logo out.
std::unique_ptr<juce::Drawable> makeLogo() {
    const auto svg = juce::String::fromUTF8(VTData::Veltrane_align_white_transparent_svg,
                                            VTData::Veltrane_align_white_transparent_svgSize);
    if (auto xml = juce::parseXML(svg)) return juce::Drawable::createFromSVG(*xml);
    return nullptr;
}

// Decides whether refresh() repaints the bar. Values are compared exactly, so the smallest change
// counts; a new field that the bar draws must be added here or its changes will not trigger that
// repaint.
bool sameSummary(const DiagnosticSummary& a, const DiagnosticSummary& b) {
    return a.valid == b.valid && a.applied == b.applied && a.lowConfidence == b.lowConfidence && a.forced == b.forced &&
           a.canForce == b.canForce && a.stale == b.stale && a.delayMs == b.delayMs &&
           a.delaySamples == b.delaySamples && a.polarity == b.polarity && a.confidence == b.confidence &&
           a.summationDb == b.summationDb && a.hasSummation == b.hasSummation && a.phaseEnabled == b.phaseEnabled &&
           a.message == b.message;
}

}  // namespace

VeltraneAlignEditor::VeltraneAlignEditor(VeltraneAlignProcessor& p)
    : VeltraneAlignEditor(p, vtu::makeProcessorSource(p)) {}

// Takes ownership of `s`, which is empty once moved, so the body uses `source`. The processor is
// kept by reference and must outlive the window.
VeltraneAlignEditor::VeltraneAlignEditor(VeltraneAlignProcessor& p, std::unique_ptr<vtu::EditorSource> s)
    : juce::AudioProcessorEditor(p), processor(p), source(std::move(s)), offlineVariant(p.isOfflineHost()) {
    setLookAndFeel(&lookAndFeel);
    logo = makeLogo();
    setUpControls();
    addChildren();

    setResizable(true, true);
    setResizeLimits(kMinWidth, kMinHeight, kMaxWidth, kMaxHeight);
    // Setting the size runs resized(), so the children must exist by now. The update button is
    // still hidden and gets no room in this first layout.
    setSize(kDefaultWidth, kDefaultHeight);

    // Must be set before refresh(), because refreshUpdateButton() uses it to show the button
    // without an offer. It is read once per window: a later change of the setting shows in the
    // next window opened.
    manualUpdateChecks = !vtl::UpdateChecker::shared().automaticChecksAllowed();
    vtl::UpdateChecker::shared().checkAsync(kAutomaticUpdateCheckSeconds);
    // Fills the controls at once instead of leaving them blank until the first timer tick.
    refresh();
    startTimerHz(kRefreshHz);
}

VeltraneAlignEditor::~VeltraneAlignEditor() {
    stopTimer();
    // JUCE wants a look-and-feel detached before it is destroyed. The member is declared ahead of
    // the controls, so it also outlives them.
    setLookAndFeel(nullptr);
    // The attachments refer to both the controls and the parameters, so they go while both still
    // exist.
    processModeAttachment.reset();
    maxDelayAttachment.reset();
    phaseAttachment.reset();
    compareAttachment.reset();
}

void VeltraneAlignEditor::setUpControls() {
    auto& state = processor.parameters;

    // Add the items before making the attachment: it selects by position, spreading the
    // parameter's range over the items present. Their order must therefore match the parameter's.
    // Ids start at 1 because JUCE keeps 0 for no selection.
    processModeBox.addItem(utf8(text::modeDynamic), 1);
    processModeBox.addItem(utf8(text::modeStatic), 2);
    processModeBox.setTooltip(utf8(text::tipProcessMode));
    colourBox(processModeBox, palette::text);
    processModeAttachment = std::make_unique<ComboAttachment>(state, vtp::ParamId::processMode, processModeBox);

    maxDelayBox.addItem(utf8(text::maxDelay25), 1);
    maxDelayBox.addItem(utf8(text::maxDelay50), 2);
    maxDelayBox.addItem(utf8(text::maxDelay150), 3);
    maxDelayBox.setTooltip(utf8(text::tipMaxDelay));
    colourBox(maxDelayBox, palette::text);
    maxDelayAttachment = std::make_unique<ComboAttachment>(state, vtp::ParamId::maxDelay, maxDelayBox);

    // No attachment here: the chosen target is state of this window, not a parameter, and
    // refresh() fills the list.
    targetBox.setTooltip(utf8(text::tipTarget));
    colourBox(targetBox, palette::accent);

    phaseToggle.setButtonText(utf8(text::phase));
    phaseToggle.setTooltip(utf8(text::tipPhase));
    phaseToggle.setColour(juce::ToggleButton::textColourId, palette::text);
    phaseAttachment = std::make_unique<ButtonAttachment>(state, vtp::ParamId::phaseAlign, phaseToggle);

    compareToggle.setButtonText(utf8(text::compare));
    compareToggle.setColour(juce::ToggleButton::textColourId, palette::text);
    compareAttachment = std::make_unique<ButtonAttachment>(state, vtp::ParamId::compare, compareToggle);

    zoomOutButton.setButtonText(utf8(text::zoomOut));
    zoomInButton.setButtonText(utf8(text::zoomIn));
    zoomFitButton.setButtonText(utf8(text::zoomFit));
    renderButton.setButtonText(utf8(text::render));
    clearButton.setButtonText(utf8(text::clear));
    forceButton.setButtonText(utf8(text::force));
    forceButton.setTooltip(utf8(text::tipForce));
    for (auto* b : {&zoomOutButton, &zoomInButton, &zoomFitButton, &renderButton, &clearButton})
        colourButton(*b, palette::fill, palette::text, palette::outline);
    colourButton(forceButton, palette::fill, palette::warning, palette::outline);
    colourButton(analyzeButton, palette::accent, palette::background, palette::outline);
    colourButton(updateButton, palette::fill, palette::accent, palette::accent);

    // The index is -1 when nothing is selected, hence the floor of 0. Refreshing here fetches the
    // new target's summary without waiting for the timer. refresh() itself changes the box without
    // notification, so it does not come back here.
    targetBox.onChange = [this] {
        waveform.setTarget(std::max(0, targetBox.getSelectedItemIndex()));
        refresh();
    };
    zoomOutButton.onClick = [this] { waveform.zoomBy(2.0); };
    zoomInButton.onClick = [this] { waveform.zoomBy(0.5); };
    zoomFitButton.onClick = [this] { waveform.zoomToFit(); };
    // The same request starts a detection, stops it or analyses, depending on the source's state;
    // the label follows at the next refresh.
    analyzeButton.onClick = [this] { source->requestAnalyze(); };
    renderButton.onClick = [this] { source->requestRender(); };
    forceButton.onClick = [this] {
        // Negates the state last shown, so the click does what the button's label says.
        source->setForceLowConfidence(!summary.forced);
        refresh();
    };
    clearButton.onClick = [this] {
        source->clearAlignment();
        refresh();
    };
    updateButton.onClick = [this] {
        // Tested at click time, since one button serves both roles.
        if (updateOffered) updatePanel.open();
        else vtl::UpdateChecker::shared().checkNowAsync();
    };
    // The offer may have been dismissed in the panel, so the button is worked out again.
    updatePanel.onClose = [this] { refreshUpdateButton(); };
}

void VeltraneAlignEditor::addChildren() {
    for (juce::Component* c : std::initializer_list<juce::Component*>{
             &waveform, &zoomOutButton, &zoomInButton, &zoomFitButton, &analyzeButton, &maxDelayBox, &phaseToggle})
        addAndMakeVisible(c);
    if (offlineVariant) addAndMakeVisible(processModeBox);
    // These start hidden: refresh() decides on the first three, refreshUpdateButton() on the
    // update button, and a click opens the panel.
    for (juce::Component* c :
         std::initializer_list<juce::Component*>{&targetBox, &guide, &forceButton, &updateButton, &updatePanel})
        addChildComponent(c);
    if (offlineVariant) {
        addAndMakeVisible(renderButton);
    } else {
        addAndMakeVisible(compareToggle);
        addAndMakeVisible(clearButton);
    }
}

// Built afresh on each refresh without a result; the guide compares it with what it has. The live
// variant has no tip, so that field stays empty.
vtu::EmptyState::Content VeltraneAlignEditor::guideContent() const {
    vtu::EmptyState::Content c;
    c.title = utf8(text::guideTitle);
    if (offlineVariant) {
        c.steps = {utf8(text::offlineStep1), utf8(text::offlineStep2), utf8(text::offlineStep3)};
        c.tip = utf8(text::offlineTip);
        c.busy = source->offlinePassActive();
    } else {
        c.steps = {utf8(text::liveStep1), utf8(text::liveStep2), utf8(text::liveStep3)};
        c.busy = source->captureState() == CaptureState::Analyzing;
    }
    c.error = source->errorText();
    return c;
}

void VeltraneAlignEditor::refresh() {
    // 1. Anything the update checker could show has changed.
    const std::uint64_t updateCounter = vtl::UpdateChecker::shared().changeCounter();
    if (updateCounter != cachedUpdateCounter) {
        cachedUpdateCounter = updateCounter;
        refreshUpdateButton();
    }

    // 2. A new visual (or none) goes to the view.
    auto shown = source->visual();
    const std::uint64_t id = shown != nullptr ? shown->id : 0;
    // The presence flag tells a visual whose id is 0 from no visual at all, which also gives 0.
    if (id != cachedVisualId || (shown != nullptr) != cachedVisualPresent) {
        cachedVisualId = id;
        cachedVisualPresent = shown != nullptr;
        waveform.setVisual(shown);
    }

    // 3-4. The target box is rebuilt only when the count changes, so a selection survives.
    const int count = shown != nullptr ? static_cast<int>(shown->targets.size()) : 0;
    // The cached count starts at -1, so the first refresh gets in here even with no targets.
    if (count != cachedTargetCount) {
        cachedTargetCount = count;
        // Read before clear(), which drops the selection.
        const int previous = targetBox.getSelectedItemIndex();
        targetBox.clear(juce::dontSendNotification);
        for (int i = 1; i <= count; ++i) targetBox.addItem(utf8(text::targetPrefix) + juce::String(i), i);
        // Going from 3 targets to 2 with the third selected, clamp(2, 0, 1) picks the second; with
        // no earlier selection, -1 becomes 0. An empty list must skip this, as clamp needs low <=
        // high.
        if (count > 0) targetBox.setSelectedItemIndex(std::clamp(previous, 0, count - 1), juce::dontSendNotification);
        waveform.setTarget(std::max(0, targetBox.getSelectedItemIndex()));
    }
    targetBox.setVisible(count >= 2);

    // 5. The summary of the selected target.
    const bool empty = shown == nullptr || count < 1;
    const DiagnosticSummary next =
        empty ? DiagnosticSummary{} : source->diagnosticSummary(std::max(0, targetBox.getSelectedItemIndex()));
    // Both comparisons need the old summary, so they come before the assignment.
    const bool wasValid = summary.valid;
    const bool summaryChanged = !sameSummary(next, summary);
    summary = next;

    // 6. The force button.
    const bool showForce = !empty && (summary.canForce || summary.forced);
    // A forced result keeps the button even when canForce is false, so that forcing can be undone.
    forceButton.setVisible(showForce);
    if (showForce) forceButton.setButtonText(utf8(summary.forced ? text::unforce : text::force));

    // 7. The bar enters or leaves the layout.
    if (summary.valid != wasValid) resized();

    // 8-9. The view or the guide.
    waveform.setVisible(!empty);
    guide.setVisible(empty);
    for (auto* b : {&zoomOutButton, &zoomInButton, &zoomFitButton}) b->setVisible(!empty);
    if (empty) {
        guide.setContent(guideContent());
        guide.tick();
    } else if (summaryChanged) {
        // Must follow step 7, which may have just moved barRect.
        repaint(barRect);
    }

    // 10. The actions.
    if (offlineVariant) {
        analyzeButton.setButtonText(utf8(text::analyze));
        const bool enabled = source->hostAttached() && !source->offlinePassActive();
        analyzeButton.setEnabled(enabled);
        renderButton.setEnabled(enabled);
        // A change during a pass would only be queued until it ends; the window says so by
        // not offering it.
        forceButton.setEnabled(!source->offlinePassActive());
    } else {
        const CaptureState state = source->captureState();
        analyzeButton.setButtonText(utf8(state == CaptureState::Capturing   ? text::stopAndAnalyze
                                         : state == CaptureState::Analyzing ? text::analyzing
                                                                            : text::detect));
        // Stays enabled while capturing, because the same button ends the capture.
        analyzeButton.setEnabled(state != CaptureState::Analyzing);
        clearButton.setEnabled(source->isApplied());
    }
}

// An offer that was not dismissed wins; otherwise the button appears only for manual checks, with
// the last check's message as its tooltip.
void VeltraneAlignEditor::refreshUpdateButton() {
    vtl::UpdateChecker& checker = vtl::UpdateChecker::shared();
    const vtl::UpdateChecker::Status status = checker.status();
    const bool offer = status.updateAvailable && !status.dismissed;
    const bool show = offer || manualUpdateChecks;
    updateOffered = offer;
    updateVersion = offer ? utf8(status.latestVersion.c_str()) : juce::String();
    juce::String wanted, tip;
    if (offer) {
        wanted = utf8(text::updatePrefix) + updateVersion;
        tip = utf8(text::tipUpdate);
    } else if (show) {
        wanted = utf8(status.checking ? text::checkingUpdates : text::checkUpdates);
        const std::string said = checker.lastResult().message;
        tip = said.empty() ? utf8(text::tipCheckUpdates) : utf8(said.c_str());
    }
    if (show == updateButton.isVisible() && (!show || wanted == updateButton.getButtonText()) &&
        tip == updateButton.getTooltip())
        return;
    updateButton.setVisible(show);
    if (show) {
        // The full text goes in first; resized() below may shorten it to fit a narrow window.
        updateButton.setButtonText(wanted);
        updateButton.setTooltip(tip);
    }
    // The other header controls move when the button appears, disappears or changes width.
    resized();
}

void VeltraneAlignEditor::resized() {
    const int w = getWidth();
    auto bounds = getLocalBounds();

    // Header: settings from the right, the logo in what is left.
    auto header = takeTop(bounds, kHeaderHeight);
    juce::Rectangle<int> row{16, 10, std::max(0, w - 32), std::max(0, header.getHeight() - 20)};
    if (updateButton.isVisible()) {
        if (updateOffered) {
            const juce::String label =
                w < kShortUpdateTextBelowWidth ? utf8(text::updateShort) : utf8(text::updatePrefix) + updateVersion;
            if (updateButton.getButtonText() != label) updateButton.setButtonText(label);
        }
        const int best = updateButton.getBestWidthForHeight(row.getHeight());
        // The width runs from 64 to 150 without a jump: a best width of 43 gives 64, 44 gives 64,
        // 100 gives 120 and 200 gives 150.
        updateButton.setBounds(takeRight(row, best < 44 ? 64 : std::min(best, 130) + 20));
    }
    takeRight(row, 10);
    phaseToggle.setBounds(takeRight(row, 92));
    takeRight(row, 8);
    maxDelayBox.setBounds(takeRight(row, 102));
    if (offlineVariant) {
        takeRight(row, 8);
        processModeBox.setBounds(takeRight(row, 106));
    }
    const int r = row.getWidth();
    // Keeps clear of the settings: 562 pixels left give a logo 548 wide. With 14 or fewer left the
    // width is 0 and paint() skips it.
    logoRect = {18, 14, std::max(0, r - std::min(10, r) - 4), row.getHeight() >= 9 ? row.getHeight() - 8 : 0};

    updatePanel.setBounds(getLocalBounds());

    // Footer: zoom and the target box from the left, the actions from the right.
    auto footer = takeBottom(bounds, kFooterHeight);
    juce::Rectangle<int> frow{16, footer.getY() + 12, std::max(0, w - 32), std::max(0, footer.getHeight() - 24)};
    zoomOutButton.setBounds(takeLeft(frow, 30));
    takeLeft(frow, 4);
    zoomInButton.setBounds(takeLeft(frow, 30));
    takeLeft(frow, 4);
    zoomFitButton.setBounds(takeLeft(frow, 48));
    takeLeft(frow, 12);
    targetBox.setBounds(takeLeft(frow, 130));
    if (offlineVariant) {
        renderButton.setBounds(takeRight(frow, 96));
    } else {
        clearButton.setBounds(takeRight(frow, 84));
        takeRight(frow, 8);
        compareToggle.setBounds(takeRight(frow, 100));
    }
    takeRight(frow, 8);
    // The fixed widths add up to 258 on the left and 320 on the right in the live variant, which
    // fits the 668 available at the minimum width.
    analyzeButton.setBounds(takeRight(frow, 120));

    // Content: the guide, or the bar above the waveform view.
    auto content = bounds.withTrimmedLeft(16).withTrimmedRight(16).withTrimmedTop(10).withTrimmedBottom(10);
    // The guide and the view share this area; refresh() shows one of them at a time.
    guide.setBounds(content);
    if (summary.valid) {
        barRect = takeTop(content, kBarHeight);
        const int span = std::max(16, w - 32);
        const int fw = std::min(96, span - 16);
        // Sits inside the bar's right end: in a window 920 wide, span is 888 and x is 800, so the
        // button ends at 896, 8 short of the bar's edge.
        forceButton.setBounds(span + 8 - fw, barRect.getY() + 5, fw, std::max(10, barRect.getHeight()) - 10);
        takeTop(content, 8);
        waveform.setBounds(content);
    } else {
        barRect = {};
        waveform.setBounds(content);
    }
}

void VeltraneAlignEditor::paint(juce::Graphics& g) {
    g.fillAll(palette::background);
    if (logo != nullptr && !logoRect.isEmpty())
        logo->drawWithin(g, logoRect.toFloat(), juce::RectanglePlacement::xLeft | juce::RectanglePlacement::yMid, 1.0f);
    g.setColour(palette::outline);
    g.drawHorizontalLine(kHeaderHeight, 0.0f, static_cast<float>(getWidth()));
    g.drawHorizontalLine(getHeight() - kFooterHeight, 0.0f, static_cast<float>(getWidth()));
    // The bar needs a visible waveform too, because the guide takes over its area when there is no
    // result.
    if (summary.valid && waveform.isVisible()) paintDiagnosticBar(g, barRect);
}

VeltraneAlignEditor::Controls VeltraneAlignEditor::controls() {
    // Filled by position, so the order must match the struct. Swapping neighbours of one type,
    // such as the zoom buttons, would still compile. The references last only as long as the
    // window.
    return {processModeBox, maxDelayBox,   targetBox,    phaseToggle, zoomOutButton, zoomInButton,
            zoomFitButton,  analyzeButton, renderButton, clearButton, forceButton,   compareToggle,
            waveform,       guide,         updateButton, updatePanel};
}
