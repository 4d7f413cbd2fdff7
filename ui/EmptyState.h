// The guide shown while there is no result: a centred card with numbered steps and a
// small picture of a reference and an offset target; while an analysis runs, the
// target slides into line and "正在分析" cycles its dots. The editor supplies the content
// and drives the animation from its timer with tick(). Message thread only.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace vtu {

class EmptyState : public juce::Component {
public:
    struct Content {
        juce::String title;
        juce::StringArray steps;
        juce::String tip;    // shown under the steps when there is no error
        juce::String error;  // wins over the tip
        bool busy = false;   // show the animation instead of the steps
    };

    // One animation cycle: 40 ticks of sliding, 20 at rest (4 s at the editor's 15 Hz).
    static constexpr int kCycleTicks = 60;
    static constexpr int kSlideTicks = 40;

    EmptyState();

    // Copies the content; repaints only when something in it changed.
    void setContent(const Content& content);
    // Advances the animation by one tick while busy; otherwise does nothing.
    void tick();

    const Content& content() const { return current; }
    int phase() const { return animationPhase; }

    void paint(juce::Graphics& g) override;

    // The card's height before it is fitted into the component.
    static float cardHeightFor(const Content& content);
    // The illustration's bar heights, 0.08 to 1: four speech-like bursts.
    static float barHeight(int index);
    static constexpr int kBars = 46;

    // The card's vertical spacing. The full one is used when it fits; a shorter card
    // tightens it and shrinks the illustration (never below kMinIllustration; else none).
    struct Spacing {
        float pad = 22.0f;     // above and below the content
        float box = 84.0f;     // the illustration's height; 0: none
        float boxGap = 24.0f;  // under the illustration
        float title = 34.0f;
        float titleGap = 12.0f;  // under the title
        float row = 36.0f;       // one step
        float noteGap = 12.0f;   // above the tip or the error
    };
    static constexpr float kMinIllustration = 36.0f;
    static Spacing spacingFor(const Content& content, float cardHeight);
    static float heightOf(const Content& content, const Spacing& spacing);

private:
    void paintIllustration(juce::Graphics& g, juce::Rectangle<float> box) const;
    void paintRow(juce::Graphics& g, juce::Rectangle<float> area, juce::Colour colour, float offsetSteps, float step,
                  float barWidth) const;

    Content current;
    int animationPhase = 0;
};

}  // namespace vtu
