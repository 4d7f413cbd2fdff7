#include "model/analysis_input.h"

namespace vt {

const AnalysisTrack* AnalysisInput::find(const std::string& id) const {
    for (const auto& t : tracks)
        if (t->id() == id) return t.get();
    return nullptr;
}

std::string AnalysisInput::inputVersion() const {
    const std::lock_guard<std::mutex> lock(version_->mutex);
    if (!version_->text) {
        InputVersionHasher h(sampleRate, clipBoundaries);
        for (const auto& t : tracks) t->hash(h);
        version_->text = h.hex();
    }
    return *version_->text;
}

}  // namespace vt
