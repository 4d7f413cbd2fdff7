/*
 * Writes a copy of an audio file in which some channels have a stretch of samples replaced,
 * keeping the source's format, sample rate and metadata. One overload turns whole in-memory
 * channels into callbacks that hand out samples in order; the other does the work. It copies the
 * metadata first, then moves the audio block by block, drawing replacement samples from the
 * callbacks wherever a block overlaps the region. Callbacks keep their own position, so the blocks
 * must run strictly forward. Output goes to a temporary file beside the target and takes the final
 * name only after a successful close.
 */
#include "audio_writer.h"

#include "io/system_reason.h"
#include "sndfile_handle.h"
#include "temporary_file.h"

#include <sndfile.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include <unistd.h>

namespace vtcli {
namespace {

// Frames handled per block. The sample buffers are sized from it, so memory use does not grow with
// the file's length.
constexpr sf_count_t kChunkFrames = 65536;
// Room for a long coding history and many cue points.
using BroadcastInfo = SF_BROADCAST_INFO_VAR(16384);
using CartInfo = SF_CART_INFO_VAR(16384);
// Chunks that production tools keep their own metadata in (sound-report and timecode data).
constexpr const char* kPassThroughChunks[] = {"iXML", "axml", "_PMX"};

// Bits of an integer sample format, 0 for formats handled as floats.
int integerBits(int format) {
    // The mask drops the container and byte-order bits, so a 24-bit WAV and a 24-bit AIFF give the
    // same answer.
    switch (format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8:
        case SF_FORMAT_DPCM_8: return 8;
        case SF_FORMAT_PCM_16:
        case SF_FORMAT_DPCM_16:
        case SF_FORMAT_ALAC_16: return 16;
        case SF_FORMAT_ALAC_20: return 20;
        case SF_FORMAT_PCM_24:
        case SF_FORMAT_ALAC_24: return 24;
        case SF_FORMAT_PCM_32:
        case SF_FORMAT_ALAC_32: return 32;
        default: return 0;
    }
}

// The same left-justified 32-bit form sf_readf_int gives, rounded to the file's bits.
int toInteger(float v, int bits) {
    const double scale = std::ldexp(1.0, bits - 1);
    // At 16 bits the scale is 32768, so 0.5 becomes 16384 and then 16384 * 65536 = 1073741824.
    // Full scale 1.0 rounds to 32768, one step too high, and is clamped to 32767; -1.0 fits as
    // -32768.
    const double q = std::nearbyint(static_cast<double>(v) * scale);
    const double clamped = std::clamp(q, -scale, scale - 1.0);
    return static_cast<int>(static_cast<long long>(clamped) * (1LL << (32 - bits)));
}

// The source's bext, if it has one.
std::unique_ptr<BroadcastInfo> broadcastInfo(SNDFILE* in) {
    auto bext = std::make_unique<BroadcastInfo>();
    if (sf_command(in, SFC_GET_BROADCAST_INFO, bext.get(), sizeof(BroadcastInfo)) != SF_TRUE) return nullptr;
    return bext;
}

// Must run before any samples are written, because libsndfile takes these header chunks only ahead
// of the audio. Items the source lacks or that cannot be read are skipped, and results of the
// setters are not checked, so lost metadata does not fail the write.
void copyMetadata(SNDFILE* in, SNDFILE* out, BroadcastInfo* bext, const std::string& historyLine) {
    if (bext != nullptr) {
        // The stored size is a claim from the file, so it is capped at the buffer; the text then
        // ends at its first NUL, which leaves padding out of the new history.
        auto history = std::min<size_t>(bext->coding_history_size, sizeof bext->coding_history);
        history = strnlen(bext->coding_history, history);
        if (!historyLine.empty()) {
            std::string text(bext->coding_history, history);
            // An unterminated last line would otherwise run into the added one.
            if (!text.empty() && text.back() != '\n') text += "\r\n";
            text += historyLine + "\r\n";
            // One byte is kept for the terminating NUL. When the history is nearly full, the end
            // of the newly added line is what gets cut.
            history = std::min(text.size(), sizeof bext->coding_history - 1);
            std::memcpy(bext->coding_history, text.data(), history);
            bext->coding_history[history] = '\0';
            bext->coding_history_size = static_cast<uint32_t>(history);
        }
        // The setters refuse a struct larger than its variable-length text needs.
        sf_command(out, SFC_SET_BROADCAST_INFO, bext,
                   static_cast<int>(offsetof(BroadcastInfo, coding_history) + history));
    }
    auto cart = std::make_unique<CartInfo>();
    if (sf_command(in, SFC_GET_CART_INFO, cart.get(), sizeof(CartInfo)) == SF_TRUE) {
        // Same trimming as for the bext: only the part of the struct that holds tag text is passed
        // on.
        const auto tag = std::min<size_t>(cart->tag_text_size, sizeof cart->tag_text);
        sf_command(out, SFC_SET_CART_INFO, cart.get(), static_cast<int>(offsetof(CartInfo, tag_text) + tag));
    }
    SF_INSTRUMENT instrument{};
    if (sf_command(in, SFC_GET_INSTRUMENT, &instrument, sizeof instrument) == SF_TRUE)
        sf_command(out, SFC_SET_INSTRUMENT, &instrument, sizeof instrument);
    uint32_t cueCount = 0;
    if (sf_command(in, SFC_GET_CUE_COUNT, &cueCount, sizeof cueCount) == SF_TRUE && cueCount > 0) {
        // The cue block is a 32-bit count followed directly by that many points, so the buffer is
        // sized from the count just read instead of a fixed-size cue struct.
        const size_t bytes = sizeof(uint32_t) + cueCount * sizeof(SF_CUE_POINT);
        std::vector<unsigned char> cues(bytes);
        if (sf_command(in, SFC_GET_CUE, cues.data(), static_cast<int>(bytes)) == SF_TRUE)
            sf_command(out, SFC_SET_CUE, cues.data(), static_cast<int>(bytes));
    }
    for (int s = SF_STR_FIRST; s <= SF_STR_LAST; ++s)
        if (const char* text = sf_get_string(in, s)) sf_set_string(out, s, text);

    for (const char* id : kPassThroughChunks) {
        SF_CHUNK_INFO want{};
        std::snprintf(want.id, sizeof want.id, "%s", id);
        want.id_size = static_cast<unsigned>(std::strlen(id));
        // A file may hold several chunks with the same id; each is copied in turn, and an empty or
        // unreadable one is passed over.
        for (SF_CHUNK_ITERATOR* it = sf_get_chunk_iterator(in, &want); it; it = sf_next_chunk_iterator(it)) {
            SF_CHUNK_INFO chunk{};
            if (sf_get_chunk_size(it, &chunk) != SF_ERR_NO_ERROR || chunk.datalen == 0) continue;
            std::vector<unsigned char> data(chunk.datalen);
            chunk.data = data.data();
            if (sf_get_chunk_data(it, &chunk) != SF_ERR_NO_ERROR) continue;
            sf_set_chunk(out, &chunk);
        }
    }
}

}  // namespace

// A 24-bit stereo file at 48000 Hz with history "x" gives "A=PCM,F=48000,W=24,M=stereo,T=x"; six
// channels give "M=6ch".
std::string codingHistoryLine(int format, int rate, int channels, const std::string& history) {
    int bits = integerBits(format);
    if (bits == 0) bits = (format & SF_FORMAT_SUBMASK) == SF_FORMAT_DOUBLE ? 64 : 32;
    const std::string mode = channels == 1 ? "mono" : channels == 2 ? "stereo" : std::to_string(channels) + "ch";
    return "A=PCM,F=" + std::to_string(rate) + ",W=" + std::to_string(bits) + ",M=" + mode + ",T=" + history;
}

bool writeAlignedFile(const std::string& sourcePath, const std::vector<int>& sourceChannels,
                      const std::vector<const std::vector<float>*>& region, long long regionStart,
                      const std::string& history, const std::string& outPath, std::string& error) {
    // Each held channel is its region, from its start: the longest one bounds the region.
    std::vector<RegionFill> fills(region.size());
    long long regionEnd = regionStart;
    for (std::size_t c = 0; c < region.size(); ++c) {
        // A null channel keeps an empty callback, which tells the other overload to leave that
        // channel as the source has it.
        if (region[c] == nullptr) continue;
        const std::vector<float>* ch = region[c];
        regionEnd = std::max(regionEnd, regionStart + static_cast<long long>(ch->size()));
        // The position is shared through a pointer because copies of a std::function must go on
        // from the same sample.
        auto next = std::make_shared<long long>(0);
        fills[c] = [ch, next](float* out, long long count, std::string&) {
            // A channel of 100000 samples asked for 65536 at a time gives 65536, then 34464. The
            // smaller count tells the caller where its samples end.
            const long long have = std::clamp(static_cast<long long>(ch->size()) - *next, 0LL, count);
            std::copy_n(ch->begin() + *next, have, out);
            *next += count;
            return have;
        };
    }
    return writeAlignedFile(sourcePath, sourceChannels, fills, regionStart, regionEnd, history, outPath, error);
}

bool writeAlignedFile(const std::string& sourcePath, const std::vector<int>& sourceChannels,
                      const std::vector<RegionFill>& region, long long regionStart, long long regionEnd,
                      const std::string& history, const std::string& outPath, std::string& error) {
    SF_INFO inInfo{};
    SndfilePtr in(sf_open(sourcePath.c_str(), SFM_READ, &inInfo));
    if (!in) {
        error = "无法读取音频文件 " + sourcePath + "：" + sf_strerror(nullptr);
        return false;
    }
    const auto inChannels = static_cast<size_t>(inInfo.channels);
    const auto channels = sourceChannels.size();
    // There must be one callback slot per output channel, and each source index must exist in the
    // file, since it is used unchecked to index the interleaved buffer below.
    if (region.size() != channels || channels == 0 ||
        std::any_of(sourceChannels.begin(), sourceChannels.end(),
                    [&](int c) { return c < 0 || static_cast<size_t>(c) >= inChannels; })) {
        error = "内部错误：" + sourcePath + " 的声道数与渲染结果不符";
        return false;
    }

    // A unique name reserved in the output folder; libsndfile then writes that path.
    std::string partial;
    // Being in the same folder keeps the final rename within one file system. Failures before this
    // point leave nothing to remove.
    const int fd = createTemporaryBeside(outPath, ".partial", partial, error);
    if (fd < 0) return false;
    ::close(fd);
    // Ends each failure from here on: the partial file is removed and whatever stood at the output
    // path stays untouched.
    auto discard = [&](const std::string& why) {
        std::remove(partial.c_str());
        error = "无法写入 " + outPath + "：" + why;
        return false;
    };

    SF_INFO outInfo = inInfo;
    outInfo.frames = 0;
    outInfo.channels = static_cast<int>(channels);
    // Opened for writing, libsndfile appends its own coding-history line to a bext; opened
    // read-write on the empty file it writes the same file and leaves the history to us.
    auto bext = broadcastInfo(in.get());
    SndfilePtr out(sf_open(partial.c_str(), bext ? SFM_RDWR : SFM_WRITE, &outInfo));
    if (!out) return discard(sf_strerror(nullptr));
    copyMetadata(in.get(), out.get(), bext.get(),
                 history.empty() ? "" : codingHistoryLine(inInfo.format, inInfo.samplerate, outInfo.channels, history));
    sf_command(out.get(), SFC_SET_CLIPPING, nullptr, SF_TRUE);

    // Integer sources travel as integers, so samples outside the region are not put through a
    // float conversion, which could not hold every 32-bit value. Only the buffers of the chosen
    // path are allocated.
    const int bits = integerBits(inInfo.format);
    std::vector<int> ints(bits ? static_cast<size_t>(kChunkFrames) * inChannels : 0);
    std::vector<float> floats(bits ? 0 : static_cast<size_t>(kChunkFrames) * inChannels);
    std::vector<int> outInts(bits ? static_cast<size_t>(kChunkFrames) * channels : 0);
    std::vector<float> outFloats(bits ? 0 : static_cast<size_t>(kChunkFrames) * channels);
    // Room for one block of aligned samples, only when some channel is aligned.
    const bool anyAligned = std::any_of(region.begin(), region.end(), [](const RegionFill& f) { return bool(f); });
    std::vector<float> aligned(
        anyAligned ? static_cast<size_t>(std::clamp<long long>(regionEnd - std::max(0LL, regionStart), 0, kChunkFrames))
                   : 0);
    // A region starting before the file (a hand-made result) has its first samples fall outside it.
    for (long long skip = -regionStart; skip > 0; skip -= kChunkFrames)
        for (size_t c = 0; c < channels; ++c) {
            // Callbacks cannot seek, so samples before frame 0 are drawn and dropped. With a start
            // of -70000 that takes 65536 and then 4464, and the next call yields frame 0.
            std::string why;
            std::vector<float> skipped(static_cast<size_t>(std::min<long long>(skip, kChunkFrames)));
            if (region[c] && region[c](skipped.data(), static_cast<long long>(skipped.size()), why) < 0)
                return discard(why);
        }
    sf_count_t done = 0;
    while (done < inInfo.frames) {
        const sf_count_t want = std::min(kChunkFrames, inInfo.frames - done);
        const sf_count_t got =
            bits ? sf_readf_int(in.get(), ints.data(), want) : sf_readf_float(in.get(), floats.data(), want);
        if (got <= 0) return discard("源文件读取不完整");
        for (sf_count_t i = 0; i < got; ++i) {
            const auto frame = static_cast<size_t>(i);
            for (size_t c = 0; c < channels; ++c) {
                // With source channels {2, 0} of a four-channel file, output channel 0 of frame 5
                // comes from index 5 * 4 + 2 = 22.
                const auto from = frame * inChannels + static_cast<size_t>(sourceChannels[c]);
                if (bits) outInts[frame * channels + c] = ints[from];
                else outFloats[frame * channels + c] = floats[from];
            }
        }
        // Only the analysed region is replaced; everything else is the source as it was.
        const long long from = std::max<long long>(regionStart, done);
        // For a region of 70000 to 140000, the first block (0 to 65536) has no overlap, the second
        // asks for 61072 samples from 70000, and the third for 8928 from 131072. The requests join
        // without gaps, as the callbacks need.
        const long long to = std::min<long long>(regionEnd, done + got);
        for (size_t c = 0; c < channels && to > from; ++c) {
            if (!region[c]) continue;
            std::string why;
            const long long given = region[c](aligned.data(), to - from, why);
            // A negative count is a failure. A count below the request is not: the remaining
            // frames keep the source samples already copied.
            if (given < 0) return discard(why);
            for (long long pos = from; pos < from + given; ++pos) {
                const auto local = static_cast<size_t>(pos - done);
                const float v = aligned[static_cast<size_t>(pos - from)];
                if (bits) outInts[local * channels + c] = toInteger(v, bits);
                else outFloats[local * channels + c] = v;
            }
        }
        // Cleared so that a value left by an earlier call is not reported as the reason for a
        // short write.
        errno = 0;
        const sf_count_t put =
            bits ? sf_writef_int(out.get(), outInts.data(), got) : sf_writef_float(out.get(), outFloats.data(), got);
        // A full disk or a size limit shows in errno; libsndfile's own text is English.
        if (put != got) return discard(errno != 0 ? vt::systemReason(errno) : sf_strerror(out.get()));
        done += got;
    }
    sf_write_sync(out.get());
    if (sf_error(out.get()) != SF_ERR_NO_ERROR) return discard(sf_strerror(out.get()));
    // Releasing the handle first keeps the smart pointer from closing it a second time, and lets a
    // failed close be seen before the file gets its final name.
    if (sf_close(out.release()) != 0) return discard("关闭文件失败");
    // The rename replaces an existing output in one step. The reason text is built from errno
    // before discard removes the partial file, which could change it.
    if (std::rename(partial.c_str(), outPath.c_str()) != 0) return discard(vt::systemReason(errno));
    return true;
}

}  // namespace vtcli
