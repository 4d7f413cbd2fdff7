// Fingerprints that let later stages tell whether a stored result still belongs to
// its input and options: 16 lower-case hex digits of a 64-bit FNV-1a hash. Stored
// result documents carry them, so the hashed bytes never change. Pure functions,
// safe on any thread; they allocate only the returned text.
#pragma once

#include <string>

#include "model/alignment_model.h"

namespace vt {

// The hash of the audio (sample rate, clip boundaries, every track's id and samples).
std::string computeInputVersion(const AudioSet& set);
// The hash of the options' key text.
std::string computeOptionsDigest(const AnalysisOptions& options);

// The text the options digest hashes (exposed so that tests can pin it down).
std::string optionsKeyText(const AnalysisOptions& options);

}  // namespace vt
