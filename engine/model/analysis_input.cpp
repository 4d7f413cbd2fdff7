/*
 * Extracts one channel from a reader that only delivers all of them, and produces the input's
 * fingerprint. The fingerprint is hashed either by the first caller to need it or by a thread
 * started beforehand. Both routes share one mutex-guarded record, and whichever fills it first is
 * used from then on.
 */
#include "model/analysis_input.h"

namespace vt {

void TrackReader::readChannel(std::size_t channel, long long first, long long count, float* out) const {
    std::vector<std::vector<float>> all(channels_);
    std::vector<float*> to(channels_);
    for (std::size_t c = 0; c < channels_; ++c) {
        if (c == channel) {
            to[c] = out;
            continue;
        }
        // read() writes every channel, so the unwanted ones need scratch space of `count` floats
        // each; only the wanted one lands directly in `out`.
        all[c].resize(static_cast<std::size_t>(count));
        to[c] = all[c].data();
    }
    read(first, count, to.data());
}

const AnalysisTrack* AnalysisInput::find(const std::string& id) const {
    for (const auto& t : tracks)
        if (t->id() == id) return t.get();
    return nullptr;
}

std::string AnalysisInput::inputVersion() const {
    std::shared_future<std::string> pending;
    {
        const std::lock_guard<std::mutex> lock(version_->mutex);
        if (version_->text) return *version_->text;
        if (!version_->aside.valid()) {
            // Hashing under the lock makes concurrent callers wait for this result rather than
            // repeat the work. If a track throws, `text` stays empty and the next call tries
            // again.
            InputVersionHasher h(sampleRate, clipBoundaries);
            for (const auto& t : tracks) t->hash(h, readAhead);
            version_->text = h.hex();
            return *version_->text;
        }
        // Copying the shared future lets the wait happen after the lock is released, so
        // inputVersionStarted() doesn't block for the whole hash.
        pending = version_->aside;
    }
    return pending.get();
}

void AnalysisInput::startInputVersion() const {
    const std::lock_guard<std::mutex> lock(version_->mutex);
    if (version_->text || version_->aside.valid()) return;
    // What the thread reads stays where it is when the input is moved; the future is the
    // last member destroyed before the tracks, and waits for the thread.
    std::vector<const AnalysisTrack*> in;
    for (const auto& t : tracks) in.push_back(t.get());
    // Settings are copied but tracks are borrowed, so no track may be removed while the thread
    // runs.
    version_->aside =
        std::async(std::launch::async, [in, rate = sampleRate, clips = clipBoundaries, ahead = readAhead] {
            InputVersionHasher h(rate, clips);
            for (const AnalysisTrack* t : in) t->hash(h, ahead);
            return h.hex();
        }).share();
}

bool AnalysisInput::inputVersionStarted() const {
    const std::lock_guard<std::mutex> lock(version_->mutex);
    return version_->aside.valid();
}

}  // namespace vt
