/*
 * Builds boom and lav track pairs with known delays from synthesized speech. Spoken lines are
 * placed on a sample timeline, then each source gets its room, its delay, its microphone colouring
 * and its level before the sources are summed and noise is added last. The delay is applied to the
 * lav side only, so the boom is the time reference. A line that comes back empty makes the whole
 * scene empty, which callers must check before use.
 */
#include "support/scenes.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <numbers>
#include <utility>

#include "support/test_signals.h"

namespace vt::testing {
namespace {

// Lines of two actors and a television; the voices differ in pitch and formants.
constexpr const char* kVoiceA = "en-us+m3";
constexpr const char* kVoiceB = "en-gb+f4";
constexpr const char* kVoiceTv = "en-us+m7";
// dialogue indexes this array and the two below by turn, 0 to 3, so each needs at least four
// entries.
const char* const kLinesA[] = {"Did you bring the keys to the van", "Then why is the door still locked",
                               "I checked that pocket twice already", "Fine, let us just walk to the station"};
const char* const kLinesB[] = {"They are in your jacket, left pocket", "Because you never pressed the button",
                               "Look again, the small one with the zip", "We will miss the last train anyway"};
const char* const kLinesOther[] = {
    "Seven bridges cross the river north of town", "The market opens early on a Sunday morning",
    "Nobody remembers who planted the old oak tree", "Bring two spare batteries and the long cable"};

// Level over the non-zero samples only, so silence between lines does not lower it: {0, 0, 3, 4}
// gives 3.54, not 2.5. Empty or all-zero input gives 0, which is why callers put a floor under it
// before dividing.
float rms(const std::vector<float>& x) {
    double e = 0.0;
    size_t n = 0;
    for (float v : x)
        if (v != 0.0f) {
            e += static_cast<double>(v) * v;
            ++n;
        }
    return n > 0 ? static_cast<float>(std::sqrt(e / static_cast<double>(n))) : 0.0f;
}

// Sums into what is already there and grows the track as needed: 5 samples at position 8 of a
// 10-sample track make it 13 long. A negative position drops the whole clip instead of trimming
// it.
void addAt(std::vector<float>& into, const std::vector<float>& x, long long at, float gain = 1.0f) {
    if (at < 0) return;
    if (into.size() < static_cast<size_t>(at) + x.size()) into.resize(static_cast<size_t>(at) + x.size(), 0.0f);
    for (size_t i = 0; i < x.size(); ++i) into[static_cast<size_t>(at) + i] += gain * x[i];
}

// Forwards and backwards, so that the colouring adds no delay of its own.
std::vector<float> zeroPhase(std::vector<float> x, const std::function<std::vector<float>(std::vector<float>)>& f) {
    // The reversed second pass cancels the phase shift of the first, but the magnitude response
    // applies twice: a filter gain of 2 dB ends up as 4 dB.
    x = f(std::move(x));
    std::reverse(x.begin(), x.end());
    x = f(std::move(x));
    std::reverse(x.begin(), x.end());
    return x;
}

// Boom: rumble cut and a presence peak. Lav: chest boost and the clothing's treble loss.
std::vector<float> boomMic(const std::vector<float>& x, double sr) {
    return zeroPhase(x, [sr](std::vector<float> v) { return peaking(highPass(v, sr, 80), sr, 4200, 1.2, 2.5); });
}
std::vector<float> lavMic(const std::vector<float>& x, double sr) {
    return zeroPhase(
        x, [sr](std::vector<float> v) { return peaking(peaking(v, sr, 800, 1.0, 2.0), sr, 6500, 0.8, -3.0); });
}

// Actor lines on one timeline: A speaks in the first `ownLines` of four turns, B in
// every turn (and in place of A's missing lines); a long B says two lines per turn.
struct Timeline {
    std::vector<float> a, b;
};

// Both speakers share one write position, so turns follow each other whichever track they land on.
// The result is either two tracks of equal length or two empty ones.
Timeline dialogue(double sr, bool overlap, int ownLines, bool otherLong, int otherLines = 4, bool ownLong = false) {
    Timeline t;
    const auto gap = static_cast<long long>((overlap ? -0.6 : 0.35) * sr);
    long long at = static_cast<long long>(0.3 * sr);
    auto say = [&](std::vector<float>& track, const std::vector<float>& line) {
        // With overlap the gap is negative, so a very short first line can push the position below
        // zero; addAt would then drop the next line.
        addAt(track, line, std::max(at, 0LL));
        at += static_cast<long long>(line.size()) + gap;
    };
    for (int turn = 0; turn < 4; ++turn) {
        const auto la = utterance(kVoiceA, kLinesA[turn], sr);
        const auto lb = utterance(kVoiceB, kLinesB[turn], sr);
        const auto lb2 = utterance(kVoiceB, kLinesOther[turn], sr);
        if (la.empty() || lb.empty() || lb2.empty()) return {};
        std::vector<float> own = la;
        if (ownLong) {
            // Counting from the end keeps A off the extra sentence B may say in the same turn: in
            // turn 0 A takes entry 3 and B entry 0.
            const auto la2 = utterance(kVoiceA, kLinesOther[3 - turn], sr);
            if (la2.empty()) return {};
            own.insert(own.end(), la2.begin(), la2.end());
        }
        say(turn < ownLines ? t.a : t.b, turn < ownLines ? own : lb2);
        // A skipped turn advances nothing, so the next line moves up and the timeline gets
        // shorter.
        if (turn >= otherLines) continue;
        std::vector<float> other = lb;
        if (otherLong) other.insert(other.end(), lb2.begin(), lb2.end());
        say(t.b, other);
    }
    const auto n = static_cast<size_t>(at + static_cast<long long>(0.3 * sr));
    t.a.resize(n, 0.0f);
    t.b.resize(n, 0.0f);
    return t;
}

// A television: a third voice over a chord that changes every 1.5 s, plus a soft pulse.
std::vector<float> television(double sr, size_t n, bool voice) {
    std::vector<float> tv(n, 0.0f);
    long long at = static_cast<long long>(0.1 * sr);
    for (const char* line : kLinesOther) {
        if (!voice) break;
        const auto l = utterance(kVoiceTv, line, sr);
        if (l.empty()) return {};
        if (static_cast<size_t>(at) >= n) break;
        addAt(tv, l, at);
        at += static_cast<long long>(l.size()) + static_cast<long long>(0.2 * sr);
    }
    // The last spoken line may have grown the track beyond n; the callers' mix expects the actor's
    // length.
    tv.resize(n);
    const double roots[] = {220.0, 174.6, 196.0, 261.6, 233.1};
    for (size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / sr;
        // The root depends on time alone: at 4 s, 4 / 1.5 truncates to 2, giving 196 Hz. The cycle
        // repeats every 7.5 s.
        const double f = roots[static_cast<size_t>(t / 1.5) % 5];
        double music = 0.0;
        for (double ratio : {1.0, 1.26, 1.5, 2.0}) music += std::sin(2.0 * std::numbers::pi * f * ratio * t) / ratio;
        const double beat = std::fmod(t, 0.5);
        // The level jumps to 1.0 every half second and decays to about 0.6 before the next beat.
        music *= 0.6 + 0.4 * std::exp(-beat * 12.0);
        tv[i] += static_cast<float>(0.05 * music);
    }
    return tv;
}

}  // namespace

std::vector<float> room(const std::vector<float>& x, double sr, double rt60Seconds, double drrDb) {
    // Early reflections, then four feedback combs and two all-passes for the tail.
    std::vector<float> wet(x.size(), 0.0f);
    const double early[][2] = {{0.0071, 0.55}, {0.0113, 0.4}, {0.0172, 0.3}, {0.0231, 0.22}};
    for (const auto& e : early) {
        const auto d = static_cast<size_t>(e[0] * sr);
        for (size_t i = d; i < x.size(); ++i) wet[i] += static_cast<float>(e[1]) * x[i - d];
    }
    std::vector<float> tail(x.size(), 0.0f);
    for (double ms : {29.7, 37.1, 41.1, 43.7}) {
        const auto d = static_cast<size_t>(ms * 1e-3 * sr);
        // Each trip round the comb loses its share of 60 dB: 29.7 ms at an rt60 of 0.5 s gives g =
        // 0.66, so about 17 trips reach -60 dB. The rt60 must be positive, or the feedback would
        // not decay.
        const double g = std::pow(10.0, -3.0 * ms * 1e-3 / rt60Seconds);
        std::vector<float> y(x.size(), 0.0f);
        for (size_t i = 0; i < x.size(); ++i) y[i] = x[i] + (i >= d ? static_cast<float>(g) * y[i - d] : 0.0f);
        for (size_t i = 0; i < x.size(); ++i) tail[i] += 0.25f * y[i];
    }
    for (double ms : {5.0, 1.7}) {
        const auto d = static_cast<size_t>(ms * 1e-3 * sr);
        std::vector<float> y(x.size(), 0.0f);
        for (size_t i = 0; i < x.size(); ++i) {
            const float xd = i >= d ? tail[i - d] : 0.0f;
            const float yd = i >= d ? y[i - d] : 0.0f;
            // Feeding back the same 0.7 that goes forward keeps the magnitude flat while smearing
            // the echoes in time. The output needs its own buffer because undelayed input is still
            // read from tail.
            y[i] = -0.7f * tail[i] + xd + 0.7f * yd;
        }
        tail = y;
    }
    const auto pre = static_cast<size_t>(0.012 * sr);  // the tail starts after the early sound
    for (size_t i = x.size(); i-- > pre;) wet[i] += tail[i - pre];
    // Scales the reverberation against the direct sound: 6 dB gives a factor of 0.50. The direct
    // sound itself stays unscaled and undelayed, so the room does not shift the true delay.
    const float gain = rms(x) / std::max(1e-9f, rms(wet)) * static_cast<float>(std::pow(10.0, -drrDb / 20.0));
    std::vector<float> out(x);
    for (size_t i = 0; i < x.size(); ++i) out[i] += gain * wet[i];
    return out;
}

Scene twoHander(const TwoHanderSetup& setup) {
    const double sr = setup.sampleRate;
    const Timeline t = dialogue(sr, setup.overlap, setup.ownLines, setup.otherLong, setup.otherLines, setup.ownLong);
    if (t.a.empty()) return {};
    Scene s;
    // The boom hears both actors about equally, from a distance in the room.
    s.boom = boomMic(mixed(room(t.a, sr, 0.5, 6.0), scaled(room(t.b, sr, 0.5, 5.0), 0.9f)), sr);
    // The lav: its own actor close and dry, the other actor from across the room, the two
    // while they speak `crosstalkDb` apart.
    const float cross = static_cast<float>(std::pow(10.0, setup.crosstalkDb / 20.0));
    const auto own = lavMic(delayed(t.a, setup.ownDelay), sr);
    auto other = lavMic(delayed(room(t.b, sr, 0.5, setup.otherDrrDb), setup.otherDelay), sr);
    // The ratio is measured after room and microphone, so their gains do not disturb the requested
    // crosstalk: -14 dB puts the other actor at 0.2 of the own actor's level. The floor avoids
    // dividing by zero when that actor never speaks.
    other = scaled(other, cross * rms(own) / std::max(1e-9f, rms(other)));
    s.lav = scaled(mixed(own, other), static_cast<float>(setup.polarity));
    // Noise comes after the polarity factor and after the level match, so neither changes it.
    s.lav = mixed(s.lav, whiteNoise(static_cast<long long>(s.lav.size()), 31, 0.0015f));
    s.boom = mixed(s.boom, whiteNoise(static_cast<long long>(s.boom.size()), 32, 0.002f));
    return s;
}

Scene televisionOnSet(double sr, double ownDelay, double tvDelay, double tvDb, bool musicOnly) {
    // Only track a is used, so B's turns become stretches where the television plays without the
    // actor.
    const Timeline t = dialogue(sr, false, 4, false);
    if (t.a.empty()) return {};
    const auto tv = television(sr, t.a.size(), !musicOnly);
    if (tv.empty()) return {};
    Scene s;
    // Loud on set: the boom hears the television as strongly as the actor.
    s.boom = boomMic(mixed(room(t.a, sr, 0.5, 6.0), scaled(room(tv, sr, 0.5, 2.0), 1.6f)), sr);
    // Relative to the 1.6 used in the boom, not to a measured speech level: -6 dB gives 0.5, so
    // the television enters the lav at 0.8.
    const float level = static_cast<float>(std::pow(10.0, tvDb / 20.0));
    s.lav = mixed(lavMic(delayed(t.a, ownDelay), sr),
                  scaled(lavMic(delayed(room(tv, sr, 0.5, 0.0), tvDelay), sr), 1.6f * level));
    s.lav = mixed(s.lav, whiteNoise(static_cast<long long>(s.lav.size()), 33, 0.0015f));
    return s;
}

Scene singleActor(double sr, double ownDelay, double pauseSeconds, int polarity) {
    std::vector<float> a;
    long long at = static_cast<long long>(0.4 * sr);
    for (const char* line : kLinesA) {
        const auto l = utterance(kVoiceA, line, sr);
        if (l.empty()) return {};
        addAt(a, l, at);
        at += static_cast<long long>(l.size()) + static_cast<long long>(pauseSeconds * sr);
    }
    // The position already includes the pause after the last line, so the track ends with a pause
    // too.
    a.resize(static_cast<size_t>(at), 0.0f);
    const auto n = static_cast<long long>(a.size());
    Scene s;
    // A livelier room than the two-handers': long tails run into the pauses.
    s.boom = boomMic(room(a, sr, 0.8, 4.0), sr);
    s.boom = mixed(s.boom, scaled(smoothNoise(n, 37), 0.004f));
    s.boom = mixed(s.boom, whiteNoise(n, 38, 0.002f));
    s.lav = scaled(lavMic(delayed(a, ownDelay), sr), static_cast<float>(polarity));
    s.lav = mixed(s.lav, scaled(smoothNoise(n, 39), 0.003f));
    s.lav = mixed(s.lav, whiteNoise(n, 40, 0.0015f));
    return s;
}

Scene unrelatedPair(double sr) {
    const Timeline boomScene = dialogue(sr, false, 4, false);
    if (boomScene.a.empty()) return {};
    Scene s;
    // These speakers use kLinesA and kLinesB, while the lav below gets a third voice with
    // kLinesOther, so the tracks share no source.
    s.boom = boomMic(mixed(room(boomScene.a, sr, 0.5, 6.0), room(boomScene.b, sr, 0.5, 5.0)), sr);
    std::vector<float> other;
    long long at = static_cast<long long>(0.5 * sr);
    for (const char* line : kLinesOther) {
        const auto l = utterance(kVoiceTv, line, sr);
        if (l.empty()) return {};
        addAt(other, l, at);
        at += static_cast<long long>(l.size()) + static_cast<long long>(0.4 * sr);
    }
    // Pads or cuts the other scene to the boom's length, since the two are timed independently.
    other.resize(s.boom.size(), 0.0f);
    s.lav = mixed(lavMic(other, sr), whiteNoise(static_cast<long long>(other.size()), 34, 0.0015f));
    return s;
}

Scene walkingActor(double sr, double seconds, const std::function<double(double)>& delayAt) {
    const auto voice = speech(sr, seconds);
    if (voice.empty()) return {};
    Scene s;
    s.boom = boomMic(room(voice, sr, 0.4, 6.0), sr);
    s.boom = mixed(s.boom, whiteNoise(static_cast<long long>(s.boom.size()), 35, 0.002f));
    // The moving delay acts on the dry voice before the microphone colouring, which adds no delay
    // of its own, so delayAt remains the exact truth.
    s.lav = lavMic(movingDelay(voice, delayAt), sr);
    s.lav = mixed(s.lav, whiteNoise(static_cast<long long>(s.lav.size()), 36, 0.0015f));
    return s;
}

}  // namespace vt::testing
