#include "file_window.h"

#include <algorithm>

namespace vtcli {
namespace {

// Frames a window holds at least: a few of the writer's blocks, so that the blocks of
// every channel and their reach either side are served by one read.
constexpr long long kWindowFrames = 1 << 18;
// Frames kept before a request, for the next one that reaches a little further back.
constexpr long long kBehindFrames = 1 << 13;
constexpr long long kReadFrames = 1 << 16;

}  // namespace

FileWindow::FileWindow(std::string path, std::vector<int> channels, long long frames)
    : path_(std::move(path)), fileChannels_(std::move(channels)), frames_(frames) {
    samples_.resize(fileChannels_.size());
    channels_.reserve(fileChannels_.size());
    for (std::size_t i = 0; i < fileChannels_.size(); ++i) channels_.emplace_back(*this, i);
}

vt::ChannelSource& FileWindow::channel(std::size_t index) { return channels_[index]; }

bool FileWindow::Channel::fetch(long long from, long long to, vt::SignalSpan& out) {
    FileWindow& w = *owner_;
    if (from < w.first_ || to > w.end_) {
        if (!w.load(from, to)) return false;
    }
    const std::vector<float>& s = w.samples_[index_];
    out = {s.data(), w.first_, w.end_ - w.first_, w.frames_};
    return true;
}

bool FileWindow::load(long long from, long long to) {
    if (!file_) {
        SF_INFO info{};
        file_.reset(sf_open(path_.c_str(), SFM_READ, &info));
        if (!file_) {
            error_ = "无法读取音频文件 " + path_ + "：" + sf_strerror(nullptr);
            return false;
        }
        channelsInFile_ = info.channels;
        if (info.frames < frames_ ||
            std::any_of(fileChannels_.begin(), fileChannels_.end(), [&](int c) { return c >= info.channels; })) {
            error_ = "音频文件 " + path_ + " 在分析之后已变化";
            return false;
        }
    }
    const long long first = std::max(0LL, from - kBehindFrames);
    const long long end = std::min(frames_, std::max(to, first + kWindowFrames));
    // What the window already holds from `first` on moves to its front and is not read again.
    long long kept = 0;
    if (first >= first_ && first < end_) {
        kept = std::min(end_, end) - first;
        for (auto& ch : samples_)
            std::copy(ch.begin() + (first - first_), ch.begin() + (first - first_ + kept), ch.begin());
    }
    first_ = end_ = 0;
    const long long readFrom = first + kept;
    if (readFrom < end && sf_seek(file_.get(), readFrom, SEEK_SET) != readFrom) {
        error_ = "无法读取音频文件 " + path_ + "：" + sf_strerror(file_.get());
        return false;
    }
    const auto inFile = static_cast<std::size_t>(channelsInFile_);
    interleaved_.resize(static_cast<std::size_t>(kReadFrames) * inFile);
    for (auto& s : samples_) s.resize(static_cast<std::size_t>(end - first));
    for (long long done = readFrom; done < end;) {
        const sf_count_t got = sf_readf_float(file_.get(), interleaved_.data(), std::min(kReadFrames, end - done));
        if (got <= 0) {
            error_ = "音频文件 " + path_ + " 读取不完整（文件可能已截断或损坏）";
            return false;
        }
        for (std::size_t c = 0; c < fileChannels_.size(); ++c) {
            float* dest = samples_[c].data() + (done - first);
            const auto col = static_cast<std::size_t>(fileChannels_[c]);
            for (sf_count_t i = 0; i < got; ++i) dest[i] = interleaved_[static_cast<std::size_t>(i) * inFile + col];
        }
        done += got;
    }
    first_ = first;
    end_ = end;
    return true;
}

}  // namespace vtcli
