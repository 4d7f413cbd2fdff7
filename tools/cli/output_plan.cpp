#include "output_plan.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "audio_writer.h"
#include "channels.h"
#include "commands.h"

namespace vtcli {
namespace {

namespace fs = std::filesystem;

// A track label as part of a file name: path separators and control characters become "_".
std::string fileNamePart(const std::string& label) {
    std::string out = label;
    for (auto& c : out)
        if (c == '/' || c == '\\' || c == ':' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '_';
    return out;
}

std::string delayText(double samples) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", samples);
    return buf;
}

}  // namespace

std::vector<PlannedFile> planFiles(const InputSet& input, bool split) {
    std::vector<PlannedFile> files;
    for (size_t i = 1; i < input.files.size(); ++i) {
        const AudioFile& source = input.files[i];
        const std::string name = fs::path(source.path).filename().string();
        if (!source.selected || split) {
            PlannedFile file{source.path, name, source.channels, {}, {}};
            for (size_t c = 0; c < source.channels.size(); ++c) {
                file.tracks.push_back(static_cast<int>(i));
                file.trackChannels.push_back(static_cast<int>(c));
            }
            if (source.selected) {
                // One channel: a mono file named after it.
                const fs::path p(name);
                file.name = p.stem().string() + "_" +
                            fileNamePart(channelLabel(source.channelNames, source.channels.front())) +
                            p.extension().string();
            }
            files.push_back(std::move(file));
            continue;
        }
        // Every target channel of one file goes into a single copy of it.
        auto same = std::find_if(files.begin(), files.end(), [&](const PlannedFile& f) {
            return f.sourcePath == source.path && f.sourceChannels.size() == static_cast<size_t>(source.fileChannels);
        });
        if (same == files.end()) {
            PlannedFile file{source.path, name, {}, {}, {}};
            for (int c = 0; c < source.fileChannels; ++c) {
                file.sourceChannels.push_back(c);
                file.tracks.push_back(-1);
                file.trackChannels.push_back(0);
            }
            files.push_back(std::move(file));
            same = files.end() - 1;
        }
        for (size_t c = 0; c < source.channels.size(); ++c) {
            same->tracks[static_cast<size_t>(source.channels[c])] = static_cast<int>(i);
            same->trackChannels[static_cast<size_t>(source.channels[c])] = static_cast<int>(c);
        }
    }
    return files;
}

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

const vt::RenderedTrack* renderedTrack(const vt::RenderResult& rendered, const std::string& id) {
    const auto it = std::find_if(rendered.tracks.begin(), rendered.tracks.end(),
                                 [&](const vt::RenderedTrack& r) { return r.trackId == id; });
    return it == rendered.tracks.end() ? nullptr : &*it;
}

bool wasApplied(const vt::RenderedTrack* track, const vt::AnalysisResult& result, const std::string& id) {
    return track != nullptr && track->applied && result.find(id) != nullptr;
}

}  // namespace

std::size_t appliedTargets(const PlannedFile& file, const InputSet& input, const vt::AnalysisResult& result,
                           const vt::RenderResult& rendered) {
    std::size_t n = 0;
    for (int t : tracksOf(file)) {
        const std::string& id = input.set.tracks[static_cast<size_t>(t)].id;
        if (wasApplied(renderedTrack(rendered, id), result, id)) ++n;
    }
    return n;
}

bool writePlannedFile(const PlannedFile& file, const InputSet& input, const vt::AnalysisResult& result,
                      const vt::RenderResult& rendered, const std::string& outPath, bool& applied,
                      std::vector<std::string>& unapplied, std::string& error) {
    std::vector<const std::vector<float>*> region(file.sourceChannels.size(), nullptr);
    std::vector<std::pair<std::string, const vt::TrackResult*>> done;
    const std::vector<int> targets = tracksOf(file);
    applied = true;
    for (int t : targets) {
        const auto& track = input.set.tracks[static_cast<size_t>(t)];
        const vt::RenderedTrack* it = renderedTrack(rendered, track.id);
        const vt::TrackResult* measured = result.find(track.id);
        if (!wasApplied(it, result, track.id)) {
            applied = false;
            unapplied.push_back(track.id);
        } else {
            // A file holding several targets names each by its channel label.
            const AudioFile& source = input.files[static_cast<size_t>(t)];
            std::string label;
            if (targets.size() > 1 || file.sourceChannels.size() > source.channels.size()) {
                for (int c : source.channels) {
                    if (!label.empty()) label += ",";
                    label += channelLabel(source.channelNames, c);
                }
            }
            done.emplace_back(label, measured);
        }
        if (it == nullptr) continue;
        for (size_t c = 0; c < file.tracks.size(); ++c)
            if (file.tracks[c] == t) region[c] = &it->channels[static_cast<size_t>(file.trackChannels[c])];
    }
    return writeAlignedFile(file.sourcePath, file.sourceChannels, region, rendered.regionStart,
                            done.empty() ? "" : historyText(done), outPath, error);
}

}  // namespace vtcli
