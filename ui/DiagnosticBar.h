// The texts and colours of the diagnostic bar's fields, which the editor paints above
// the waveform view from its cached DiagnosticSummary.
#pragma once

#include <vector>

#include <juce_graphics/juce_graphics.h>

#include "EditorSource.h"

namespace vtu::diagnostics {

struct Field {
    juce::String label;
    juce::String value;
    juce::Colour colour;
};

// "+" above 1e-6, "-" below -1e-6, else no sign; then the digits of the magnitude.
juce::String signedNumber(double value, int decimals);
// min(confidence, 1) as a whole percentage, halves away from zero; 0 when negative.
juce::String confidencePercent(double confidence);

// The fields in their order: delay, polarity, summation (when there is one), confidence.
std::vector<Field> fieldsFor(const DiagnosticSummary& summary);

}  // namespace vtu::diagnostics
