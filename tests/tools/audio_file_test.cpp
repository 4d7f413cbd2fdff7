// Reading long uncompressed files in parts side by side gives what reading them in turn
// gives: the same samples, and the same refusal of a file holding an invalid sample. A file
// only hashed gives the fingerprint of the file read whole.
#include "audio_file.h"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "support/test_signals.h"

namespace vtcli {
namespace {

namespace fs = std::filesystem;

void writeInterleaved(const fs::path& path, int format, int channels, const std::vector<float>& frames) {
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = channels;
    info.format = format;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr);
    sf_writef_float(f, frames.data(), static_cast<sf_count_t>(frames.size()) / channels);
    sf_close(f);
}

TEST(AudioFile, ReadInPartsAsInTurn) {
    const fs::path dir = fs::temp_directory_path() / ("vt-audio-file-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    constexpr int kChannels = 3;
    const long long frames = (1LL << 21) + 12345;  // past two parts, and not a multiple of the chunk
    auto samples = vt::testing::whiteNoise(frames * kChannels, 5);
    struct Case {
        const char* name;
        int format;
        bool nan;
    };
    const Case cases[] = {{"pcm16", SF_FORMAT_WAV | SF_FORMAT_PCM_16, false},
                          {"float", SF_FORMAT_WAV | SF_FORMAT_FLOAT, false},
                          {"aiff24", SF_FORMAT_AIFF | SF_FORMAT_PCM_24, false},
                          {"flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, false},
                          {"float with a NaN late", SF_FORMAT_WAV | SF_FORMAT_FLOAT, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto written = samples;
        if (c.nan) written[static_cast<size_t>(frames * kChannels - 2)] = std::numeric_limits<float>::quiet_NaN();
        const fs::path path =
            dir / (std::string(c.name) + ((c.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_AIFF   ? ".aiff"
                                          : (c.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_FLAC ? ".flac"
                                                                                              : ".wav"));
        writeInterleaved(path, c.format, kChannels, written);
        AudioFile inTurn, inParts;
        std::string turnError, partsError;
        const bool turnOk = readAudioFile(path.string(), inTurn, turnError, 1);
        const bool partsOk = readAudioFile(path.string(), inParts, partsError, 4);
        EXPECT_EQ(partsOk, turnOk);
        EXPECT_EQ(turnOk, !c.nan);
        EXPECT_EQ(partsError, turnError);
        // The whole file as one track, hashed a channel per pass with no channel held.
        AudioFile hashed;
        bool seekable = false;
        std::string probeError;
        ASSERT_TRUE(probeAudioFile(path.string(), hashed, seekable, probeError)) << probeError;
        vt::InputVersionHasher hash(hashed.sampleRate, {});
        std::string hashError;
        EXPECT_EQ(hashAudioTrack(path.string(), hashed.track.id, hashed.channels, hash, hashError), turnOk);
        EXPECT_EQ(hashError, turnError);
        // Some channels as a track of their own, in another order: a NaN in a channel left
        // out still refuses the file, as reading it does.
        vt::InputVersionHasher picked(hashed.sampleRate, {});
        std::string pickedError, checkError;
        EXPECT_EQ(hashAudioTrack(path.string(), "picked", {2, 0}, picked, pickedError), turnOk);
        EXPECT_EQ(pickedError, turnError);
        EXPECT_EQ(checkAudioSamples(path.string(), checkError), turnOk);
        EXPECT_EQ(checkError, turnError);
        if (turnOk) {
            vt::AudioSet some;
            some.sampleRate = inTurn.sampleRate;
            some.tracks.push_back({"picked", {{inTurn.track.audio.channels[2], inTurn.track.audio.channels[0]}}});
            EXPECT_EQ(picked.hex(), vt::computeInputVersion(some));
        }
        if (turnOk) {
            ASSERT_EQ(inTurn.track.audio.channels.size(), static_cast<size_t>(kChannels));
            EXPECT_EQ(inTurn.track.audio.channels[0].size(), static_cast<size_t>(frames));
            EXPECT_EQ(inParts.track.audio.channels, inTurn.track.audio.channels);
            vt::AudioSet whole;
            whole.sampleRate = inTurn.sampleRate;
            whole.tracks.push_back(inTurn.track);
            EXPECT_EQ(hash.hex(), vt::computeInputVersion(whole));
            EXPECT_TRUE(hashed.track.audio.channels.empty());
            EXPECT_EQ(hashed.frames, frames);
            EXPECT_EQ(hashed.track.id, inTurn.track.id);
        }
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace vtcli
