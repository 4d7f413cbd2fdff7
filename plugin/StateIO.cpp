#include "StateIO.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "StateCheck.h"

namespace vtp {

namespace {

constexpr const char* kResultJsonAttribute = "resultJson";
constexpr const char* kActiveAttribute = "active";
// The framework's names for a parameter's child and its two properties.
constexpr const char* kParameterType = "PARAM";
constexpr const char* kIdProperty = "id";
constexpr const char* kValueProperty = "value";

const char* activeName(ActiveAlignment active) {
    switch (active) {
        case ActiveAlignment::Result: return "result";
        case ActiveAlignment::Forced: return "forced";
        case ActiveAlignment::None: break;
    }
    return "none";
}

// Only the two values we write apply an alignment; anything else (a missing attribute,
// a value from elsewhere) restores with nothing applied.
ActiveAlignment parseActive(const juce::String& text) {
    if (text == "result") return ActiveAlignment::Result;
    if (text == "forced") return ActiveAlignment::Forced;
    return ActiveAlignment::None;
}

// A saved value as a number: the decimal text the framework writes (read in no locale), or
// a number held as such. Empty for anything else.
std::optional<double> savedNumber(const juce::var& value) {
    if (value.isDouble() || value.isInt() || value.isInt64() || value.isBool()) return static_cast<double>(value);
    if (!value.isString()) return std::nullopt;
    const std::string text = value.toString().trim().toStdString();
    double number = 0.0;
    const char* end = text.data() + text.size();
    const auto [next, error] = std::from_chars(text.data(), end, number);
    if (error != std::errc() || next != end || std::isnan(number)) return std::nullopt;
    return number;
}

// The value `parameter` holds for a saved `number` (in its own units): clamped, then
// snapped by the parameter's own conversion, as setting it would.
float legalValue(const juce::RangedAudioParameter& parameter, double number) {
    const auto& range = parameter.getNormalisableRange();
    const auto clamped =
        static_cast<float>(std::clamp(number, static_cast<double>(range.start), static_cast<double>(range.end)));
    return parameter.convertFrom0to1(parameter.convertTo0to1(clamped));
}

}  // namespace

juce::ValueTree normaliseParameters(const juce::ValueTree& restored,
                                    const juce::Array<juce::AudioProcessorParameter*>& parameters) {
    std::vector<const juce::RangedAudioParameter*> ranged;
    for (const auto* parameter : parameters)
        if (const auto* r = dynamic_cast<const juce::RangedAudioParameter*>(parameter)) ranged.push_back(r);
    std::sort(ranged.begin(), ranged.end(),
              [](const auto* a, const auto* b) { return a->paramID.compare(b->paramID) < 0; });

    juce::ValueTree tree(restored.getType());
    for (const auto* parameter : ranged) {
        std::optional<double> number;
        for (const auto& child : restored)
            if (child.hasType(kParameterType) && child.getProperty(kIdProperty).toString() == parameter->paramID) {
                number = savedNumber(child.getProperty(kValueProperty));
                break;  // the first child with the id counts
            }
        const float value =
            number ? legalValue(*parameter, *number) : parameter->convertFrom0to1(parameter->getDefaultValue());
        juce::ValueTree child(kParameterType);
        child.setProperty(kIdProperty, parameter->paramID, nullptr);
        // A double of the float value, as the framework writes it when it flushes.
        child.setProperty(kValueProperty, static_cast<double>(value), nullptr);
        tree.appendChild(child, nullptr);
    }
    return tree;
}

void writeState(const juce::ValueTree& parameters, const std::string& resultJson, ActiveAlignment active,
                juce::MemoryBlock& destData) {
    const std::unique_ptr<juce::XmlElement> xml(parameters.createXml());
    if (xml == nullptr) return;
    xml->setAttribute(kResultJsonAttribute,
                      juce::String::fromUTF8(resultJson.data(), static_cast<int>(resultJson.size())));
    xml->setAttribute(kActiveAttribute, activeName(active));
    juce::AudioProcessor::copyXmlToBinary(*xml, destData);
}

std::optional<SavedState> readState(const void* data, int sizeInBytes, const juce::Identifier& stateType) {
    // Nothing the parser could choke on reaches it.
    if (!isWellFormedStateBlob(data, sizeInBytes)) return std::nullopt;
    const std::unique_ptr<juce::XmlElement> xml(juce::AudioProcessor::getXmlFromBinary(data, sizeInBytes));
    if (xml == nullptr || !xml->hasTagName(stateType.toString())) return std::nullopt;

    SavedState state;
    state.resultJson = xml->getStringAttribute(kResultJsonAttribute).toStdString();
    state.active = parseActive(xml->getStringAttribute(kActiveAttribute, "none"));
    xml->removeAttribute(kResultJsonAttribute);
    xml->removeAttribute(kActiveAttribute);
    state.parameters = juce::ValueTree::fromXml(*xml);
    if (!state.parameters.isValid()) return std::nullopt;
    return state;
}

}  // namespace vtp
