// The plug-in tests run on the thread that owns JUCE's message manager, like a host's
// message thread; the timer is ticked by the tests themselves.
//
// Nothing a test does may write below the real home: the offline pass log goes to a
// state folder of the test's own, removed afterwards.
#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#include <cstdlib>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    char stateHome[] = "/tmp/vt-plugin-test-XXXXXX";
    if (::mkdtemp(stateHome) == nullptr) return 2;
    ::setenv("XDG_STATE_HOME", stateHome, 1);
    int status = 0;
    {
        const juce::ScopedJuceInitialiser_GUI juceInit;
        status = RUN_ALL_TESTS();
        juce::File(stateHome).deleteRecursively();
    }
    return status;
}
