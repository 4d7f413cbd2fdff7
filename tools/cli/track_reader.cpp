#include "track_reader.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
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
    : TrackReader(channels.size()),
      path_(std::move(path)),
      fileChannels_(fileChannels),
      channels_(std::move(channels)),
      frames_(frames) {}

void FileTrackReader::fail() const {
    file_.reset();
    position_ = -1;
    throw std::runtime_error("无法再次读取音频文件 " + path_ + "：文件在处理期间被改动、截断或移走");
}

// Reads that follow on from the last one need no seek. Compressed audio is decoded from
// its start rather than sought in, where a seek may land near the frame, not on it.
void FileTrackReader::seek(long long first) const {
    if (position_ == first) return;
    const long long to = exactSeek_ ? first : first > position_ && position_ >= 0 ? position_ : 0;
    if (sf_seek(file_.get(), to, SEEK_SET) != to) fail();
    position_ = to;
    scratch_.resize(static_cast<std::size_t>(kChunkFrames) * static_cast<std::size_t>(fileChannels_));
    while (position_ < first) {
        const long long want = std::min(kChunkFrames, first - position_);
        if (sf_readf_float(file_.get(), scratch_.data(), want) != want) fail();
        position_ += want;
    }
}

void FileTrackReader::open() const {
    if (file_) return;
    SF_INFO info{};
    file_.reset(sf_open(path_.c_str(), SFM_READ, &info));
    if (!file_ || info.channels != fileChannels_ || info.frames != frames_) fail();
    exactSeek_ = seeksExactly(info.format);
    const int major = info.format & SF_FORMAT_TYPEMASK, minor = info.format & SF_FORMAT_SUBMASK;
    const int endian = info.format & SF_FORMAT_ENDMASK;
    const bool wave =
        major == SF_FORMAT_WAV || major == SF_FORMAT_WAVEX || major == SF_FORMAT_W64 || major == SF_FORMAT_RF64;
    const bool little = endian == SF_ENDIAN_FILE || endian == SF_ENDIAN_LITTLE;
    rawBytes_ = wave && little && minor == SF_FORMAT_PCM_16 ? 2 : wave && little && minor == SF_FORMAT_PCM_24 ? 3 : 0;
    position_ = 0;
}

void FileTrackReader::convert(const unsigned char* bytes, long long count, std::size_t channel, float* out) const {
    const auto stride = static_cast<std::size_t>(rawBytes_) * static_cast<std::size_t>(fileChannels_);
    const unsigned char* p = bytes + static_cast<std::size_t>(rawBytes_) * static_cast<std::size_t>(channels_[channel]);
    // libsndfile's own arithmetic: the integer as float, times 2^-15 or 2^-31, both exact.
    if (rawBytes_ == 2) {
        for (long long i = 0; i < count; ++i, p += stride)
            out[i] = static_cast<float>(static_cast<std::int16_t>(p[0] | (p[1] << 8))) * (1.0f / 32768.0f);
    } else {
        for (long long i = 0; i < count; ++i, p += stride) {
            const auto v = static_cast<std::int32_t>((std::uint32_t{p[0]} << 8) | (std::uint32_t{p[1]} << 16) |
                                                     (std::uint32_t{p[2]} << 24));
            out[i] = static_cast<float>(v) * (1.0f / 2147483648.0f);
        }
    }
}

void FileTrackReader::readChannel(std::size_t channel, long long first, long long count, float* out) const {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        open();
        if (rawBytes_ > 0 && rawChecked_) {
            if (first < 0 || count < 0 || first + count > frames_) fail();
            seek(first);
            const auto frameBytes = static_cast<long long>(rawBytes_) * fileChannels_;
            raw_.resize(static_cast<std::size_t>(kChunkFrames * frameBytes));
            for (long long done = 0; done < count;) {
                const long long want = std::min(kChunkFrames, count - done);
                if (sf_read_raw(file_.get(), raw_.data(), want * frameBytes) != want * frameBytes) fail();
                convert(raw_.data(), want, channel, out + done);
                done += want;
                position_ += want;
            }
            return;
        }
    }
    TrackReader::readChannel(channel, first, count, out);
    const std::lock_guard<std::mutex> lock(mutex_);
    if (rawBytes_ == 0 || rawChecked_ || count == 0) return;
    // The first block decides: the file's bytes, converted here, must give libsndfile's values.
    const long long n = std::min(count, kChunkFrames);
    const auto frameBytes = static_cast<long long>(rawBytes_) * fileChannels_;
    raw_.resize(static_cast<std::size_t>(n * frameBytes));
    seek(first);
    std::vector<float> mine(static_cast<std::size_t>(n));
    const bool read = sf_read_raw(file_.get(), raw_.data(), n * frameBytes) == n * frameBytes;
    position_ = read ? first + n : -1;
    if (read) convert(raw_.data(), n, channel, mine.data());
    rawChecked_ = true;
    if (!read ||
        !std::equal(mine.begin(), mine.end(), out, [](float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }))
        rawBytes_ = 0;
}

void FileTrackReader::read(long long first, long long count, float* const* out) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    open();
    if (first < 0 || count < 0 || first + count > frames_) fail();
    const auto width = static_cast<std::size_t>(fileChannels_);
    scratch_.resize(static_cast<std::size_t>(kChunkFrames) * width);
    // Reads that follow on from the last one need no seek. Compressed audio is decoded from
    // its start rather than sought in, where a seek may land near the frame, not on it.
    const bool sequential = position_ == first;
    seek(first);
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
