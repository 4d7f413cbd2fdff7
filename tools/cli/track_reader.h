// Reads some channels of an audio file a block at a time, for an analysis track that
// does not hold them (vt::TrackReader). The file stays open between reads; reads on
// several threads at once each have a handle of their own. A file that changed or went away since it was first read
// throws std::runtime_error with a user-facing text.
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
    // Files that seek to the frame; compressed ones are decoded from their start on each handle.
    bool readsSideBySide() const override;

private:
    // One open file and where it stands: reads on different threads take handles of their own.
    struct Handle {
        SndfilePtr file;
        long long position = -1;  // the next frame the open file reads, -1 when unknown
        std::vector<unsigned char> raw;
        std::vector<float> scratch;
    };
    // A handle for one read, given back when done.
    class Lease {
    public:
        explicit Lease(const FileTrackReader& reader);
        ~Lease();
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        Handle& operator*() const { return *handle_; }

    private:
        const FileTrackReader& reader_;
        std::unique_ptr<Handle> handle_;
    };

    [[noreturn]] void fail(Handle& h) const;
    void open(Handle& h) const;  // with mutex_ held
    void seek(Handle& h, long long first) const;
    void convert(const unsigned char* bytes, int rawBytes, long long count, std::size_t channel, float* out) const;
    // Read in order from its start, or from a file as long as it was when first read: a file
    // that ends early holds fewer frames than it claims; otherwise it changed meanwhile.
    bool endsEarly(bool sequential) const;

    std::string path_;
    int fileChannels_;
    std::vector<int> channels_;
    long long frames_;
    long long bytes_;           // the file's size as first seen, -1 when unknown
    mutable std::mutex mutex_;  // guards the handles not in use and the facts below
    mutable std::vector<std::unique_ptr<Handle>> idle_;
    mutable bool known_ = false;  // the facts below were taken from the file
    mutable bool exactSeek_ = false;
    mutable int rawBytes_ = 0;         // bytes per sample converted from the file's bytes; 0: not
    mutable bool rawChecked_ = false;  // the conversion was compared with libsndfile's
};

}  // namespace vtcli
