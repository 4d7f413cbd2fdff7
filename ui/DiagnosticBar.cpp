/*
 * Builds the diagnostic bar's fields from the cached summary and paints them from left to right.
 * fieldsFor chooses texts and colours without drawing; paintDiagnosticBar measures each field and
 * cuts its space off a shrinking `row`. The order therefore sets the priority: the force button
 * reserves its room first, then come the fields, the phase marker and finally the message, which
 * gets what is left.
 */
#include "DiagnosticBar.h"

#include <algorithm>
#include <cmath>

#include "EditorTexts.h"
#include "PluginEditor.h"
#include "UiLookAndFeel.h"

namespace vtu::diagnostics {
namespace {

// A sign is shown only beyond this magnitude, so a rounded zero never reads "-0.00".
constexpr double kSignThreshold = 1e-6;
// Summation changes within ±0.2 dB are shown as neutral.
constexpr double kSummationNeutralDb = 0.2;

}  // namespace

juce::String signedNumber(double value, int decimals) {
    const char* sign = value > kSignThreshold ? "+" : value < -kSignThreshold ? "-" : "";
    // The magnitude is formatted because the sign has already been written.
    return juce::String(sign) + fixedNumber(std::abs(value), decimals);
}

juce::String confidencePercent(double confidence) {
    // NaN has to be caught before the clamp, which would pass it on to an int conversion with no
    // defined result. Infinity gives 0% too; 0.876 gives 88%.
    const double c = std::isfinite(confidence) ? std::clamp(confidence, 0.0, 1.0) : 0.0;
    return juce::String(static_cast<int>(std::round(c * 100.0))) + "%";
}

std::vector<Field> fieldsFor(const DiagnosticSummary& s) {
    std::vector<Field> fields;
    // The parenthesis opened in this value is closed by text::samplesUnit.
    fields.push_back({utf8(text::delayLabel),
                      signedNumber(s.delayMs, 2) + " ms (" + signedNumber(s.delaySamples, 1) + utf8(text::samplesUnit),
                      palette::text});
    const bool inverted = s.polarity < 0;
    fields.push_back({utf8(text::polarityLabel), utf8(inverted ? text::inverted : text::normal),
                      inverted ? palette::warning : palette::text});
    if (s.hasSummation) {
        // The limits themselves are neutral: exactly +0.2 dB is muted, +0.3 dB is good and -0.3 dB
        // is a warning.
        const auto colour = s.summationDb > kSummationNeutralDb    ? palette::good
                            : s.summationDb < -kSummationNeutralDb ? palette::warning
                                                                   : palette::mutedText;
        fields.push_back({utf8(text::summationLabel), signedNumber(s.summationDb, 1) + " dB", colour});
    }
    // The colour tells whether the alignment was applied without forcing, not how high the number
    // is: 90% that was not applied still shows as a warning.
    fields.push_back({utf8(text::confidenceLabel), confidencePercent(s.confidence),
                      s.applied && !s.forced ? palette::good : palette::warning});
    return fields;
}

}  // namespace vtu::diagnostics

namespace {
constexpr float kBarInset = 12.0f;
constexpr float kForceButtonMargin = 10.0f;
constexpr float kFieldGap = 16.0f;
constexpr float kLabelValueGap = 4.0f;
// The phase marker needs this much room, and takes at most its width.
constexpr float kPhaseMarkerMinWidth = 57.0f, kPhaseMarkerWidth = 62.0f;
// Less room than this shows no message rather than only an ellipsis.
constexpr float kMessageMinWidth = 41.0f;
}  // namespace

void VeltraneAlignEditor::paintDiagnosticBar(juce::Graphics& g, juce::Rectangle<int> bar) {
    using namespace vtu;
    if (!summary.valid || bar.getWidth() <= 0 || bar.getHeight() <= 0) return;

    const auto area = bar.toFloat();
    g.setColour(palette::fill);
    g.fillRoundedRectangle(area, 6.0f);
    g.setColour(summary.stale ? palette::warning : palette::outline);
    g.drawRoundedRectangle(area.reduced(0.5f), 6.0f, 1.0f);  // inside the bar, on whole pixels

    // Insets both ends: a bar 300 wide leaves a row of 276. The maximum stops a bar narrower than
    // 24 from giving a negative width.
    auto row = area.withTrimmedLeft(kBarInset).withWidth(std::max(0.0f, area.getWidth() - 2.0f * kBarInset));
    if (forceButton.isVisible())
        row.removeFromRight(std::min(row.getWidth(), static_cast<float>(forceButton.getWidth()) + kForceButtonMargin));

    const auto labelFont = uiFont(13.5f, false);
    const auto valueFont = uiFont(14.0f, true);
    for (const auto& field : diagnostics::fieldsFor(summary)) {
        const float lw = std::ceil(labelFont.getStringWidthFloat(field.label));
        const float vw = std::ceil(valueFont.getStringWidthFloat(field.value));
        // A field that does not fit is skipped whole, but the loop goes on, so a shorter one after
        // it may still appear. Widths are rounded up so that the text is not cut by a fraction of
        // a pixel.
        if (row.getWidth() < lw + vw + 2.0f * kLabelValueGap) continue;
        g.setFont(labelFont);
        g.setColour(palette::mutedText);
        g.drawText(field.label, row.removeFromLeft(lw), juce::Justification::centredLeft, false);
        row.removeFromLeft(kLabelValueGap);
        g.setFont(valueFont);
        g.setColour(field.colour);
        g.drawText(field.value, row.removeFromLeft(vw), juce::Justification::centredLeft, false);
        row.removeFromLeft(std::min(kFieldGap, row.getWidth()));
    }

    if (summary.phaseEnabled && row.getWidth() >= kPhaseMarkerMinWidth) {
        g.setFont(uiFont(13.0f, true));
        g.setColour(palette::accent);
        // Between 57 and 62 wide, the marker takes all the remaining room and the message is
        // dropped.
        g.drawText(utf8(text::phaseOn), row.removeFromLeft(std::min(kPhaseMarkerWidth, row.getWidth())),
                   juce::Justification::centredLeft, false);
    }
    if (summary.message.isNotEmpty() && row.getWidth() >= kMessageMinWidth) {
        g.setFont(uiFont(13.0f, false));
        // Staleness is tested first, so an outdated result shows as a warning even when it was
        // applied.
        g.setColour(summary.stale ? palette::warning : summary.applied ? palette::mutedText : palette::warning);
        g.drawText(summary.message, row, juce::Justification::centredRight, true);
    }
}
