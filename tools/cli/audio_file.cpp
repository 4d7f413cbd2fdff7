#include "audio_file.h"

#include "channels.h"
#include "sndfile_handle.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "json/utf8_text.h"

namespace vtcli {
namespace {

// Frames read per call: bounded memory for the interleaved scratch buffer.
constexpr sf_count_t kChunkFrames = 65536;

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

}  // namespace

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

bool readAudioFile(const std::string& path, AudioFile& out, std::string& error) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
        error = "无法读取音频文件 " + path + "：文件不存在或不是普通文件";
        return false;
    }
    SF_INFO info{};
    SndfilePtr file(sf_open(path.c_str(), SFM_READ, &info));
    if (!file) {
        error = "无法读取音频文件 " + path + "：" + sf_strerror(nullptr);
        return false;
    }
    if (info.channels < 1) {
        error = "音频文件 " + path + " 没有声道";
        return false;
    }
    if (info.frames < 1) {
        error = "音频文件 " + path + " 没有音频帧";
        return false;
    }
    if (dataChunkCutShort(file.get())) {
        error = "音频文件 " + path + " 不完整：音频数据比文件头声明的短（文件可能被截断或未写完）";
        return false;
    }
    if (!(info.samplerate > 0)) {
        error = "音频文件 " + path + " 的采样率无效";
        return false;
    }

    out.path = path;
    out.sampleRate = info.samplerate;
    out.format = info.format;
    out.track.id = trackIdFor(path);
    out.fileChannels = info.channels;
    out.channelNames = channelNamesOf(file.get(), info.channels);
    out.channels.clear();
    for (int c = 0; c < info.channels; ++c) out.channels.push_back(c);
    const auto channels = static_cast<size_t>(info.channels);
    auto& dest = out.track.audio.channels;
    dest.assign(channels, {});
    // The header's frame count is a claim, not a promise: a damaged or hostile file may
    // say billions. The channels grow as samples arrive, so memory follows the data read.
    // What the file's size can hold (a byte per sample at the least, as uncompressed audio
    // takes) is reserved at once, sparing the copies of growing; compressed audio may grow past it.
    const auto bytes = static_cast<sf_count_t>(std::filesystem::file_size(path, ec));
    const sf_count_t reserve = ec ? 0 : std::min(info.frames, bytes / info.channels);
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
        error = "音频文件 " + path + " 读取不完整：文件头声明 " + std::to_string(info.frames) + " 帧，只读到 " +
                std::to_string(done) + " 帧（文件可能已截断或损坏）";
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
