// Reading audio files into engine tracks (libsndfile: WAV, AIFF, FLAC, and the rest
// it opens). Errors come back as user-facing texts; nothing is printed here.
#pragma once

#include <string>
#include <vector>

#include "model/alignment_model.h"
#include "model/fingerprint.h"

typedef struct sf_private_tag SNDFILE;

namespace vtcli {

struct AudioFile {
    std::string path;
    vt::Track track;  // id = the file's name without its folder
    double sampleRate = 0.0;
    int format = 0;                         // libsndfile's SF_FORMAT_* of the source
    int fileChannels = 0;                   // channels the file holds
    std::vector<std::string> channelNames;  // per channel of the file, "" where it names none
    std::vector<int> channels;              // the file's channels (from 0) that `track` holds, in its order
    bool selected = false;                  // chosen as "file:selection", not the whole file
    long long frames = 0;                   // frames of every channel, whether `track` holds them or not
};

// Reads every channel of `path` as float, with the channels' track names (iXML, bext). False with `error` set when the
// file cannot be opened, holds no channel or no frame, or cannot be read in full. A long uncompressed file is read
// in up to `threads` parts side by side.
bool readAudioFile(const std::string& path, AudioFile& out, std::string& error, int threads = 1);

// What readAudioFile() learns of `path` besides its samples, and whether it can be read
// again at any frame (then its tracks may be read in blocks: track_reader.h); out.track
// keeps no samples. The same refusals as readAudioFile() before it reads.
bool probeAudioFile(const std::string& path, AudioFile& out, bool& seekable, std::string& error);

// The refusal of a file that holds fewer frames than its header claims.
std::string shortReadText(const std::string& path, long long frames, long long done);

// Whether libsndfile seeks in files of this SF_FORMAT_* to the exact frame (uncompressed audio).
bool seeksExactly(int format);

// Whether every sample of `path` can be read and is finite: readAudioFile()'s refusals
// that only reading every sample finds, with its texts, holding one block at a time.
bool checkAudioSamples(const std::string& path, std::string& error);

// Continues `hasher` with channels `channels` (the file's, from 0) of `path` as the track
// `trackId`, read a block at a time, one channel per pass, none held; false with `error`
// set as readAudioFile() would refuse the file (a short read, a NaN or an infinity in any
// of its channels).
bool hashAudioTrack(const std::string& path, const std::string& trackId, const std::vector<int>& channels,
                    vt::InputVersionHasher& hasher, std::string& error);

// The track names a recorder gave the channels of an open file (channelNamesFrom).
std::vector<std::string> channelNamesOf(SNDFILE* file, int channels);

// The file's name without its folder, as the track is known in documents, summaries and
// reports: a name that is not UTF-8 has each invalid byte as the text \xNN (json/utf8_text.h),
// so that a document names it in valid UTF-8 and a render matches it again.
std::string trackIdFor(const std::string& path);

}  // namespace vtcli
