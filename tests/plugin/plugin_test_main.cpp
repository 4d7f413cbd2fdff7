// The plug-in tests run on the thread that owns JUCE's message manager, like a host's
// message thread; the timer is ticked by the tests themselves.
#include <gtest/gtest.h>

#include <juce_events/juce_events.h>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const juce::ScopedJuceInitialiser_GUI juceInit;
    return RUN_ALL_TESTS();
}
