// Film-set scenes for the analysis tests, each with its truth: two actors with a
// lavalier each under one boom (turn-taking or talking over line ends), a television
// on set, an unrelated pair, and an actor walking at close to the speed limit. Lines
// are espeak-ng voices; rooms and microphones colour them; every delay is exact (the
// long windowed sinc of test_signals). A scene is empty when espeak-ng cannot be run.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vt::testing {

// A room heard from a distance: early reflections and a diffuse tail decaying with
// `rt60Seconds`, the direct sound `drrDb` above the reverberation.
std::vector<float> room(const std::vector<float>& x, double sampleRate, double rt60Seconds, double drrDb);

struct TwoHanderSetup {
    double sampleRate = 48000;
    bool overlap = false;      // each line starts 0.6 s before the previous one ends
    double crosstalkDb = -14;  // the other actor in this lav, against the lav's own actor
    int polarity = 1;          // of the lav
    double ownDelay = 0;       // the lav's actor: target lags the boom by this many samples
    double otherDelay = 0;     // the other actor as this lav hears it
    int ownLines = 4;          // of four turns, the lav's own actor speaks in this many
    bool otherLong = false;    // the other actor says two lines a turn
    int otherLines = 4;        // of four turns, the other actor speaks in this many
    bool ownLong = false;      // the lav's own actor says two lines a turn
    double otherDrrDb = 3.0;   // the other actor's direct sound over the room's, in the lav
};

struct Scene {
    std::vector<float> boom;
    std::vector<float> lav;
};

// Actor A (this lav) and actor B take four turns each, 12 to 20 s.
Scene twoHander(const TwoHanderSetup& setup);

// One actor with pauses and a television on set playing speech over music the whole
// time: loud in the boom, `tvDb` against the actor in the lav, at `tvDelay`; with
// `musicOnly` the television plays its music without the voice.
Scene televisionOnSet(double sampleRate, double ownDelay, double tvDelay, double tvDb, bool musicOnly = false);

// One actor's lines with pauses of `pauseSeconds` between them: room tone (independent
// in the two tracks) and the boom's reverberation tails, and no other source.
Scene singleActor(double sampleRate, double ownDelay, double pauseSeconds, int polarity);

// The boom of one two-hander with the lav of a different scene (other voices, other lines).
Scene unrelatedPair(double sampleRate);

// An actor whose lav drifts against the boom by `delayAt(n)` samples at output sample n.
Scene walkingActor(double sampleRate, double seconds, const std::function<double(double)>& delayAt);

}  // namespace vt::testing
