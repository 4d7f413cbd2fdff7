// VeltraneAlignEditor: the plug-in window. A header with the logo and the search
// settings, the waveform view with the one-line diagnostic bar above it (or the guide
// while there is no result), and a footer with zoom and the actions. Two variants,
// fixed at construction by the processor's wrapper type: the live insert (detect,
// compare, clear) and the offline clip host (analyse, render, processing mode).
//
// The window holds only a reference to the processor and polls it 15 times a second;
// everything it shows is read again on each refresh, and nothing is repainted when
// nothing changed. Message thread only.
#pragma once

#include <cstdint>
#include <memory>

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "EditorSource.h"
#include "EmptyState.h"
#include "UiLookAndFeel.h"
#include "UpdatePanel.h"
#include "WaveformView.h"

class VeltraneAlignEditor : public juce::AudioProcessorEditor, private juce::Timer {
public:
    static constexpr int kDefaultWidth = 920, kDefaultHeight = 580;
    static constexpr int kMinWidth = 700, kMinHeight = 440;
    static constexpr int kMaxWidth = 1600, kMaxHeight = 1000;
    static constexpr int kRefreshHz = 15;

    explicit VeltraneAlignEditor(VeltraneAlignProcessor& processor);
    // The window over another source of state (tests); the processor still provides the
    // parameters and the variant.
    VeltraneAlignEditor(VeltraneAlignProcessor& processor, std::unique_ptr<vtu::EditorSource> source);
    ~VeltraneAlignEditor() override;

    void paint(juce::Graphics& g) override;
    void resized() override;

    // Brings every control up to date with the source; the timer calls it.
    void refresh();
    // Shows or hides the update button.
    void refreshUpdateButton();
    void paintDiagnosticBar(juce::Graphics& g, juce::Rectangle<int> bar);

    bool isOfflineVariant() const { return offlineVariant; }
    const DiagnosticSummary& cachedSummary() const { return summary; }
    juce::Rectangle<int> logoArea() const { return logoRect; }
    juce::Rectangle<int> diagnosticBarArea() const { return barRect; }

    // The controls, for the window's own tests and screenshots.
    struct Controls {
        juce::ComboBox& processMode;
        juce::ComboBox& maxDelay;
        juce::ComboBox& target;
        juce::ToggleButton& phase;
        juce::TextButton& zoomOut;
        juce::TextButton& zoomIn;
        juce::TextButton& zoomFit;
        juce::TextButton& analyze;
        juce::TextButton& render;
        juce::TextButton& clear;
        juce::TextButton& force;
        juce::ToggleButton& compare;
        vtu::WaveformView& waveform;
        vtu::EmptyState& guide;
        juce::TextButton& update;
        vtu::UpdatePanel& updatePanel;
    };
    Controls controls();
    bool hasLogo() const { return logo != nullptr; }

private:
    void timerCallback() override { refresh(); }
    void setUpControls();
    void addChildren();
    vtu::EmptyState::Content guideContent() const;

    VeltraneAlignProcessor& processor;
    std::unique_ptr<vtu::EditorSource> source;
    const bool offlineVariant;

    vtu::UiLookAndFeel lookAndFeel;
    std::unique_ptr<juce::Drawable> logo;
    juce::ComboBox processModeBox, maxDelayBox, targetBox;
    juce::ToggleButton phaseToggle;
    juce::TextButton zoomOutButton, zoomInButton, zoomFitButton;
    juce::TextButton analyzeButton, renderButton, clearButton, forceButton;
    juce::ToggleButton compareToggle;
    vtu::WaveformView waveform;
    vtu::EmptyState guide;
    juce::TextButton updateButton;
    // A full-window overlay over the shared update checker, hidden until opened.
    vtu::UpdatePanel updatePanel{vtl::UpdateChecker::shared()};
    juce::TooltipWindow tooltips{this, 300};

    std::uint64_t cachedUpdateCounter = 0;
    juce::String updateVersion;  // the newer version the update button offers
    // The user turned automatic checks off: the update button checks when clicked.
    bool manualUpdateChecks = false;
    bool updateOffered = false;  // the button offers updateVersion (else it checks)
    DiagnosticSummary summary;
    juce::Rectangle<int> logoRect, barRect;
    std::uint64_t cachedVisualId = 0;
    bool cachedVisualPresent = false;
    int cachedTargetCount = -1;

    using ComboAttachment = juce::AudioProcessorValueTreeState::ComboBoxAttachment;
    using ButtonAttachment = juce::AudioProcessorValueTreeState::ButtonAttachment;
    std::unique_ptr<ComboAttachment> processModeAttachment, maxDelayAttachment;
    std::unique_ptr<ButtonAttachment> phaseAttachment, compareAttachment;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(VeltraneAlignEditor)
};
