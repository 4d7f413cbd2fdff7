#include "input_set.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <thread>

#include "analysis/input_tracks.h"
#include "channels.h"
#include "cpu_budget.h"
#include "json/utf8_text.h"
#include "parallel/worker_pool.h"
#include "track_reader.h"

namespace vtcli {
namespace {

namespace fs = std::filesystem;

// The shortest region the analysis accepts.
constexpr double kMinRegionSeconds = 0.1;

// %g drops trailing decimals, so 48000.0 prints as "48000 Hz".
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
        const long long length = input.files[i].frames;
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

enum class Reading {
    Whole,        // every channel held
    ForAnalysis,  // files that can be read again at any frame are read in blocks, not held
    ForRender,    // nothing held: the files are rendered from where they lie
};

// The analysis tracks of `input`: a file read in blocks gives tracks that keep only their
// fold, the rest are held as read. Made side by side; false with `error` set, for the
// first track in order, when a file can no longer be read or holds a NaN or infinity.
bool makeAnalysisInput(const CliArgs& args, InputSet& input, const std::vector<char>& streamed, std::string& error) {
    const size_t count = input.set.tracks.size();
    input.analysis.sampleRate = input.set.sampleRate;
    input.analysis.clipBoundaries = input.set.clipBoundaries;
    input.analysis.readAhead = jobsFor(args) > 1;
    input.analysis.tracks.resize(count);
    std::vector<std::string> errors(count);
    std::vector<std::exception_ptr> failures(count);
    // Tracks are made side by side, and each reads and folds its blocks on the threads left over.
    const size_t threads = std::min(count, static_cast<size_t>(std::max(1, jobsFor(args))));
    vt::WorkerPool pool(std::max(1, jobsFor(args) - static_cast<int>(threads) + 1));
    const auto make = [&](size_t i) {
        const AudioFile& file = input.files[i];
        vt::Track& track = input.set.tracks[i];
        try {
            if (streamed[i] != 0) {
                auto reader =
                    std::make_shared<FileTrackReader>(file.path, file.fileChannels, file.channels, file.frames);
                input.analysis.tracks[i] = std::make_unique<vt::analysis::StreamedTrack>(
                    track.id, file.channels.size(), file.frames, std::move(reader), vt::analysis::kStreamFrom, &pool);
                if (!input.analysis.tracks[i]->allFinite())
                    errors[i] = "音频文件 " + file.path + " 含有无效采样（NaN 或无穷大）";
            } else {
                input.analysis.tracks[i] = std::make_unique<vt::analysis::HeldTrack>(std::move(track));
                track = vt::Track{input.analysis.tracks[i]->id(), {}};
            }
        } catch (const std::runtime_error& e) {
            errors[i] = e.what();
        } catch (...) {
            failures[i] = std::current_exception();
        }
    };
    {
        std::vector<std::thread> workers;
        for (size_t t = 1; t < threads; ++t)
            workers.emplace_back([&, t] {
                for (size_t i = t; i < count; i += threads) make(i);
            });
        for (size_t i = 0; i < count; i += threads) make(i);
        for (auto& w : workers) w.join();
    }
    for (size_t i = 0; i < count; ++i) {
        if (failures[i]) std::rethrow_exception(failures[i]);
        if (!errors[i].empty()) {
            error = errors[i];
            return false;
        }
    }
    return true;
}

bool load(const CliArgs& args, InputSet& input, std::string& error, Reading reading) {
    std::vector<std::string> specs{args.reference};
    specs.insert(specs.end(), args.targets.begin(), args.targets.end());

    // A file named by several inputs (a reference channel and target channels of one
    // polyphonic take) is read once; each of its channels may go to one track only.
    struct Source {
        std::string identity;
        AudioFile file;
        std::vector<std::string> usedBy;  // per channel: the track holding it, or ""
        bool seekable = false;            // can be read again at any frame
        bool severalChannels = false;     // gives a track of more than one channel
    };
    std::vector<Source> sources;
    std::vector<size_t> sourceOf;  // per track of input.files, its index in `sources`
    // Every file is read up front, several side by side; the checks below then take them
    // in the order given, so a refusal names the same file as when they were read in turn.
    struct Read {
        std::string identity, path, error;
        AudioFile file;
        bool ok = false;
        std::exception_ptr failure;  // thrown while reading (out of memory), rethrown in order
        bool seekable = false;
    };
    std::vector<Read> reads;
    std::vector<std::string> identities;
    for (const auto& text : specs) {
        const InputSpec spec = splitInputSpec(text);
        std::error_code ec;
        identities.push_back(fs::weakly_canonical(fs::absolute(spec.path, ec), ec).string());
        if (std::none_of(reads.begin(), reads.end(), [&](const Read& r) { return r.identity == identities.back(); }))
            reads.push_back({identities.back(), spec.path, {}, {}, false, nullptr, false});
    }
    const size_t readers = std::min(reads.size(), static_cast<size_t>(std::max(1, jobsFor(args))));
    // The threads left over read parts of the files.
    const int perFile = std::max(1, jobsFor(args) / static_cast<int>(std::max<size_t>(readers, 1)));
    const auto readFrom = [&reads, readers, perFile, reading](size_t first) {
        for (size_t r = first; r < reads.size(); r += readers) {
            try {
                // For an analysis, what is read whole is known only once the tracks are.
                if (reading != Reading::Whole) {
                    reads[r].ok = probeAudioFile(reads[r].path, reads[r].file, reads[r].seekable, reads[r].error);
                    continue;
                }
                reads[r].ok = readAudioFile(reads[r].path, reads[r].file, reads[r].error, perFile);
            } catch (...) {
                reads[r].failure = std::current_exception();
            }
        }
    };
    {
        std::vector<std::thread> threads;
        for (size_t t = 1; t < readers; ++t) threads.emplace_back(readFrom, t);
        readFrom(0);
        for (auto& t : threads) t.join();
    }
    for (size_t k = 0; k < specs.size(); ++k) {
        const InputSpec spec = splitInputSpec(specs[k]);
        const std::string& identity = identities[k];
        auto source =
            std::find_if(sources.begin(), sources.end(), [&](const Source& s) { return s.identity == identity; });
        if (source == sources.end()) {
            Source fresh;
            fresh.identity = identity;
            Read& read =
                *std::find_if(reads.begin(), reads.end(), [&](const Read& r) { return r.identity == identity; });
            if (read.failure) std::rethrow_exception(read.failure);
            if (!read.ok) {
                error = read.error;
                return false;
            }
            fresh.file = std::move(read.file);
            fresh.seekable = read.seekable;
            if (!sources.empty() && fresh.file.sampleRate != sources.front().file.sampleRate) {
                error = "采样率不一致：" + sources.front().file.path + " 为 " +
                        rateText(sources.front().file.sampleRate) + "，" + spec.path + " 为 " +
                        rateText(fresh.file.sampleRate);
                return false;
            }
            fresh.usedBy.assign(static_cast<size_t>(fresh.file.fileChannels), "");
            sources.push_back(std::move(fresh));
            source = sources.end() - 1;
        }
        const AudioFile& file = source->file;
        std::vector<int> channels;
        if (spec.selection.empty()) channels = file.channels;
        else if (!resolveSelection(spec.path, spec.selection, file.channelNames, channels, error)) return false;

        // Each selected target channel is a target of its own; a reference is one track.
        std::vector<std::vector<int>> groups;
        if (k == 0 || spec.selection.empty()) groups.push_back(channels);
        else
            for (int c : channels) groups.push_back({c});
        for (const auto& group : groups) {
            AudioFile track;
            track.path = file.path;  // one spelling per file, so that its channels land in one output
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
                track.track.id += ":" + vt::json::escapedInvalidUtf8(labels);
            }
            for (const auto& earlier : input.files) {
                if (earlier.track.id == track.track.id) {
                    error = "轨道名重复：" + earlier.path + " 与 " + specs[k] + " 的轨道名都是 " + track.track.id +
                            "（轨道以文件名及所选声道区分，须唯一）";
                    return false;
                }
            }
            for (int c : group) {
                auto& holder = source->usedBy[static_cast<size_t>(c)];
                if (!holder.empty()) {
                    error = "声道重复：" + spec.path + " 的声道 " + std::to_string(c + 1) + " 已属于轨道 " + holder +
                            "（每个声道只能用作一条轨道）";
                    return false;
                }
                holder = track.track.id;
                // Each channel goes to one track only (checked above), so it is moved, not copied.
                if (!source->file.track.audio.channels.empty())
                    track.track.audio.channels.push_back(
                        std::move(source->file.track.audio.channels[static_cast<size_t>(c)]));
            }
            input.files.push_back(std::move(track));
            sourceOf.push_back(static_cast<size_t>(source - sources.begin()));
            source->severalChannels = source->severalChannels || group.size() > 1;
        }
        if (spec.selection.empty() && file.fileChannels > 1 &&
            std::any_of(file.channelNames.begin(), file.channelNames.end(), [](const auto& n) { return !n.empty(); }))
            input.notes.push_back(file.track.id + " 有 " + std::to_string(file.fileChannels) +
                                  " 个声道，整个文件作为一条轨道（声道合并分析）；要按声道分开，写成 " + file.track.id +
                                  ":声道号 或 " + file.track.id + ":轨名");
    }

    // For an analysis, a file that gives no track of several channels is read whole, once for
    // all its tracks, as it would be: each track's fold is its channel, held either way.
    std::vector<size_t> whole;
    for (size_t k = 0; k < sources.size(); ++k)
        if (!sources[k].seekable || !sources[k].severalChannels) whole.push_back(k);
    std::vector<char> streamed;
    if (reading == Reading::ForAnalysis) {
        std::vector<std::string> errors(whole.size());
        std::vector<std::exception_ptr> failures(whole.size());
        const size_t threads = std::min(whole.size(), static_cast<size_t>(std::max(1, jobsFor(args))));
        const int parts = std::max(1, jobsFor(args) / static_cast<int>(std::max<size_t>(threads, 1)));
        const auto readWhole = [&](size_t first) {
            for (size_t w = first; w < whole.size(); w += threads) {
                try {
                    AudioFile read;
                    if (readAudioFile(sources[whole[w]].file.path, read, errors[w], parts))
                        sources[whole[w]].file.track.audio.channels = std::move(read.track.audio.channels);
                    else if (errors[w].empty()) errors[w] = "无法读取音频文件 " + sources[whole[w]].file.path;
                } catch (...) {
                    failures[w] = std::current_exception();
                }
            }
        };
        std::vector<std::thread> workers;
        for (size_t t = 1; t < threads; ++t) workers.emplace_back(readWhole, t);
        if (threads > 0) readWhole(0);
        for (auto& t : workers) t.join();
        for (size_t w = 0; w < whole.size(); ++w) {
            if (failures[w]) std::rethrow_exception(failures[w]);
            if (!errors[w].empty()) {
                error = errors[w];
                return false;
            }
        }
        for (size_t i = 0; i < input.files.size(); ++i) {
            Source& source = sources[sourceOf[i]];
            const bool held = !source.file.track.audio.channels.empty();
            streamed.push_back(held ? 0 : 1);
            if (held)
                for (int c : input.files[i].channels)
                    input.files[i].track.audio.channels.push_back(
                        std::move(source.file.track.audio.channels[static_cast<size_t>(c)]));
        }
    }

    input.set.sampleRate = input.files.front().sampleRate;
    for (auto& file : input.files) {
        input.set.tracks.push_back(std::move(file.track));
        file.track = vt::Track{input.set.tracks.back().id, {}};
    }
    input.referenceId = input.set.tracks.front().id;
    for (size_t i = 1; i < input.set.tracks.size(); ++i) input.targetIds.push_back(input.set.tracks[i].id);
    std::string why;
    if (!regionFits(args, input, why)) {
        // A render has read nothing yet; an analysis finds a short read or a NaN in the files
        // it reads whole before it checks the region, and so the render names them too.
        if (reading == Reading::ForRender)
            for (size_t k : whole)
                if (!checkAudioSamples(sources[k].file.path, error)) return false;
        error = why;
        return false;
    }
    return reading != Reading::ForAnalysis || makeAnalysisInput(args, input, streamed, error);
}

}  // namespace

bool loadInputSet(const CliArgs& args, InputSet& input, std::string& error) {
    return load(args, input, error, Reading::Whole);
}

bool loadAnalysisInput(const CliArgs& args, InputSet& input, std::string& error) {
    return load(args, input, error, Reading::ForAnalysis);
}

bool loadRenderInput(const CliArgs& args, InputSet& input, std::string& inputVersion, std::string& error) {
    if (!load(args, input, error, Reading::ForRender)) return false;
    // The fingerprint hashes the tracks in order, each channel after the one before.
    vt::InputVersionHasher hasher(input.set.sampleRate, input.set.clipBoundaries);
    for (const AudioFile& file : input.files)
        if (!hashAudioTrack(file.path, file.track.id, file.channels, hasher, error)) return false;
    inputVersion = hasher.hex();
    return true;
}

// Region bounds and maximum delay that were not given keep the engine's defaults. Any mode other
// than "dynamic" means Static.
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

// Zero or a negative number of jobs means no explicit choice.
int jobsFor(const CliArgs& args) { return args.jobs > 0 ? args.jobs : availableCpus(); }

}  // namespace vtcli
