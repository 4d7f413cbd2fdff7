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
    const std::lock_guard<std::mutex> lock(version_->mutex);
    if (!version_->text) {
        InputVersionHasher h(sampleRate, clipBoundaries);
        for (const auto& t : tracks) t->hash(h, readAhead);
        version_->text = h.hex();
    }
    return *version_->text;
}

}  // namespace vt
