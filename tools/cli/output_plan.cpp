/*
 * Works out which files a render has to write, then writes them. planFiles() gives each output
 * channel its source channel and, where a target supplies it, the track and the channel within
 * that track; tracksOf() turns that map back into a list of distinct tracks. Both writers first
 * call appliedLabels() to part the applied targets from the rest, then build one region entry per
 * output channel and hand the lot to writeAlignedFile(). The first writer points at samples
 * already rendered, the second supplies functions that render on request.
 */
#include "output_plan.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "audio_writer.h"
#include "channels.h"
#include "commands.h"
#include "file_window.h"
#include "render/streamed_render.h"

namespace vtcli {
namespace {

namespace fs = std::filesystem;

// A track label as part of a file name: path separators and control characters become "_".
std::string fileNamePart(const std::string& label) {
    std::string out = label;
    // The cast matters where char is signed: the bytes of UTF-8 text from 0x80 up would be
    // negative there, count as below 0x20 and turn a Chinese label into underscores.
    for (auto& c : out)
        if (c == '/' || c == '\\' || c == ':' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '_';
    return out;
}

// Two decimals, so -138.4 gives "-138.40". historyText() prints a range only from a spread of
// 0.005 up, half of the last digit shown here.
std::string delayText(double samples) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", samples);
    return buf;
}

}  // namespace

// A six-channel file with targets on two of its channels gives one six-channel copy, or two mono
// files with `split`. The loop starts at 1 because entry 0 is the reference, which gets no file of
// its own.
std::vector<PlannedFile> planFiles(const InputSet& input, bool split) {
    std::vector<PlannedFile> files;
    for (size_t i = 1; i < input.files.size(); ++i) {
        const AudioFile& source = input.files[i];
        const std::string name = fs::path(source.path).filename().string();
        // A target made of a whole file comes here in either mode, a selected channel only with
        // `split`. The output then holds just this track's channels, so `tracks` repeats i while
        // `trackChannels` counts 0, 1, 2.
        if (!source.selected || split) {
            PlannedFile file{source.path, name, source.channels, {}, {}};
            for (size_t c = 0; c < source.channels.size(); ++c) {
                file.tracks.push_back(static_cast<int>(i));
                file.trackChannels.push_back(static_cast<int>(c));
            }
            if (source.selected) {
                // One channel: a mono file named after it.
                const fs::path p(name);
                // With the name "mix.wav" and the label "Vox/1" this gives "mix_Vox_1.wav".
                file.name = p.stem().string() + "_" +
                            fileNamePart(channelLabel(source.channelNames, source.channels.front())) +
                            p.extension().string();
            }
            files.push_back(std::move(file));
            continue;
        }
        // Every target channel of one file goes into a single copy of it.
        auto same = std::find_if(files.begin(), files.end(), [&](const PlannedFile& f) {
            // Paths are compared as plain text. That is enough for sets from loadRenderInput(),
            // which gives the tracks of one file the spelling it was first named by.
            return f.sourcePath == source.path && f.sourceChannels.size() == static_cast<size_t>(source.fileChannels);
        });
        if (same == files.end()) {
            PlannedFile file{source.path, name, {}, {}, {}};
            // The copy starts with its channels in source order and no target: -1 in `tracks` says
            // so, and the 0 beside it is a filler that is not read while the -1 stands.
            for (int c = 0; c < source.fileChannels; ++c) {
                file.sourceChannels.push_back(c);
                file.tracks.push_back(-1);
                file.trackChannels.push_back(0);
            }
            files.push_back(std::move(file));
            // push_back() may have moved the vector's storage, so the iterator is taken again.
            same = files.end() - 1;
        }
        for (size_t c = 0; c < source.channels.size(); ++c) {
            // In a full copy the output channel equals the source channel, so the source channel
            // is the index. Track 2 holding source channel 4 sets tracks[4] to 2 and
            // trackChannels[4] to 0.
            same->tracks[static_cast<size_t>(source.channels[c])] = static_cast<int>(i);
            same->trackChannels[static_cast<size_t>(source.channels[c])] = static_cast<int>(c);
        }
    }
    return files;
}

// The order is that of first appearance among the output channels, not that of the inputs: {-1, 3,
// 3, 1} gives {3, 1}.
std::vector<int> tracksOf(const PlannedFile& file) {
    std::vector<int> tracks;
    for (int t : file.tracks)
        if (t >= 0 && std::find(tracks.begin(), tracks.end(), t) == tracks.end()) tracks.push_back(t);
    return tracks;
}

std::string historyText(const std::vector<std::pair<std::string, const vt::TrackResult*>>& applied) {
    std::string text = std::string("veltrane-align ") + kVersion;
    for (const auto& [label, track] : applied) {
        std::string delay;
        double lo = 0.0, hi = 0.0;
        bool moving = false;
        for (const auto& point : track->delayCurve) {
            if (!point.valid || point.bypassed) continue;
            // The first usable point sets both ends. Keeping the initial 0 would stretch a curve
            // of 12 to 15 samples into 0 to 15.
            if (!moving) lo = hi = point.delaySamples;
            lo = std::min(lo, point.delaySamples);
            hi = std::max(hi, point.delaySamples);
            moving = true;
        }
        // A moving source's curve is given by its range; a static delay as applied.
        if (moving && hi - lo >= 0.005) delay = "delay " + delayText(lo) + " to " + delayText(hi) + " smp";
        else
            delay = "delay " +
                    delayText(
                        moving ? lo : static_cast<double>(track->params.delaySamples) + track->params.fractionalDelay) +
                    " smp";
        const std::string polarity = track->params.polarity < 0 ? "polarity inverted" : "polarity normal";
        if (applied.size() == 1 && label.empty()) text += "; " + delay + "; " + polarity;
        else text += "; " + label + " " + delay + ", " + polarity;
    }
    return text;
}

namespace {

// The pointer leads into `rendered.tracks`, so it holds only while that vector is left alone. Null
// means the render has no such track.
const vt::RenderedTrack* renderedTrack(const vt::RenderResult& rendered, const std::string& id) {
    const auto it = std::find_if(rendered.tracks.begin(), rendered.tracks.end(),
                                 [&](const vt::RenderedTrack& r) { return r.trackId == id; });
    return it == rendered.tracks.end() ? nullptr : &*it;
}

// The null test has to come first, as it guards the read after it. A result entry is required too,
// because appliedLabels() stores that pointer and historyText() dereferences it.
bool wasApplied(const vt::RenderedTrack* track, const vt::AnalysisResult& result, const std::string& id) {
    return track != nullptr && track->applied && result.find(id) != nullptr;
}

}  // namespace

// Counts tracks, not channels: a stereo target that was applied adds one, since tracksOf() lists
// it once.
std::size_t appliedTargets(const PlannedFile& file, const InputSet& input, const vt::AnalysisResult& result,
                           const vt::RenderResult& rendered) {
    std::size_t n = 0;
    for (int t : tracksOf(file)) {
        const std::string& id = input.set.tracks[static_cast<size_t>(t)].id;
        if (wasApplied(renderedTrack(rendered, id), result, id)) ++n;
    }
    return n;
}

namespace {

// The applied targets of `file` with their labels for the coding history, the ones not
// applied in `unapplied`; `applied` says whether all were.
std::vector<std::pair<std::string, const vt::TrackResult*>> appliedLabels(
    const PlannedFile& file, const InputSet& input, const vt::AnalysisResult& result, const vt::RenderResult& rendered,
    bool& applied, std::vector<std::string>& unapplied) {
    std::vector<std::pair<std::string, const vt::TrackResult*>> done;
    const std::vector<int> targets = tracksOf(file);
    // A file without targets therefore counts as applied. `unapplied` is appended to and not
    // cleared, so a caller can gather names over several files.
    applied = true;
    for (int t : targets) {
        const auto& track = input.set.tracks[static_cast<size_t>(t)];
        if (!wasApplied(renderedTrack(rendered, track.id), result, track.id)) {
            applied = false;
            unapplied.push_back(track.id);
            continue;
        }
        // A file holding several targets names each by its channel label.
        const AudioFile& source = input.files[static_cast<size_t>(t)];
        std::string label;
        // A stereo target alone in its stereo file (one target, 2 channels of 2) needs no label.
        // One channel inside a six-channel copy (6 against 1) gets one, even when it is the only
        // target.
        if (targets.size() > 1 || file.sourceChannels.size() > source.channels.size()) {
            for (int c : source.channels) {
                if (!label.empty()) label += ",";
                label += channelLabel(source.channelNames, c);
            }
        }
        done.emplace_back(label, result.find(track.id));
    }
    return done;
}

}  // namespace

bool writePlannedFile(const PlannedFile& file, const InputSet& input, const vt::AnalysisResult& result,
                      const vt::RenderResult& rendered, const std::string& outPath, bool& applied,
                      std::vector<std::string>& unapplied, std::string& error) {
    // An entry stays null for a channel without a target and for a target the render does not
    // hold.
    std::vector<const std::vector<float>*> region(file.sourceChannels.size(), nullptr);
    const auto done = appliedLabels(file, input, result, rendered, applied, unapplied);
    for (int t : tracksOf(file)) {
        const vt::RenderedTrack* it = renderedTrack(rendered, input.set.tracks[static_cast<size_t>(t)].id);
        // appliedLabels() has already listed such a target as unapplied. One that was rendered but
        // not applied goes on and still supplies its channels.
        if (it == nullptr) continue;
        for (size_t c = 0; c < file.tracks.size(); ++c)
            if (file.tracks[c] == t) region[c] = &it->channels[static_cast<size_t>(file.trackChannels[c])];
    }
    return writeAlignedFile(file.sourcePath, file.sourceChannels, region, rendered.regionStart,
                            done.empty() ? "" : historyText(done), outPath, error);
}

bool writePlannedFileStreamed(const PlannedFile& file, const InputSet& input, const vt::AnalysisResult& result,
                              const vt::RenderResult& plan, const vt::RenderOptions& options, std::atomic<bool>* cancel,
                              const std::string& outPath, bool& applied, std::vector<std::string>& unapplied,
                              std::string& error) {
    const auto done = appliedLabels(file, input, result, plan, applied, unapplied);
    // Each target's channels are read from its own file a window at a time and rendered as
    // the output asks for them; nothing longer than a window is held.
    std::vector<std::unique_ptr<FileWindow>> windows;
    std::vector<std::shared_ptr<vt::StreamedChannel>> streams;
    std::vector<RegionFill> region(file.sourceChannels.size());
    for (int t : tracksOf(file)) {
        const auto& track = input.set.tracks[static_cast<size_t>(t)];
        const auto index = std::find_if(result.tracks.begin(), result.tracks.end(),
                                        [&](const vt::TrackResult& r) { return r.trackId == track.id; });
        // Both are needed: the plan must hold the track, and streamedChannel() takes the track's
        // position in `result.tracks` rather than its id.
        if (renderedTrack(plan, track.id) == nullptr || index == result.tracks.end()) continue;
        const AudioFile& source = input.files[static_cast<size_t>(t)];
        windows.push_back(std::make_unique<FileWindow>(source.path, source.channels, source.frames));
        // The functions below keep this raw pointer. `windows` owns the object until after
        // writeAlignedFile() returns, and growing the vector moves the owning pointers, not the
        // object.
        FileWindow* window = windows.back().get();
        for (size_t c = 0; c < file.tracks.size(); ++c) {
            if (file.tracks[c] != t) continue;
            const auto channel = static_cast<size_t>(file.trackChannels[c]);
            // Each output channel has a stream of its own, while the channels of one target share
            // a window. The shared pointer lets copies of the function use the same stream.
            auto stream = std::make_shared<vt::StreamedChannel>(
                vt::streamedChannel(result, static_cast<size_t>(index - result.tracks.begin()), source.frames,
                                    input.set.sampleRate, options));
            // Returns `count` on success, or -1 with the reason in `why`. The cancel flag, which
            // may be null, is looked at once per request, so a cancel takes effect at the next
            // block asked for.
            region[c] = [stream, window, channel, cancel](float* out, long long count, std::string& why) -> long long {
                if (cancel != nullptr && cancel->load()) {
                    why = "渲染已取消";
                    return -1;
                }
                if (stream->render(window->channel(channel), out, count)) return count;
                why = window->error();
                return -1;
            };
        }
    }
    // The region's end is passed as well, since a function has no length to take it from as a
    // vector has.
    return writeAlignedFile(file.sourcePath, file.sourceChannels, region, plan.regionStart, plan.regionEnd,
                            done.empty() ? "" : historyText(done), outPath, error);
}

}  // namespace vtcli
