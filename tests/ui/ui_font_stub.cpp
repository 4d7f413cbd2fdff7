// The editor's shared font, for building the panel's tests on their own.
#include <juce_graphics/juce_graphics.h>

namespace vtu {

juce::Font uiFont(float height, bool bold) {
    return juce::Font("Noto Sans CJK SC", bold ? "Bold" : "Regular", height);
}

}  // namespace vtu
