// The takes of a batch: a take is a reference and its targets, named for its output
// folder. They come from a manifest (CSV or JSON) or from a folder per take. A take
// that cannot be formed (a short row, no reference found) is kept with its error,
// so that it is reported beside the others instead of stopping them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace vtcli {

struct Take {
    std::string name;
    std::string reference;
    std::vector<std::string> targets;
    std::string origin;  // where it came from, for messages: "第 3 行", a folder
    std::string error;   // non-empty: the take cannot run
    // This take's own analysis mode and search range, over the batch's options.
    std::optional<std::string> mode;  // static | dynamic
    std::optional<double> maxDelayMs;
};

// CSV (take,reference,target[,target…], an optional header row starting with "take",
// '#' comments) or JSON ([{"take", "reference", "targets"}] or {"takes": [...]}). A
// header row may name columns "mode" and "max_delay_ms" (JSON: the keys of those names,
// a string and a number): each take's own options, an empty cell meaning the batch's;
// the other columns keep their places. A take whose value is not one of the accepted
// ones is kept with its error.
// Relative paths are taken from the manifest's folder. False with `error` set (naming
// the line or entry) and no take added when the manifest cannot be read or parsed as a
// whole: an open or stray quote, a NUL byte, a name, reference or target that is not a
// (non-empty) string. A take that is merely incomplete is kept with its error.
bool readManifest(const std::string& path, std::vector<Take>& takes, std::string& error);
// The same from text; `baseDir` resolves relative paths.
bool parseManifest(const std::string& text, const std::string& baseDir, std::vector<Take>& takes, std::string& error);

// One take per sub-folder of `root` (sorted by name; hidden ones and `skip` left out):
// the audio file whose name matches the shell pattern `referencePattern` is the
// reference, the other audio files are its targets. A folder holding one polyphonic file,
// with `referenceTrack` given, is a take of its channels: the one whose track name matches
// that pattern (without regard to case) is the reference, the others are its targets
// ("take.wav:N"). False only when `root` cannot be listed.
bool takesFromFolders(const std::string& root, const std::string& referencePattern, const std::string& referenceTrack,
                      const std::string& skip, std::vector<Take>& takes, std::string& error);

// The longest take name, in bytes: the names made from it for its temporary folders
// (".replaced-NAME-HOST-PID") must stay within the file system's 255.
inline constexpr std::size_t kMaxTakeNameBytes = 200;

// Marks invalid, over-long and repeated take names as errors (the first of a name keeps
// it), and names that a batch's own summary files use.
void checkTakeNames(std::vector<Take>& takes);

}  // namespace vtcli
