// Writing an aligned target as a file like its source: same format, sample rate,
// channel count and sample format, with the metadata libsndfile can carry copied
// over (broadcast-wave bext with its timecode, cart, cue points, instrument, text
// strings, iXML/axml chunks). Samples outside [regionStart, regionEnd) are copied
// from the source untouched (bit for bit for integer formats); inside, the aligned
// samples are rounded to the file's resolution. The file is written under a
// temporary name beside `outPath` and renamed only when complete.
#pragma once

#include <string>

#include "model/alignment_model.h"

namespace vtcli {

bool writeAlignedFile(const std::string& sourcePath, const vt::AudioBuffer& aligned, long long regionStart,
                      long long regionEnd, const std::string& outPath, std::string& error);

}  // namespace vtcli
