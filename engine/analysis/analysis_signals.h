// The two signals an analysis works on for each track: its mono fold and that fold
// prepared for correlation. A single-channel track is borrowed rather than copied,
// and a copy is made only where the preparation changes samples, so that long
// material is held as few times as possible.
#pragma once

#include <string>
#include <vector>

#include "model/alignment_model.h"

namespace vt::analysis {

// The track's own channel when it has exactly one; otherwise the fold, kept in `storage`.
const std::vector<float>& monoSignal(const AudioBuffer& audio, std::vector<float>& storage,
                                     std::vector<std::string>* warnings);

// `mono` softened around clipped samples (when `soften`) and band-passed for the
// correlators (when `bandpass`); `mono` itself when neither applies.
const std::vector<float>& conditionedSignal(const std::vector<float>& mono, bool soften, bool bandpass,
                                            double sampleRate, std::vector<float>& storage);

}  // namespace vt::analysis
