#include "input_set.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "cpu_budget.h"

namespace vtcli {
namespace {

// The shortest region the analysis accepts.
constexpr double kMinRegionSeconds = 0.1;

std::string rateText(double rate) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%g Hz", rate);
    return buf;
}

// A region that runs past the end of the shortest file, leaving too little to analyse, is
// named as such: the analysis itself would only see a clamped region that is too short.
bool regionFits(const CliArgs& args, const InputSet& input, std::string& error) {
    if (!args.regionStart) return true;
    size_t shortestIndex = 0;
    long long shortest = -1;
    for (size_t i = 0; i < input.set.tracks.size(); ++i) {
        const auto length = static_cast<long long>(input.set.tracks[i].audio.channels.front().size());
        if (shortest < 0 || length < shortest) shortest = length, shortestIndex = i;
    }
    const long long start = *args.regionStart;
    const long long end = args.regionEnd.value_or(shortest);
    const bool pastEnd = start >= shortest || end > shortest;
    const long long kept = std::min(end, shortest) - std::min(start, shortest);
    if (!pastEnd || kept >= std::llround(kMinRegionSeconds * input.set.sampleRate)) return true;
    error = "--region " + std::to_string(start) + ":" + (args.regionEnd ? std::to_string(*args.regionEnd) : "") +
            " 超出音频文件的长度（" + input.files[shortestIndex].path + " 只有 " + std::to_string(shortest) + " 样本）";
    return false;
}

}  // namespace

bool loadInputSet(const CliArgs& args, InputSet& input, std::string& error) {
    std::vector<std::string> paths{args.reference};
    paths.insert(paths.end(), args.targets.begin(), args.targets.end());

    for (const auto& path : paths) {
        const std::string id = trackIdFor(path);
        for (const auto& earlier : input.files) {
            if (earlier.track.id == id) {
                error = "轨道名重复：" + earlier.path + " 与 " + path + " 的文件名都是 " + id +
                        "（轨道以文件名区分，须唯一）";
                return false;
            }
        }
        AudioFile file;
        if (!readAudioFile(path, file, error)) return false;
        if (!input.files.empty() && file.sampleRate != input.files.front().sampleRate) {
            error = "采样率不一致：" + input.files.front().path + " 为 " + rateText(input.files.front().sampleRate) +
                    "，" + path + " 为 " + rateText(file.sampleRate);
            return false;
        }
        input.files.push_back(std::move(file));
    }

    input.set.sampleRate = input.files.front().sampleRate;
    for (auto& file : input.files) {
        input.set.tracks.push_back(std::move(file.track));
        file.track = vt::Track{input.set.tracks.back().id, {}};
    }
    input.referenceId = input.set.tracks.front().id;
    for (size_t i = 1; i < input.set.tracks.size(); ++i) input.targetIds.push_back(input.set.tracks[i].id);
    return regionFits(args, input, error);
}

vt::AnalysisOptions optionsFor(const CliArgs& args, const InputSet& input) {
    vt::AnalysisOptions options;
    options.referenceId = input.referenceId;
    options.targetIds = input.targetIds;
    if (args.regionStart) options.regionStart = *args.regionStart;
    if (args.regionEnd) options.regionEnd = *args.regionEnd;
    options.alignMode = args.phase ? vt::AlignMode::Phase : vt::AlignMode::Time;
    options.processMode = args.mode == "dynamic" ? vt::ProcessMode::Dynamic : vt::ProcessMode::Static;
    if (args.maxDelayMs) options.maxDelayMs = *args.maxDelayMs;
    return options;
}

int jobsFor(const CliArgs& args) { return args.jobs > 0 ? args.jobs : availableCpus(); }

}  // namespace vtcli
