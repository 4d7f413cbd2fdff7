// Reads some channels of an audio file a block at a time, for an analysis track that
// does not hold them (vt::TrackReader). The file stays open between reads; reads are
// serialised. A file that changed or went away since it was first read throws
// std::runtime_error with a user-facing text.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "model/analysis_input.h"
#include "sndfile_handle.h"

namespace vtcli {

class FileTrackReader final : public vt::TrackReader {
public:
    // `channels`: the file's channels (from 0) the track holds, in its order; `frames`: the
    // file's length as first read.
    FileTrackReader(std::string path, int fileChannels, std::vector<int> channels, long long frames);
    void read(long long first, long long count, float* const* out) const override;
    // 16- and 24-bit little-endian PCM is converted here from the file's bytes, one channel
    // only, to the very values libsndfile gives (checked on the first block); the rest via read().
    void readChannel(std::size_t channel, long long first, long long count, float* out) const override;
    long long likelyFrames(long long claimed) const override;

private:
    [[noreturn]] void fail() const;
    void open() const;
    void seek(long long first) const;
    void convert(const unsigned char* bytes, long long count, std::size_t channel, float* out) const;

    std::string path_;
    int fileChannels_;
    std::vector<int> channels_;
    long long frames_;
    mutable std::mutex mutex_;
    mutable SndfilePtr file_;
    mutable bool exactSeek_ = false;
    mutable int rawBytes_ = 0;         // bytes per sample converted from the file's bytes; 0: not
    mutable bool rawChecked_ = false;  // the conversion was compared with libsndfile's
    mutable std::vector<unsigned char> raw_;
    mutable long long position_ = -1;  // the next frame the open file reads, -1 when unknown
    mutable std::vector<float> scratch_;
};

}  // namespace vtcli
