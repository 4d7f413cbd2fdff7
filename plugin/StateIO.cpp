#include "StateIO.h"

#include "StateCheck.h"

namespace vtp {

namespace {

constexpr const char* kResultJsonAttribute = "resultJson";
constexpr const char* kActiveAttribute = "active";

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

}  // namespace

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
