// Fixtures for the window's tests: visuals with signal only where a test puts it, a
// source of editor state set by hand, snapshots (also written as PNGs into the build
// folder for a person to look at), pixel classification and synthesised input.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <juce_gui_basics/juce_gui_basics.h>

#include "EditorSource.h"
#include "visual/waveform_visual.h"

namespace vt::uitest {

// A sample range [first, end) as fractions of the length.
using Span = std::pair<double, double>;

struct VisualSetup {
    std::int64_t length = 48000;
    double sampleRate = 48000.0;
    std::vector<Span> reference{{0.25, 0.5}};
    // Per target: where its raw and its aligned signal are.
    std::vector<std::pair<Span, Span>> targets{{{0.1, 0.2}, {0.6, 0.8}}};
    // Segment starts (as fractions) of every target's track result.
    std::vector<double> segmentStarts{0.0};
    // Each segment's delay in samples (whole part and fraction); by default 10 samples apart.
    std::vector<double> segmentDelays;
    std::vector<int> segmentPolarities;  // by default all 1
    std::uint64_t id = 1;
};

// A signal of `length` samples: ±0.8 alternating every sample inside the spans (so any
// column of two or more samples spans the full envelope), exact zero outside.
std::vector<float> toneIn(std::int64_t length, const std::vector<Span>& spans);
std::shared_ptr<const vt::OfflineVisual> makeTestVisual(const VisualSetup& setup);

// Editor state by hand; counts the actions the window asks for.
class FakeSource : public vtu::EditorSource {
public:
    std::shared_ptr<const vt::OfflineVisual> shown;
    std::vector<DiagnosticSummary> summaries;  // per target; clamped like the processor's
    juce::String error;
    bool attached = true;
    bool passActive = false;
    CaptureState capture = CaptureState::Idle;
    bool applied = false;

    int analyzeRequests = 0, renderRequests = 0, clearRequests = 0;
    std::vector<bool> forceRequests;
    mutable int lastSummaryTarget = -1;

    std::shared_ptr<const vt::OfflineVisual> visual() const override { return shown; }
    DiagnosticSummary diagnosticSummary(int target) const override;
    juce::String errorText() const override { return error; }
    bool hostAttached() const override { return attached; }
    bool offlinePassActive() const override { return passActive; }
    CaptureState captureState() const override { return capture; }
    bool isApplied() const override { return applied; }
    void requestAnalyze() override { ++analyzeRequests; }
    void requestRender() override { ++renderRequests; }
    void setForceLowConfidence(bool force) override { forceRequests.push_back(force); }
    void clearAlignment() override { ++clearRequests; }
};

DiagnosticSummary readySummary();

juce::Image snapshot(juce::Component& c);
// Writes `image` as <build>/tests/ui/snapshots/<name>.png.
void writeSnapshot(const juce::Image& image, const juce::String& name);

// Pixel classes of the palette's waveform colours (blended over the dark fills).
bool isReferenceColour(juce::Colour c);
bool isTargetColour(juce::Colour c);

// A mouse event at `position` (component coordinates) from the main mouse source.
juce::MouseEvent mouseAt(juce::Component& c, juce::Point<float> position, int clicks = 1);

// Runs the message loop briefly, for clicks that buttons post to themselves.
void pumpMessages(int milliseconds = 30);
// Presses Return on `button`, as keyboard users do; the click is delivered by pumping.
void pressReturn(juce::Button& button);

// Counts the repaints that reach a component (from it or any visible descendant). The
// component owns it: install with countRepaints, remove with setCachedComponentImage(nullptr).
// While installed the component paints nothing.
class RepaintCounter : public juce::CachedComponentImage {
public:
    int count = 0;
    void paint(juce::Graphics&) override {}
    bool invalidateAll() override {
        ++count;
        return false;
    }
    bool invalidate(const juce::Rectangle<int>&) override {
        ++count;
        return false;
    }
    void releaseResources() override {}
};
RepaintCounter& countRepaints(juce::Component& c);

}  // namespace vt::uitest
