/*
 * Builds synthetic waveform visuals, fake diagnostic state, images and input events so that the
 * window's tests run without real audio or a user. A setup given in fractions of the length
 * becomes sample ranges, then envelopes plus matching track results, which a test hands to the
 * fake source for the editor to read. Clicks and repaints go through the real component machinery,
 * so a message loop must be able to run.
 */
#include "ui_fixtures.h"

#include <cmath>

namespace vt::uitest {

std::vector<float> toneIn(std::int64_t length, const std::vector<Span>& spans) {
    std::vector<float> x(static_cast<size_t>(std::max<std::int64_t>(length, 0)), 0.0f);
    for (const auto& [from, to] : spans) {
        // Fractions truncate to samples: {0.25, 0.5} of 48000 fills 12000 to 23999. Clamping keeps
        // spans beyond the signal from writing outside it.
        const auto first = static_cast<std::int64_t>(from * static_cast<double>(length));
        const auto end = static_cast<std::int64_t>(to * static_cast<double>(length));
        for (std::int64_t n = std::max<std::int64_t>(first, 0); n < std::min(end, length); ++n)
            x[static_cast<size_t>(n)] = (n & 1) != 0 ? 0.8f : -0.8f;
    }
    return x;
}

std::shared_ptr<const vt::OfflineVisual> makeTestVisual(const VisualSetup& setup) {
    auto v = std::make_shared<vt::OfflineVisual>();
    v->id = setup.id;
    v->sampleRate = setup.sampleRate;
    v->length = setup.length;
    v->reference.build(toneIn(setup.length, setup.reference));
    v->result.status = vt::ResultStatus::Ready;
    v->result.sampleRate = setup.sampleRate;
    v->result.regionEnd = setup.length;
    int index = 0;
    for (const auto& [raw, aligned] : setup.targets) {
        vt::TargetVisual t;
        t.trackId = "target " + std::to_string(++index);
        t.raw.build(toneIn(setup.length, {raw}));
        t.aligned.build(toneIn(setup.length, {aligned}));
        t.applied = true;
        v->targets.push_back(std::move(t));

        vt::TrackResult tr;
        // Repeats the id given to the visual above, so index must not advance again here.
        tr.trackId = "target " + std::to_string(index);
        tr.status = vt::ResultStatus::Ready;
        for (size_t s = 0; s < setup.segmentStarts.size(); ++s) {
            vt::Segment seg;
            seg.start = static_cast<long long>(setup.segmentStarts[s] * static_cast<double>(setup.length));
            // A segment ends where its successor starts and the last at the full length, leaving
            // no gaps provided the starts ascend.
            seg.end = s + 1 < setup.segmentStarts.size()
                          ? static_cast<long long>(setup.segmentStarts[s + 1] * static_cast<double>(setup.length))
                          : setup.length;
            const double delay =
                s < setup.segmentDelays.size() ? setup.segmentDelays[s] : 10.0 * static_cast<double>(s);
            // Rounding to nearest makes the fraction signed, within half a sample: 2.75 becomes 3
            // and -0.25.
            seg.params.delaySamples = std::llround(delay);
            seg.params.fractionalDelay = delay - static_cast<double>(seg.params.delaySamples);
            if (s < setup.segmentPolarities.size()) seg.params.polarity = setup.segmentPolarities[s];
            tr.segments.push_back(seg);
        }
        v->result.tracks.push_back(std::move(tr));
    }
    return v;
}

DiagnosticSummary FakeSource::diagnosticSummary(int target) const {
    // Keeps the index as asked, before clamping, so a test can see what the editor requested.
    lastSummaryTarget = target;
    // Must precede the clamp, whose upper bound would otherwise be -1, below its lower one.
    if (summaries.empty()) return {};
    return summaries[static_cast<size_t>(std::clamp(target, 0, static_cast<int>(summaries.size()) - 1))];
}

DiagnosticSummary readySummary() {
    DiagnosticSummary s;
    s.valid = true;
    s.applied = true;
    s.delayMs = 1.2345;
    // Agrees with delayMs at 48 kHz: 1.2345 ms x 48 = 59.26 samples.
    s.delaySamples = 59.26;
    s.polarity = -1;
    s.confidence = 0.873;
    s.summationDb = 3.4;
    s.hasSummation = true;
    return s;
}

juce::Image snapshot(juce::Component& c) { return c.createComponentSnapshot(c.getLocalBounds(), true, 1.0f); }

void writeSnapshot(const juce::Image& image, const juce::String& name) {
    const juce::File folder(VT_UI_SNAPSHOT_DIR);
    folder.createDirectory();
    const auto file = folder.getChildFile(name + ".png");
    // A FileOutputStream appends to an existing file, so an old image has to go first.
    file.deleteFile();
    juce::FileOutputStream out(file);
    if (out.openedOk()) juce::PNGImageFormat().writeImageToStream(image, out);
}

bool isReferenceColour(juce::Colour c) {
    // Needs red over green over blue by clear margins, which excludes the near-grey dark fills and
    // cannot overlap the target class.
    return c.getRed() > c.getGreen() + 30 && c.getGreen() > c.getBlue() + 20 && c.getRed() > 90;
}

bool isTargetColour(juce::Colour c) { return c.getBlue() > c.getRed() + 30 && c.getBlue() > 110; }

juce::MouseEvent mouseAt(juce::Component& c, juce::Point<float> position, int clicks) {
    const auto now = juce::Time::getCurrentTime();
    return juce::MouseEvent(juce::Desktop::getInstance().getMainMouseSource(), position, juce::ModifierKeys(),
                            juce::MouseInputSource::defaultPressure, juce::MouseInputSource::defaultOrientation,
                            juce::MouseInputSource::defaultRotation, juce::MouseInputSource::defaultTiltX,
                            juce::MouseInputSource::defaultTiltY, &c, &c, now, position, now, clicks, false);
}

void pumpMessages(int milliseconds) { juce::MessageManager::getInstance()->runDispatchLoopUntil(milliseconds); }

void pressReturn(juce::Button& button) {
    // Through the component, whose key handler is public, as the keyboard focus delivers it.
    static_cast<juce::Component&>(button).keyPressed(juce::KeyPress(juce::KeyPress::returnKey));
    // The key press only posts the click; without this the caller would check state before the
    // handler ran.
    pumpMessages();
}

RepaintCounter& countRepaints(juce::Component& c) {
    auto* counter = new RepaintCounter;
    c.setCachedComponentImage(counter);
    // Installing the counter itself triggers a repaint, so counting starts afresh here. The
    // reference dies once the component drops the counter.
    counter->count = 0;
    return *counter;
}

}  // namespace vt::uitest
