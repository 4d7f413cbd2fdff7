// Builds the engine's audio set from the files named on the command line: the
// reference first, then the targets in the order given.
#pragma once

#include <string>
#include <vector>

#include "audio_file.h"
#include "cli_args.h"
#include "model/alignment_model.h"
#include "model/analysis_input.h"

namespace vtcli {

struct InputSet {
    vt::AudioSet set;
    std::vector<AudioFile> files;  // same order as set.tracks, audio moved into the set; a file
                                   // giving several tracks (its channels) appears once per track
    std::string referenceId;
    std::vector<std::string> targetIds;
    std::vector<std::string> notes;  // for the user: a polyphonic file taken whole
    // Made by loadAnalysisInput(): the tracks as the analysis reads them, in set.tracks'
    // order, whose tracks then keep their ids only.
    vt::AnalysisInput analysis;
};

// Each input is a file, or channels of one ("take.wav:2,3", "take.wav:BOOM"): a reference
// is one track of its channels, each selected target channel a target of its own, named
// "take.wav:LABEL" (channelLabel). False with `error` set when a file cannot be read, a
// selection names no channel or one already used, two tracks share a name, or the sample
// rates differ.
bool loadInputSet(const CliArgs& args, InputSet& input, std::string& error);

// loadInputSet() for an analysis: a file that can be read again at any frame is read once
// in blocks for what the analysis needs of it (its tracks' folds) and never held; the rest
// are held as loadInputSet() holds them. The same refusals.
bool loadAnalysisInput(const CliArgs& args, InputSet& input, std::string& error);

// loadInputSet() with every track's samples left in its file (input.set's tracks hold none),
// for a render that reads them from there a block at a time; `inputVersion` is what
// computeInputVersion() gives for the audio, hashed in passes over the files. The same
// refusals, with the same texts, in the same order.
bool loadRenderInput(const CliArgs& args, InputSet& input, std::string& inputVersion, std::string& error);

vt::AnalysisOptions optionsFor(const CliArgs& args, const InputSet& input);

// Threads an analysis may use: --jobs, else the CPUs this process may run on.
int jobsFor(const CliArgs& args);

}  // namespace vtcli
