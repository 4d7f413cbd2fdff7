// Writing an aligned target as a file like its source: same format, sample rate and
// sample format, with the metadata libsndfile can carry copied over (broadcast-wave bext
// with its timecode, cart, cue points, instrument, text strings, iXML/axml chunks).
// Output channel c is the source's channel sourceChannels[c] (all of them, or one for a
// channel written on its own). `region[c]` holds its aligned samples from regionStart on
// (null or empty: the channel is copied); they are borrowed, never copied; they are rounded to the file's resolution,
// and every sample outside them is copied from the source untouched (bit for bit for integer formats). A source with
// bext gets one coding-history line "A=PCM,F=…,W=…,M=…,T=" + `history` when `history` is not empty, and never
// libsndfile's own. The file is written under a temporary name beside `outPath` and renamed only when complete.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace vtcli {

bool writeAlignedFile(const std::string& sourcePath, const std::vector<int>& sourceChannels,
                      const std::vector<const std::vector<float>*>& region, long long regionStart,
                      const std::string& history, const std::string& outPath, std::string& error);

// The next (up to) `count` aligned samples of one output channel's region, in order, into
// `out`: how many it gave (fewer: the channel ends there, the source is copied beyond), or
// -1 with `why` set when they cannot be made (the file is then not written).
using RegionFill = std::function<long long(float* out, long long count, std::string& why)>;

// writeAlignedFile() with each channel's aligned samples made as the file is written:
// `region[c]` gives channel c's samples over [regionStart, regionEnd) (empty: copied).
bool writeAlignedFile(const std::string& sourcePath, const std::vector<int>& sourceChannels,
                      const std::vector<RegionFill>& region, long long regionStart, long long regionEnd,
                      const std::string& history, const std::string& outPath, std::string& error);

// The coding-history line for `channels` channels of `format` at `rate`, EBU R98 style.
std::string codingHistoryLine(int format, int rate, int channels, const std::string& history);

}  // namespace vtcli
