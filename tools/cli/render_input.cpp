/*
 * Builds the set of tracks for a render from the files' headers, then reads the samples once more
 * only to fingerprint them. loadRenderInput() probes each distinct file once, splits the given
 * inputs into tracks, and refuses differing sample rates, repeated track names and channels used
 * twice. regionFits() is asked after that; if it refuses, samples may be checked first so that a
 * fault in them is reported instead. The order of these steps decides which message the user sees
 * when several apply.
 */
#include "render_input.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "channels.h"
#include "json/utf8_text.h"
#include "model/fingerprint.h"

namespace vtcli {
namespace {

namespace fs = std::filesystem;

// The shortest region the analysis accepts (as loadInputSet() checks it).
constexpr double kMinRegionSeconds = 0.1;

// Six significant digits without trailing zeros, so 44100.0 gives "44100 Hz".
std::string rateText(double rate) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%g Hz", rate);
    return buf;
}

// A region may run past the shortest file as long as 0.1 s of it remains. At 48000 Hz with a
// shortest file of 100000 samples, 90000:120000 keeps 10000 and passes, while 97000:120000 keeps
// 3000, under the 4800 needed, and is refused. A region inside the file passes here whatever its
// length.
bool regionFits(const CliArgs& args, const InputSet& input, std::string& error) {
    if (!args.regionStart) return true;
    size_t shortestIndex = 0;
    // -1 means none seen yet, so that a file of 0 frames can still be the shortest. Among equals
    // the first is named in the message.
    long long shortest = -1;
    for (size_t i = 0; i < input.files.size(); ++i) {
        const long long length = input.files[i].frames;
        if (shortest < 0 || length < shortest) shortest = length, shortestIndex = i;
    }
    const long long start = *args.regionStart;
    const long long end = args.regionEnd.value_or(shortest);
    const bool pastEnd = start >= shortest || end > shortest;
    // Both ends are clipped, so a region wholly past the end keeps 0.
    const long long kept = std::min(end, shortest) - std::min(start, shortest);
    if (!pastEnd || kept >= std::llround(kMinRegionSeconds * input.set.sampleRate)) return true;
    error = "--region " + std::to_string(start) + ":" + (args.regionEnd ? std::to_string(*args.regionEnd) : "") +
            " 超出音频文件的长度（" + input.files[shortestIndex].path + " 只有 " + std::to_string(shortest) + " 样本）";
    return false;
}

}  // namespace

// `input` must come in empty, since its first file is taken as the reference. It is filled along
// the way and may be partly filled after a refusal; `inputVersion` is set only on success.
bool loadRenderInput(const CliArgs& args, InputSet& input, std::string& inputVersion, std::string& error) {
    std::vector<std::string> specs{args.reference};
    specs.insert(specs.end(), args.targets.begin(), args.targets.end());
    // A file named by several inputs is described once; each of its channels may go to one track only.
    struct Source {
        std::string identity;
        AudioFile file;
        // For each channel of the file, the id of the track that has it, or empty while it is
        // free.
        std::vector<std::string> usedBy;
        bool seekable = false;
        bool severalChannels = false;  // gives a track of more than one channel
    };
    std::vector<Source> sources;
    // As for the analysis, what the files' headers show is checked before their samples are read.
    const auto refuse = [&](const std::string& why) {
        error = why;
        return false;
    };
    std::string why;
    for (size_t k = 0; k < specs.size(); ++k) {
        const InputSpec spec = splitInputSpec(specs[k]);
        std::error_code ec;
        // Makes "a.wav", "./a.wav" and a symbolic link to it one source, so that a channel used
        // twice is noticed under either spelling.
        const std::string identity = fs::weakly_canonical(fs::absolute(spec.path, ec), ec).string();
        auto source =
            std::find_if(sources.begin(), sources.end(), [&](const Source& s) { return s.identity == identity; });
        if (source == sources.end()) {
            Source fresh;
            fresh.identity = identity;
            if (!probeAudioFile(spec.path, fresh.file, fresh.seekable, why)) return refuse(why);
            fresh.usedBy.assign(static_cast<size_t>(fresh.file.fileChannels), "");
            sources.push_back(std::move(fresh));
            // The push may have moved the sources, so the old iterator cannot be used.
            source = sources.end() - 1;
            if (sources.size() > 1 && source->file.sampleRate != sources.front().file.sampleRate)
                return refuse("采样率不一致：" + sources.front().file.path + " 为 " +
                              rateText(sources.front().file.sampleRate) + "，" + spec.path + " 为 " +
                              rateText(source->file.sampleRate));
        }
        const AudioFile& file = source->file;
        std::vector<int> channels;
        if (spec.selection.empty()) channels = file.channels;
        else if (!resolveSelection(spec.path, spec.selection, file.channelNames, channels, why)) return refuse(why);

        std::vector<std::vector<int>> groups;
        // The reference stays one track whatever was selected. Two channels selected from a target
        // give two tracks of one channel each; a target named without a selection is one track.
        if (k == 0 || spec.selection.empty()) groups.push_back(channels);
        else
            for (int c : channels) groups.push_back({c});
        for (const auto& group : groups) {
            AudioFile track;
            track.path = file.path;
            track.sampleRate = file.sampleRate;
            track.format = file.format;
            track.fileChannels = file.fileChannels;
            track.channelNames = file.channelNames;
            track.channels = group;
            track.frames = file.frames;
            track.selected = !spec.selection.empty();
            track.track.id = trackIdFor(spec.path);
            if (track.selected) {
                std::string labels;
                for (int c : group) {
                    if (!labels.empty()) labels += ",";
                    labels += channelLabel(file.channelNames, c);
                }
                // Channel names come from the file and may not be valid UTF-8, so they are escaped
                // before they become part of the id.
                track.track.id += ":" + vt::json::escapedInvalidUtf8(labels);
            }
            for (const auto& earlier : input.files) {
                if (earlier.track.id == track.track.id)
                    return refuse("轨道名重复：" + earlier.path + " 与 " + specs[k] + " 的轨道名都是 " +
                                  track.track.id + "（轨道以文件名及所选声道区分，须唯一）");
            }
            for (int c : group) {
                // Comes after the name check, so the same input given twice is reported as a
                // repeated name. This one catches a channel used by a whole file and again by a
                // selection from it, whose names differ.
                auto& holder = source->usedBy[static_cast<size_t>(c)];
                if (!holder.empty())
                    return refuse("声道重复：" + spec.path + " 的声道 " + std::to_string(c + 1) + " 已属于轨道 " +
                                  holder + "（每个声道只能用作一条轨道）");
                holder = track.track.id;
            }
            input.files.push_back(std::move(track));
            source->severalChannels = source->severalChannels || group.size() > 1;
        }
        if (spec.selection.empty() && file.fileChannels > 1 &&
            std::any_of(file.channelNames.begin(), file.channelNames.end(), [](const auto& n) { return !n.empty(); }))
            input.notes.push_back(file.track.id + " 有 " + std::to_string(file.fileChannels) +
                                  " 个声道，整个文件作为一条轨道（声道合并分析）；要按声道分开，写成 " + file.track.id +
                                  ":声道号 或 " + file.track.id + ":轨名");
    }

    input.set.sampleRate = input.files.front().sampleRate;
    for (auto& file : input.files) {
        // Tracks and files get the same order and ids, with the reference at 0. planFiles() and
        // the writers use one index for both lists.
        input.set.tracks.push_back(vt::Track{file.track.id, {}});
        file.track = vt::Track{file.track.id, {}};
    }
    input.referenceId = input.set.tracks.front().id;
    for (size_t i = 1; i < input.set.tracks.size(); ++i) input.targetIds.push_back(input.set.tracks[i].id);
    // The region's message waits in `why`, because a fault found in the samples is reported
    // through `error` in its place.
    if (!regionFits(args, input, why)) {
        // The analysis reads a file whole, and so finds a short read or a NaN in it, before it
        // checks the region, unless the file gives a track of several channels and can seek.
        for (const Source& source : sources)
            if ((!source.seekable || !source.severalChannels) && !checkAudioSamples(source.file.path, error))
                return false;
        return refuse(why);
    }

    // The fingerprint hashes the tracks in order, each channel after the one before.
    vt::InputVersionHasher hasher(input.set.sampleRate, {});
    for (const AudioFile& file : input.files)
        if (!hashAudioTrack(file.path, file.track.id, file.channels, hasher, error)) return false;
    inputVersion = hasher.hex();
    return true;
}

}  // namespace vtcli
