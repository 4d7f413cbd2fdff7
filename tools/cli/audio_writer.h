// Writing an aligned target as a file like its source: same format, sample rate,
// channel count and sample format, with the metadata libsndfile can carry copied
// over (broadcast-wave bext with its timecode, cart, cue points, instrument, text
// strings, iXML/axml chunks). `region` holds the aligned samples from regionStart on,
// a vector per channel; they are rounded to the file's resolution, and every sample
// outside them is copied from the source untouched (bit for bit for integer formats). The file is written under a
// temporary name beside `outPath` and renamed only when complete.
#pragma once

#include <string>
#include <vector>

namespace vtcli {

bool writeAlignedFile(const std::string& sourcePath, const std::vector<std::vector<float>>& region,
                      long long regionStart, const std::string& outPath, std::string& error);

}  // namespace vtcli
