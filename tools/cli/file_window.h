// Some channels of an audio file read a window of frames at a time, for a render that
// streams from the file instead of holding it: each channel is an engine ChannelSource,
// and requests for the same frames from several channels cost one read of the file.
#pragma once

#include <string>
#include <vector>

#include "render/streamed_render.h"
#include "sndfile_handle.h"

namespace vtcli {

class FileWindow {
public:
    // Channels `channels` (the file's, from 0) of `path`, which holds `frames` frames.
    FileWindow(std::string path, std::vector<int> channels, long long frames);

    // The source of the window's channel `index` (into `channels`); valid while this lives.
    vt::ChannelSource& channel(std::size_t index);
    // Why the last failed fetch failed.
    const std::string& error() const { return error_; }

private:
    class Channel final : public vt::ChannelSource {
    public:
        Channel(FileWindow& owner, std::size_t index) : owner_(&owner), index_(index) {}
        long long length() const override { return owner_->frames_; }
        bool fetch(long long from, long long to, vt::SignalSpan& out) override;

    private:
        FileWindow* owner_;
        std::size_t index_;
    };
    bool load(long long from, long long to);

    std::string path_;
    std::vector<int> fileChannels_;
    long long frames_ = 0;
    SndfilePtr file_;
    int channelsInFile_ = 0;
    long long first_ = 0, end_ = 0;  // frames the window holds
    std::vector<std::vector<float>> samples_;
    std::vector<float> interleaved_;
    std::vector<Channel> channels_;
    std::string error_;
};

}  // namespace vtcli
