// Which files a render writes and what goes into each: a target file taken whole is
// written under its own name; the channels of a polyphonic file come back as one file of
// all its channels (the reference's and any unselected ones bit for bit, each target
// channel aligned), or with --split as one mono file per target channel.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "input_set.h"
#include "model/alignment_model.h"
#include "render/track_render.h"

namespace vtcli {

struct PlannedFile {
    std::string sourcePath;
    std::string name;                 // in the output folder, as it is written
    std::vector<int> sourceChannels;  // per output channel: the source's channel
    std::vector<int> tracks;          // per output channel: the target track (index in input.set.tracks) or -1
    std::vector<int> trackChannels;   // per output channel: its channel within that track
};

std::vector<PlannedFile> planFiles(const InputSet& input, bool split);

// The target tracks (indices in input.set.tracks) a planned file holds.
std::vector<int> tracksOf(const PlannedFile& file);

// How many of the target tracks `file` holds were aligned.
std::size_t appliedTargets(const PlannedFile& file, const InputSet& input, const vt::AnalysisResult& result,
                           const vt::RenderResult& rendered);

// Writes `file` at `outPath` from the rendered targets; `applied` says whether every target
// in it was aligned, `unapplied` names the ones that were not.
bool writePlannedFile(const PlannedFile& file, const InputSet& input, const vt::AnalysisResult& result,
                      const vt::RenderResult& rendered, const std::string& outPath, bool& applied,
                      std::vector<std::string>& unapplied, std::string& error);

// writePlannedFile() for a render streamed from the files: `plan` is planStreamedRender()'s,
// and each target channel is rendered from its source file (`options`, as planned) while
// the output is written. A cancel stops the file unwritten, with "渲染已取消" in `error`.
bool writePlannedFileStreamed(const PlannedFile& file, const InputSet& input, const vt::AnalysisResult& result,
                              const vt::RenderResult& plan, const vt::RenderOptions& options, std::atomic<bool>* cancel,
                              const std::string& outPath, bool& applied, std::vector<std::string>& unapplied,
                              std::string& error);

// The coding-history text after "T=" for the applied targets of a file: the tool, its
// version, and each one's delay and polarity ("veltrane-align 0.2.1; delay -138.40 smp;
// polarity inverted"; with the track's label in front when the file holds several).
std::string historyText(const std::vector<std::pair<std::string, const vt::TrackResult*>>& applied);

}  // namespace vtcli
