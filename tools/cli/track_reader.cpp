#include "track_reader.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "audio_file.h"

namespace vtcli {
namespace {

// Frames decoded per call: bounded memory for the interleaved scratch buffer.
constexpr long long kChunkFrames = 65536;

}  // namespace

long long FileTrackReader::likelyFrames(long long claimed) const {
    // At least a byte per sample, as uncompressed audio takes.
    std::error_code ec;
    const auto bytes = static_cast<long long>(std::filesystem::file_size(path_, ec));
    return ec ? 0 : std::min(claimed, bytes / std::max(fileChannels_, 1));
}

FileTrackReader::FileTrackReader(std::string path, int fileChannels, std::vector<int> channels, long long frames)
    : path_(std::move(path)), fileChannels_(fileChannels), channels_(std::move(channels)), frames_(frames) {}

void FileTrackReader::fail() const {
    file_.reset();
    position_ = -1;
    throw std::runtime_error("无法再次读取音频文件 " + path_ + "：文件在处理期间被改动、截断或移走");
}

void FileTrackReader::read(long long first, long long count, float* const* out) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!file_) {
        SF_INFO info{};
        file_.reset(sf_open(path_.c_str(), SFM_READ, &info));
        if (!file_ || info.channels != fileChannels_ || info.frames != frames_) fail();
        exactSeek_ = seeksExactly(info.format);
        position_ = 0;
    }
    if (first < 0 || count < 0 || first + count > frames_) fail();
    const auto width = static_cast<std::size_t>(fileChannels_);
    scratch_.resize(static_cast<std::size_t>(kChunkFrames) * width);
    // Reads that follow on from the last one need no seek. Compressed audio is decoded from
    // its start rather than sought in, where a seek may land near the frame, not on it.
    const bool sequential = position_ == first;
    if (position_ != first) {
        const long long to = exactSeek_ ? first : first > position_ && position_ >= 0 ? position_ : 0;
        if (sf_seek(file_.get(), to, SEEK_SET) != to) fail();
        position_ = to;
        while (position_ < first) {
            const long long want = std::min(kChunkFrames, first - position_);
            if (sf_readf_float(file_.get(), scratch_.data(), want) != want) fail();
            position_ += want;
        }
    }
    for (long long done = 0; done < count;) {
        const long long want = std::min(kChunkFrames, count - done);
        const sf_count_t got = sf_readf_float(file_.get(), scratch_.data(), want);
        // Read in order from the start, a file that ends early holds fewer frames than it claims.
        if (got != want && got >= 0 && sequential)
            throw std::runtime_error(shortReadText(path_, frames_, position_ + got));
        if (got != want) fail();
        for (std::size_t k = 0; k < channels_.size(); ++k) {
            float* to = out[k] + done;
            const float* from = scratch_.data() + channels_[k];
            for (long long i = 0; i < want; ++i) to[i] = from[static_cast<std::size_t>(i) * width];
        }
        done += want;
        position_ += want;
    }
}

}  // namespace vtcli
