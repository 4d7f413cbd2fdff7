// A scratch folder per test, WAV writing with libsndfile, and a runner for the built
// veltrane-align executable that captures its exit status and both output streams.
#pragma once

#include <gtest/gtest.h>
#include <sndfile.h>

#include <sys/wait.h>
#include <unistd.h>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/test_signals.h"

namespace vt::clitest {

namespace fs = std::filesystem;

// Each test works in one private folder, `dir`, which SetUp creates and TearDown deletes with its
// contents. The writers put WAV input there, run() starts the tool through a shell and leaves its
// error stream there too, and slurp() reads results back as raw bytes. A derived fixture that
// overrides SetUp has to call this one before it writes or runs, since path() resolves names
// against `dir`.
struct CliRun {
    // Stays outside the 0 to 255 range of exit codes, so a run that did not exit normally cannot
    // pass for one that did.
    int status = -1;
    std::string out, err;
};

// A file that cannot be opened gives an empty string, the same as an empty file.
inline std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class Cli : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running at the same time apart; the test name
        // separates tests within one process.
        dir = fs::temp_directory_path() / ("vt-cli-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        // Parent folders may be needed too: a parameterized test's name contains a slash, as in
        // `.../pcm24`.
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    // Creates nothing, so a name such as `A/A.WAV` needs its folder made first.
    std::string path(const std::string& name) const { return (dir / name).string(); }

    void writeWav(const std::string& name, const std::vector<std::vector<float>>& channels, int rate,
                  int format = SF_FORMAT_WAV | SF_FORMAT_PCM_24) {
        SF_INFO info{};
        info.samplerate = rate;
        info.channels = static_cast<int>(channels.size());
        info.format = format;
        SNDFILE* f = sf_open(path(name).c_str(), SFM_WRITE, &info);
        // A failed ASSERT leaves only this helper; the calling test carries on unless it checks
        // for the failure.
        ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
        // Must precede the interleaving, which indexes every channel up to the length of the
        // first.
        for (const auto& channel : channels) ASSERT_EQ(channel.size(), channels[0].size()) << name;
        std::vector<float> interleaved(channels[0].size() * channels.size());
        for (size_t i = 0; i < channels[0].size(); ++i)
            for (size_t c = 0; c < channels.size(); ++c) interleaved[i * channels.size() + c] = channels[c][i];
        // Counts frames, not samples: three channels of 96000 samples are 96000 frames, from a
        // buffer of 288000 floats.
        sf_writef_float(f, interleaved.data(), static_cast<sf_count_t>(channels[0].size()));
        sf_close(f);
    }

    // A polyphonic recorder take: the channels, named in an iXML TRACK_LIST (by
    // INTERLEAVE_INDEX) and in the bext description (sTRKn=NAME), with a coding history.
    void writePolyWav(const std::string& name, const std::vector<std::vector<float>>& channels,
                      const std::vector<std::string>& names, int format = SF_FORMAT_WAV | SF_FORMAT_PCM_24) {
        SF_INFO info{};
        info.samplerate = 48000;
        info.channels = static_cast<int>(channels.size());
        info.format = format;
        // Read-write on an empty file, as a recorder would, without libsndfile's own history line.
        std::ofstream(path(name)).close();
        SNDFILE* f = sf_open(path(name).c_str(), SFM_RDWR, &info);
        ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
        SF_BROADCAST_INFO_VAR(512) bext{};
        std::string description, ixml = "<?xml version=\"1.0\"?><BWFXML><IXML_VERSION>2.10</IXML_VERSION><TRACK_LIST>";
        ixml += "<TRACK_COUNT>" + std::to_string(names.size()) + "</TRACK_COUNT>";
        for (size_t c = 0; c < names.size(); ++c) {
            description += "sTRK" + std::to_string(c + 1) + "=" + names[c] + "\r\n";
            ixml += "<TRACK><CHANNEL_INDEX>" + std::to_string(c + 1) + "</CHANNEL_INDEX><INTERLEAVE_INDEX>" +
                    std::to_string(c + 1) + "</INTERLEAVE_INDEX><NAME>" + names[c] + "</NAME></TRACK>";
        }
        ixml += "</TRACK_LIST></BWFXML>";
        // Cut to the field's size if too long; three four-letter names take 12 bytes each, 36 in
        // all.
        std::snprintf(bext.description, sizeof bext.description, "%s", description.c_str());
        std::snprintf(bext.originator, sizeof bext.originator, "%s", "RECORDER");
        // 3600 s times 48000 fits in the low 32 bits, so the high word stays zero.
        bext.time_reference_low = 172800000u;  // 01:00:00:00 at 48 kHz
        const std::string history = "A=PCM,F=48000,W=24,M=mono,T=RECORDER\r\n";
        std::snprintf(bext.coding_history, sizeof bext.coding_history, "%s", history.c_str());
        bext.coding_history_size = static_cast<uint32_t>(history.size());
        // The metadata is set before any audio is written, because libsndfile places these chunks
        // in the header ahead of the samples.
        ASSERT_EQ(sf_command(f, SFC_SET_BROADCAST_INFO, &bext, sizeof bext), SF_TRUE);
        SF_CHUNK_INFO chunk{};
        std::snprintf(chunk.id, sizeof chunk.id, "%s", "iXML");
        chunk.id_size = 4;
        chunk.data = ixml.data();
        chunk.datalen = static_cast<unsigned>(ixml.size());
        ASSERT_EQ(sf_set_chunk(f, &chunk), SF_ERR_NO_ERROR);
        sf_set_string(f, SF_STR_TITLE, "Scene 12A");
        for (const auto& channel : channels) ASSERT_EQ(channel.size(), channels[0].size()) << name;
        std::vector<float> interleaved(channels[0].size() * channels.size());
        for (size_t i = 0; i < channels[0].size(); ++i)
            for (size_t c = 0; c < channels.size(); ++c) interleaved[i * channels.size() + c] = channels[c][i];
        sf_writef_float(f, interleaved.data(), static_cast<sf_count_t>(channels[0].size()));
        sf_close(f);
    }

    // A boom/lav pair of noise bursts: the lav 48.6 samples late and inverted.
    void writePair(int refRate = 48000, int tgtRate = 48000) {
        // Two seconds at `refRate`. Nothing is resampled for `tgtRate`: at 44100 the same 96000
        // samples would simply be labelled as about 2.18 s.
        auto ref = testing::whiteNoise(2 * refRate, 5, 0.2f);
        auto tgt = testing::scaled(testing::delayed(ref, 48.6), -0.8f);
        writeWav("boom.wav", {ref}, refRate);
        writeWav("lav.wav", {tgt, tgt}, tgtRate);
    }

    // `shellPrefix` runs before the tool in the same shell (limits, traps).
    CliRun run(const std::string& args, const std::string& shellPrefix = "") const {
        const std::string errFile = path("stderr.txt");
        // The shell parses `args`, so callers quote unusual paths themselves. The redirection
        // binds to the tool alone, not to `shellPrefix`.
        const std::string cmd = shellPrefix + std::string(VT_CLI_PATH) + " " + args + " 2>" + errFile;
        CliRun r;
        FILE* pipe = popen(cmd.c_str(), "r");
        std::array<char, 4096> buf{};
        size_t n;
        while ((n = fread(buf.data(), 1, buf.size(), pipe)) > 0) r.out.append(buf.data(), n);
        // Waits for the command to end, so the error file is complete before it is read.
        const int raw = pclose(pipe);
        r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        r.err = slurp(errFile);
        return r;
    }

    fs::path dir;
};

}  // namespace vt::clitest
