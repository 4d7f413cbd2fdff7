// The middle of the window: an overview strip of the whole length with a box marking the
// visible range, a time ruler in seconds, and the main band with the reference and one
// target (after alignment by default) as peak envelopes. Zoom and pan by the editor's
// buttons, the wheel or trackpad, pinch, drags and double-click.
//
// Draws from an immutable visual held by shared pointer, one envelope column per pixel,
// so the cost follows the width and not the length of the audio. The view never shows
// fewer than kMinViewSamples samples. Message thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <juce_gui_basics/juce_gui_basics.h>

#include "visual/waveform_visual.h"

namespace vtu {

class WaveformView : public juce::Component {
public:
    // The deepest zoom: a window this many samples wide.
    static constexpr double kMinViewSamples = 32.0;
    // A new visual opens on this much audio around the reference's loudest peak.
    static constexpr double kDefaultViewSeconds = 0.04;

    WaveformView();

    // Keeps the zoom when the new visual has the old one's length (a new analysis of the
    // same audio); otherwise opens the default view.
    void setVisual(std::shared_ptr<const vt::OfflineVisual> visual);
    const std::shared_ptr<const vt::OfflineVisual>& getVisual() const { return visual; }

    void setDefaultView();
    // Applies the clamping rule; returns the visual's length (0 without a visual).
    std::int64_t clampView();
    const vt::TargetVisual* currentTarget() const;
    void setTarget(int index);
    int getTarget() const { return target; }
    void setShowAligned(bool aligned);
    void zoomToFit();
    // Factor 2 shows twice the span about the same centre, 0.5 half of it.
    void zoomBy(double factor);

    double getViewStart() const { return viewStart; }
    double getViewLength() const { return viewLength; }
    juce::Rectangle<float> getOverviewArea() const { return overviewArea; }
    juce::Rectangle<float> getRulerArea() const { return rulerArea; }
    juce::Rectangle<float> getMainArea() const { return mainArea; }

    void paint(juce::Graphics& g) override;
    void resized() override;
    void mouseDown(const juce::MouseEvent& e) override;
    void mouseDrag(const juce::MouseEvent& e) override;
    void mouseUp(const juce::MouseEvent& e) override;
    void mouseDoubleClick(const juce::MouseEvent& e) override;
    void mouseWheelMove(const juce::MouseEvent& e, const juce::MouseWheelDetails& wheel) override;
    void mouseMagnify(const juce::MouseEvent& e, float scaleFactor) override;

private:
    enum class Drag { None, Overview, Pan };

    void drawEnvelope(juce::Graphics& g, const vt::PeakPyramid& pyramid, double start, double end,
                      juce::Rectangle<float> area, juce::Colour colour, float scale);
    void drawOverview(juce::Graphics& g, juce::Rectangle<float> area);
    void drawRuler(juce::Graphics& g, juce::Rectangle<float> area);
    void drawMain(juce::Graphics& g, juce::Rectangle<float> area);
    const vt::PeakPyramid* targetPyramid() const;
    // Zooms to `newLength` keeping the sample under `mouseX` where it is.
    void zoomAbout(float mouseX, double newLength);
    void centreOverviewOn(float mouseX);

    std::shared_ptr<const vt::OfflineVisual> visual;
    bool showAligned = true;
    int target = 0;
    double viewStart = 0.0;
    double viewLength = 1.0;
    juce::Rectangle<float> overviewArea, rulerArea, mainArea;
    Drag dragMode = Drag::None;
    double dragStartViewStart = 0.0;
    float dragStartX = 0.0f;

    // Query buffers, kept between paints so drawing does not allocate per frame.
    std::vector<float> queryMins, queryMaxs;
};

}  // namespace vtu
