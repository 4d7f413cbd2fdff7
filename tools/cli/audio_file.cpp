#include "audio_file.h"

#include "channels.h"
#include "sndfile_handle.h"

#include <sndfile.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "json/utf8_text.h"

namespace vtcli {
namespace {

// Frames read per call: bounded memory for the interleaved scratch buffer.
constexpr sf_count_t kChunkFrames = 65536;
// A file is read in parts side by side only when each part holds at least this many frames.
constexpr sf_count_t kPartFrames = sf_count_t{1} << 20;

// libsndfile opens a WAV or AIFF whose data chunk ends early as a shorter file, noting the
// mismatch in its log only ("data : 96096 (should be 29956)"); such a file was cut off.
bool dataChunkCutShort(SNDFILE* file) {
    char log[8192] = {};
    sf_command(file, SFC_GET_LOG_INFO, log, sizeof log);
    for (const char* line = log; line && *line;
         line = std::strchr(line, '\n') ? std::strchr(line, '\n') + 1 : nullptr) {
        const char* end = std::strchr(line, '\n');
        const std::string text(line, end ? static_cast<size_t>(end - line) : std::strlen(line));
        if ((text.rfind("data", 0) == 0 || text.rfind("SSND", 0) == 0) && text.find("(should be") != std::string::npos)
            return true;
    }
    return false;
}

// Bytes per sample of uncompressed audio libsndfile seeks in exactly; 0 for the rest.
int plainSampleBytes(int format) {
    const int major = format & SF_FORMAT_TYPEMASK;
    if (major != SF_FORMAT_WAV && major != SF_FORMAT_WAVEX && major != SF_FORMAT_AIFF && major != SF_FORMAT_W64 &&
        major != SF_FORMAT_RF64)
        return 0;
    switch (format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8: return 1;
        case SF_FORMAT_PCM_16: return 2;
        case SF_FORMAT_PCM_24: return 3;
        case SF_FORMAT_PCM_32:
        case SF_FORMAT_FLOAT: return 4;
        case SF_FORMAT_DOUBLE: return 8;
        default: return 0;
    }
}

// Frames [first, end) of `path` into `dest` (sized to the whole file), through a handle of
// its own; false when they cannot all be read. `finite` is cleared on a NaN or infinity.
bool readPart(const std::string& path, sf_count_t first, sf_count_t end, std::vector<std::vector<float>>& dest,
              bool& finite) {
    SF_INFO info{};
    SndfilePtr file(sf_open(path.c_str(), SFM_READ, &info));
    if (!file || sf_seek(file.get(), first, SEEK_SET) != first) return false;
    const auto channels = dest.size();
    std::vector<float> scratch(static_cast<size_t>(kChunkFrames) * channels);
    for (sf_count_t done = first; done < end;) {
        const sf_count_t got = sf_readf_float(file.get(), scratch.data(), std::min(kChunkFrames, end - done));
        if (got <= 0) return false;
        for (size_t c = 0; c < channels; ++c) {
            float* to = dest[c].data() + done;
            for (sf_count_t i = 0; i < got; ++i) {
                to[i] = scratch[static_cast<size_t>(i) * channels + c];
                finite = finite && std::isfinite(to[i]);
            }
        }
        done += got;
    }
    return true;
}

}  // namespace

bool seeksExactly(int format) { return plainSampleBytes(format) > 0; }

// The recorder's names for the channels: iXML TRACK_LIST, else the bext description.
std::vector<std::string> channelNamesOf(SNDFILE* file, int channels) {
    std::string ixml;
    SF_CHUNK_INFO want{};
    std::snprintf(want.id, sizeof want.id, "%s", "iXML");
    want.id_size = 4;
    if (SF_CHUNK_ITERATOR* it = sf_get_chunk_iterator(file, &want)) {
        SF_CHUNK_INFO chunk{};
        if (sf_get_chunk_size(it, &chunk) == SF_ERR_NO_ERROR && chunk.datalen > 0) {
            std::vector<char> data(chunk.datalen);
            chunk.data = data.data();
            if (sf_get_chunk_data(it, &chunk) == SF_ERR_NO_ERROR) ixml.assign(data.begin(), data.end());
        }
    }
    std::string description;
    SF_BROADCAST_INFO bext{};
    if (sf_command(file, SFC_GET_BROADCAST_INFO, &bext, sizeof bext) == SF_TRUE)
        description.assign(bext.description, strnlen(bext.description, sizeof bext.description));
    return channelNamesFrom(ixml, description, channels);
}

std::string trackIdFor(const std::string& path) {
    return vt::json::escapedInvalidUtf8(std::filesystem::path(path).filename().string());
}

namespace {

// Opens `path` and fills in what `out` says of the file besides its samples; null with
// `error` set when it cannot be read as audio.
SndfilePtr openAudioFile(const std::string& path, AudioFile& out, SF_INFO& info, std::string& error) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
        error = "无法读取音频文件 " + path + "：文件不存在或不是普通文件";
        return nullptr;
    }
    info = SF_INFO{};
    SndfilePtr file(sf_open(path.c_str(), SFM_READ, &info));
    if (!file) {
        error = "无法读取音频文件 " + path + "：" + sf_strerror(nullptr);
        return nullptr;
    }
    if (info.channels < 1) {
        error = "音频文件 " + path + " 没有声道";
        return nullptr;
    }
    if (info.frames < 1) {
        error = "音频文件 " + path + " 没有音频帧";
        return nullptr;
    }
    if (dataChunkCutShort(file.get())) {
        error = "音频文件 " + path + " 不完整：音频数据比文件头声明的短（文件可能被截断或未写完）";
        return nullptr;
    }
    if (!(info.samplerate > 0)) {
        error = "音频文件 " + path + " 的采样率无效";
        return nullptr;
    }
    out.path = path;
    out.sampleRate = info.samplerate;
    out.format = info.format;
    out.track.id = trackIdFor(path);
    out.fileChannels = info.channels;
    out.frames = info.frames;
    out.channelNames = channelNamesOf(file.get(), info.channels);
    out.channels.clear();
    for (int c = 0; c < info.channels; ++c) out.channels.push_back(c);
    return file;
}

}  // namespace

std::string shortReadText(const std::string& path, long long frames, long long done) {
    return "音频文件 " + path + " 读取不完整：文件头声明 " + std::to_string(frames) + " 帧，只读到 " +
           std::to_string(done) + " 帧（文件可能已截断或损坏）";
}

bool probeAudioFile(const std::string& path, AudioFile& out, bool& seekable, std::string& error) {
    SF_INFO info{};
    SndfilePtr file = openAudioFile(path, out, info, error);
    if (!file) return false;
    seekable = info.seekable != 0;
    out.track.audio.channels.clear();
    return true;
}

namespace {

// Continues `hasher` with channels `channels` of the open seekable `file` (`info` its header)
// as one track, one channel per pass, a block at a time. `finite` is cleared on a NaN or infinity.
bool hashChannels(SNDFILE* file, const SF_INFO& info, const std::string& path, const std::string& trackId,
                  const std::vector<int>& channels, vt::InputVersionHasher& hasher, bool& finite, std::string& error) {
    hasher.beginTrack(trackId, channels.size());
    const auto inFile = static_cast<size_t>(info.channels);
    // Decoding and hashing take turns no more: a reader thread decodes the next blocks of the
    // channel while this one hashes (in order: the hash runs one channel after another).
    struct Slot {
        std::vector<float> samples;
        sf_count_t got = 0;  // > 0: samples; 0: the pass ends; < 0: the file could not be rewound
        bool finite = true;
    };
    constexpr size_t kSlots = 4;
    std::array<Slot, kSlots> ring;
    for (Slot& slot : ring) slot.samples.resize(static_cast<size_t>(kChunkFrames));
    std::vector<float> scratch(static_cast<size_t>(kChunkFrames) * inFile);
    std::mutex mutex;
    std::condition_variable changed;
    size_t filled = 0, consumed = 0;  // slots handed over and taken, counted from the start
    bool stop = false;
    std::string rewindError;

    std::thread reader([&] {
        // Waits for a free slot; false once the hashing has stopped.
        const auto next = [&]() -> Slot* {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [&] { return stop || filled - consumed < kSlots; });
            return stop ? nullptr : &ring[filled % kSlots];
        };
        const auto handOver = [&] {
            {
                const std::lock_guard<std::mutex> lock(mutex);
                ++filled;
            }
            changed.notify_all();
        };
        for (size_t pass = 0; pass < channels.size(); ++pass) {
            const auto c = static_cast<size_t>(channels[pass]);
            Slot* slot = next();
            if (slot == nullptr) return;
            if (sf_seek(file, 0, SEEK_SET) != 0) {
                rewindError = sf_strerror(file);
                slot->got = -1;
                handOver();
                return;
            }
            for (sf_count_t done = 0;;) {
                const sf_count_t got = done < info.frames ? sf_readf_float(file, scratch.data(),
                                                                           std::min(kChunkFrames, info.frames - done))
                                                          : 0;
                slot->got = std::max<sf_count_t>(got, 0);
                bool ok = true;
                for (sf_count_t i = 0; i < slot->got; ++i) {
                    const float v = scratch[static_cast<size_t>(i) * inFile + c];
                    ok = ok && std::isfinite(v);
                    slot->samples[static_cast<size_t>(i)] = v;
                }
                // The first pass checks every channel of the file, the track's or not, as reading it does.
                if (pass == 0)
                    for (size_t i = 0; i < static_cast<size_t>(slot->got) * inFile; ++i)
                        ok = ok && std::isfinite(scratch[i]);
                slot->finite = ok;
                handOver();
                if (got <= 0) break;
                done += got;
                slot = next();
                if (slot == nullptr) return;
            }
        }
    });
    const auto finish = [&](bool ok) {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            stop = true;
        }
        changed.notify_all();
        reader.join();
        return ok;
    };
    for (size_t pass = 0; pass < channels.size(); ++pass) {
        hasher.beginChannel(static_cast<std::size_t>(info.frames));
        sf_count_t done = 0;
        for (;;) {
            Slot* slot = nullptr;
            {
                std::unique_lock<std::mutex> lock(mutex);
                changed.wait(lock, [&] { return filled > consumed; });
                slot = &ring[consumed % kSlots];
            }
            const sf_count_t got = slot->got;
            if (got < 0) {
                finish(false);
                error = "无法读取音频文件 " + path + "：" + rewindError;
                return false;
            }
            finite = finite && slot->finite;
            if (got > 0) hasher.samples(slot->samples.data(), static_cast<std::size_t>(got));
            {
                const std::lock_guard<std::mutex> lock(mutex);
                ++consumed;
            }
            changed.notify_all();
            if (got == 0) break;
            done += got;
        }
        if (done != info.frames) {
            finish(false);
            error = shortReadText(path, info.frames, done);
            return false;
        }
    }
    return finish(true);
}

}  // namespace

bool checkAudioSamples(const std::string& path, std::string& error) {
    AudioFile file;
    SF_INFO info{};
    SndfilePtr handle = openAudioFile(path, file, info, error);
    if (!handle) return false;
    std::vector<float> scratch(static_cast<size_t>(kChunkFrames) * static_cast<size_t>(info.channels));
    bool finite = true;
    sf_count_t done = 0;
    while (done < info.frames) {
        const sf_count_t got = sf_readf_float(handle.get(), scratch.data(), std::min(kChunkFrames, info.frames - done));
        if (got <= 0) break;
        for (size_t i = 0; i < static_cast<size_t>(got * info.channels); ++i)
            finite = finite && std::isfinite(scratch[i]);
        done += got;
    }
    if (done != info.frames) {
        error = shortReadText(path, info.frames, done);
        return false;
    }
    if (!finite) error = "音频文件 " + path + " 含有无效采样（NaN 或无穷大）";
    return finite;
}

bool hashAudioTrack(const std::string& path, const std::string& trackId, const std::vector<int>& channels,
                    vt::InputVersionHasher& hasher, std::string& error) {
    AudioFile file;
    SF_INFO info{};
    SndfilePtr handle = openAudioFile(path, file, info, error);
    if (!handle) return false;
    bool finite = true;
    if (info.seekable) {
        if (!hashChannels(handle.get(), info, path, trackId, channels, hasher, finite, error)) return false;
    } else {
        handle.reset();
        if (!readAudioFile(path, file, error)) return false;
        vt::Track track{trackId, {}};
        for (int c : channels)
            track.audio.channels.push_back(std::move(file.track.audio.channels[static_cast<size_t>(c)]));
        hasher.track(track);
    }
    if (!finite) error = "音频文件 " + path + " 含有无效采样（NaN 或无穷大）";
    return finite;
}

bool readAudioFile(const std::string& path, AudioFile& out, std::string& error, int threads) {
    SF_INFO info{};
    SndfilePtr file = openAudioFile(path, out, info, error);
    if (!file) return false;
    std::error_code ec;
    const auto channels = static_cast<size_t>(info.channels);
    auto& dest = out.track.audio.channels;
    dest.assign(channels, {});
    // The header's frame count is a claim, not a promise: a damaged or hostile file may
    // say billions. The channels grow as samples arrive, so memory follows the data read.
    // What the file's size can hold (a byte per sample at the least, as uncompressed audio
    // takes) is reserved at once, sparing the copies of growing; compressed audio may grow past it.
    const auto bytes = static_cast<sf_count_t>(std::filesystem::file_size(path, ec));
    const sf_count_t reserve = ec ? 0 : std::min(info.frames, bytes / info.channels);
    // Uncompressed audio whose size holds every frame the header claims is read in parts
    // side by side; anything short of that is read again in turn, as below, for its error.
    const int sampleBytes = plainSampleBytes(info.format);
    const auto parts =
        static_cast<sf_count_t>(std::clamp<sf_count_t>(info.frames / kPartFrames, 1, std::max(threads, 1)));
    if (parts > 1 && sampleBytes > 0 && info.seekable && !ec &&
        info.frames <= bytes / (static_cast<sf_count_t>(sampleBytes) * info.channels)) {
        for (auto& channel : dest) channel.resize(static_cast<size_t>(info.frames));
        std::vector<char> read(static_cast<size_t>(parts), 0), finite(static_cast<size_t>(parts), 1);
        const auto readOne = [&](sf_count_t k) {
            bool ok = true;
            try {
                read[static_cast<size_t>(k)] =
                    readPart(path, info.frames * k / parts, info.frames * (k + 1) / parts, dest, ok);
            } catch (...) {
                read[static_cast<size_t>(k)] = 0;  // read again in turn below, where a failure surfaces
            }
            finite[static_cast<size_t>(k)] = ok;
        };
        std::vector<std::thread> readers;
        for (sf_count_t k = 1; k < parts; ++k) readers.emplace_back(readOne, k);
        readOne(0);
        for (auto& t : readers) t.join();
        if (std::all_of(read.begin(), read.end(), [](char r) { return r != 0; })) {
            if (std::all_of(finite.begin(), finite.end(), [](char f) { return f != 0; })) return true;
            error = "音频文件 " + path + " 含有无效采样（NaN 或无穷大）";
            return false;
        }
        for (auto& channel : dest) channel.clear();
    }
    for (auto& channel : dest) channel.reserve(static_cast<size_t>(std::max<sf_count_t>(reserve, 0)));
    std::vector<float> scratch(static_cast<size_t>(kChunkFrames) * channels);
    sf_count_t done = 0;
    while (done < info.frames) {
        const sf_count_t want = std::min(kChunkFrames, info.frames - done);
        const sf_count_t got = sf_readf_float(file.get(), scratch.data(), want);
        if (got <= 0) break;
        for (size_t c = 0; c < channels; ++c) {
            auto& channel = dest[c];
            const size_t base = channel.size();
            channel.resize(base + static_cast<size_t>(got));  // grows geometrically
            for (sf_count_t i = 0; i < got; ++i)
                channel[base + static_cast<size_t>(i)] = scratch[static_cast<size_t>(i) * channels + c];
        }
        done += got;
    }
    if (done != info.frames) {
        error = shortReadText(path, info.frames, done);
        return false;
    }
    for (const auto& channel : dest) {
        for (float v : channel) {
            if (!std::isfinite(v)) {
                error = "音频文件 " + path + " 含有无效采样（NaN 或无穷大）";
                return false;
            }
        }
    }
    return true;
}

}  // namespace vtcli
