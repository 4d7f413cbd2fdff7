/*
 * Serves blocks of selected channels from one audio file through a pool of open handles. Each read
 * borrows a handle through a Lease, seeks it to the first frame and works in chunks of at most
 * kChunkFrames. The first successful open records, under mutex_, whether seeks are exact and
 * whether samples might be converted straight from the file's bytes. readChannel takes that raw
 * route only once a block has matched libsndfile's output, and until then uses the base class. A
 * handle's position must follow every read, or be -1 when unknown.
 */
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

namespace {

long long sizeOf(const std::string& path) {
    std::error_code ec;
    const auto bytes = static_cast<long long>(std::filesystem::file_size(path, ec));
    return ec ? -1 : bytes;
}

}  // namespace

long long FileTrackReader::likelyFrames(long long claimed) const {
    // At least a byte per sample, as uncompressed audio takes.
    const long long bytes = sizeOf(path_);
    // Caps the claimed length by the file's size: 1000000 claimed frames in a 600000-byte stereo
    // file give 300000. An unknown size gives 0.
    return bytes < 0 ? 0 : std::min(claimed, bytes / std::max(fileChannels_, 1));
}

// bytes_ is measured from the member path_, because the parameter has been moved from by then;
// path_ must stay declared before bytes_.
FileTrackReader::FileTrackReader(std::string path, int fileChannels, std::vector<int> channels, long long frames)
    : TrackReader(channels.size()),
      path_(std::move(path)),
      fileChannels_(fileChannels),
      channels_(std::move(channels)),
      frames_(frames),
      bytes_(sizeOf(path_)) {}

FileTrackReader::Lease::Lease(const FileTrackReader& reader) : reader_(reader) {
    const std::lock_guard<std::mutex> lock(reader.mutex_);
    if (reader.idle_.empty()) {
        handle_ = std::make_unique<Handle>();
    } else {
        // The handle returned last is taken first, so a single reader going forward gets back the
        // one already standing at its next frame.
        handle_ = std::move(reader.idle_.back());
        reader.idle_.pop_back();
    }
    // Runs with mutex_ held, as open writes the shared facts. If it throws, the destructor does
    // not run and the handle is dropped instead of joining the pool.
    if (!handle_->file) reader.open(*handle_);
}

FileTrackReader::Lease::~Lease() {
    const std::lock_guard<std::mutex> lock(reader_.mutex_);
    reader_.idle_.push_back(std::move(handle_));
}

// Closing the file makes the next Lease that gets this handle open it again, with open's checks.
void FileTrackReader::fail(Handle& h) const {
    h.file.reset();
    h.position = -1;
    throw std::runtime_error("无法再次读取音频文件 " + path_ + "：文件在处理期间被改动、截断或移走");
}

bool FileTrackReader::endsEarly(bool sequential) const {
    return sequential || (bytes_ >= 0 && sizeOf(path_) == bytes_);
}

// Taking a lease forces an open, which sets exactSeek_. It must end before the lock below, because
// its destructor locks the same non-recursive mutex.
bool FileTrackReader::readsSideBySide() const {
    { const Lease opened(*this); }
    const std::lock_guard<std::mutex> lock(mutex_);
    return exactSeek_;
}

// Reads that follow on from the last one need no seek. Compressed audio is decoded from
// its start rather than sought in, where a seek may land near the frame, not on it.
void FileTrackReader::seek(Handle& h, long long first) const {
    if (h.position == first) return;
    // Without exact seeks, a handle at frame 1000 asked for 5000 stays there and the loop below
    // decodes and discards 4000 frames; asked for 500, or with its position unknown, it restarts
    // at 0.
    const long long to = exactSeek_ ? first : first > h.position && h.position >= 0 ? h.position : 0;
    if (sf_seek(h.file.get(), to, SEEK_SET) != to) fail(h);
    h.position = to;
    h.scratch.resize(static_cast<std::size_t>(kChunkFrames) * static_cast<std::size_t>(fileChannels_));
    while (h.position < first) {
        const long long want = std::min(kChunkFrames, first - h.position);
        if (sf_readf_float(h.file.get(), h.scratch.data(), want) != want) fail(h);
        h.position += want;
    }
}

void FileTrackReader::open(Handle& h) const {
    SF_INFO info{};
    h.file.reset(sf_open(path_.c_str(), SFM_READ, &info));
    // Every handle must see the same channel count and length as the first reading, or blocks from
    // different handles would not belong together.
    if (!h.file || info.channels != fileChannels_ || info.frames != frames_) fail(h);
    h.position = 0;
    if (known_) return;
    known_ = true;
    exactSeek_ = seeksExactly(info.format);
    const int major = info.format & SF_FORMAT_TYPEMASK, minor = info.format & SF_FORMAT_SUBMASK;
    const int endian = info.format & SF_FORMAT_ENDMASK;
    const bool wave =
        major == SF_FORMAT_WAV || major == SF_FORMAT_WAVEX || major == SF_FORMAT_W64 || major == SF_FORMAT_RF64;
    const bool little = endian == SF_ENDIAN_FILE || endian == SF_ENDIAN_LITTLE;
    // Only a candidate until readChannel sets rawChecked_; 0 keeps the raw route off.
    rawBytes_ = wave && little && minor == SF_FORMAT_PCM_16 ? 2 : wave && little && minor == SF_FORMAT_PCM_24 ? 3 : 0;
}

void FileTrackReader::convert(const unsigned char* bytes, int rawBytes, long long count, std::size_t channel,
                              float* out) const {
    // For channel 1 of a 24-bit stereo file, the first sample starts at byte 3 and the next one 6
    // bytes on.
    const auto stride = static_cast<std::size_t>(rawBytes) * static_cast<std::size_t>(fileChannels_);
    const unsigned char* p = bytes + static_cast<std::size_t>(rawBytes) * static_cast<std::size_t>(channels_[channel]);
    // libsndfile's own arithmetic: the integer as float, times 2^-15 or 2^-31, both exact.
    if (rawBytes == 2) {
        for (long long i = 0; i < count; ++i, p += stride)
            out[i] = static_cast<float>(static_cast<std::int16_t>(p[0] | (p[1] << 8))) * (1.0f / 32768.0f);
    } else {
        for (long long i = 0; i < count; ++i, p += stride) {
            // The three bytes fill the top of the word, so their sign bit becomes its sign bit: 00
            // 00 40 gives 0x40000000, which scales to 0.5.
            const auto v = static_cast<std::int32_t>((std::uint32_t{p[0]} << 8) | (std::uint32_t{p[1]} << 16) |
                                                     (std::uint32_t{p[2]} << 24));
            out[i] = static_cast<float>(v) * (1.0f / 2147483648.0f);
        }
    }
}

void FileTrackReader::readChannel(std::size_t channel, long long first, long long count, float* out) const {
    {
        // The lease ensures the file has been opened, so rawBytes_ is known. Its scope ends before
        // the fallback below, so that read can borrow the same handle.
        const Lease lease(*this);
        Handle& h = *lease;
        int raw = 0;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (rawChecked_) raw = rawBytes_;
        }
        if (raw > 0) {
            if (first < 0 || count < 0 || first + count > frames_) fail(h);
            seek(h, first);
            const auto frameBytes = static_cast<long long>(raw) * fileChannels_;
            h.raw.resize(static_cast<std::size_t>(kChunkFrames * frameBytes));
            for (long long done = 0; done < count;) {
                const long long want = std::min(kChunkFrames, count - done);
                if (sf_read_raw(h.file.get(), h.raw.data(), want * frameBytes) != want * frameBytes) fail(h);
                convert(h.raw.data(), raw, want, channel, out + done);
                done += want;
                h.position += want;
            }
            return;
        }
    }
    TrackReader::readChannel(channel, first, count, out);
    int raw = 0;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // An empty read has no samples to compare and must not settle the question.
        if (rawBytes_ == 0 || rawChecked_ || count == 0) return;
        raw = rawBytes_;
    }
    // The first block decides: the file's bytes, converted here, must give libsndfile's values.
    const Lease lease(*this);
    Handle& h = *lease;
    const long long n = std::min(count, kChunkFrames);
    const auto frameBytes = static_cast<long long>(raw) * fileChannels_;
    h.raw.resize(static_cast<std::size_t>(n * frameBytes));
    seek(h, first);
    std::vector<float> mine(static_cast<std::size_t>(n));
    const bool read = sf_read_raw(h.file.get(), h.raw.data(), n * frameBytes) == n * frameBytes;
    // After a failed raw read the file's place is uncertain, and -1 makes the next read seek.
    h.position = read ? first + n : -1;
    if (read) convert(h.raw.data(), raw, n, channel, mine.data());
    // Compares bits, not values, so 0.0 and -0.0 count as different.
    const bool same = read && std::equal(mine.begin(), mine.end(), out,
                                         [](float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; });
    const std::lock_guard<std::mutex> lock(mutex_);
    rawChecked_ = true;
    // Nothing sets rawBytes_ again, so one mismatch keeps the raw route off for this reader, even
    // if another thread's check succeeded.
    if (!same) rawBytes_ = 0;
}

void FileTrackReader::read(long long first, long long count, float* const* out) const {
    const Lease lease(*this);
    Handle& h = *lease;
    if (first < 0 || count < 0 || first + count > frames_) fail(h);
    const auto width = static_cast<std::size_t>(fileChannels_);
    h.scratch.resize(static_cast<std::size_t>(kChunkFrames) * width);
    // Must be taken before seek, which makes the two equal in any case.
    const bool sequential = h.position == first;
    seek(h, first);
    for (long long done = 0; done < count;) {
        const long long want = std::min(kChunkFrames, count - done);
        const sf_count_t got = sf_readf_float(h.file.get(), h.scratch.data(), want);
        if (got != want && got >= 0 && endsEarly(sequential)) {
            // The frame where the audio ran out: a chunk begun at 65536 that yields 1000 frames
            // ends at 66536.
            const long long at = h.position + got;
            h.position = -1;
            throw std::runtime_error(shortReadText(path_, frames_, at));
        }
        if (got != want) fail(h);
        for (std::size_t k = 0; k < channels_.size(); ++k) {
            float* to = out[k] + done;
            // Samples are interleaved, so file channel 1 of a stereo file is found at indices 1,
            // 3, 5 and so on.
            const float* from = h.scratch.data() + channels_[k];
            for (long long i = 0; i < want; ++i) to[i] = from[static_cast<std::size_t>(i) * width];
        }
        done += want;
        h.position += want;
    }
}

}  // namespace vtcli
