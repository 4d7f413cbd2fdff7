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
    long long likelyFrames(long long claimed) const override;

private:
    [[noreturn]] void fail() const;

    std::string path_;
    int fileChannels_;
    std::vector<int> channels_;
    long long frames_;
    mutable std::mutex mutex_;
    mutable SndfilePtr file_;
    mutable bool exactSeek_ = false;
    mutable long long position_ = -1;  // the next frame the open file reads, -1 when unknown
    mutable std::vector<float> scratch_;
};

}  // namespace vtcli
