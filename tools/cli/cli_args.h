// Command-line parsing for veltrane-align. Accepts "--name value" and "--name=value".
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vtcli {

struct CliArgs {
    std::string command;  // analyze, render, align, batch
    std::string reference;
    std::vector<std::string> targets;
    std::string mode = "static";  // static | dynamic
    bool phase = false;
    std::optional<double> maxDelayMs;
    std::optional<long long> regionStart;
    std::optional<long long> regionEnd;  // absent: to the end
    std::string output;                  // -o: result file (analyze) or folder (render, align)
    std::string result;                  // --result (render)
    bool overwrite = false;
    bool force = false;
    bool skipUnaligned = false;    // targets not applied are not written at all (else into not-aligned/)
    std::string edge = "handles";  // handles | zero
    int jobs = 0;                  // threads; 0: the machine's hardware threads
    bool quiet = false;            // no progress and no notes, only errors
    std::string report;            // --report: picture of the alignment (batch: file name in each take folder)
    std::string reportDir;         // batch: a folder for every take's picture (TAKE.svg) instead
    std::string manifest;          // batch: CSV or JSON list of takes
    std::string takesDir;          // batch: one folder per take
    std::string referencePattern;  // batch with --takes-dir: which file is the reference
    std::string referenceTrack;    // batch with --takes-dir: which channel of a polyphonic take is the reference
    bool split = false;            // a mono file per selected target channel instead of one polyphonic file
    int shardIndex = 1;            // batch: run takes shardIndex, shardIndex + shardCount, … (1-based)
    int shardCount = 1;
    bool help = false;
    bool version = false;
};

// False with `error` set for bad usage.
bool parseArgs(int argc, const char* const* argv, CliArgs& args, std::string& error);

std::string usageText();

}  // namespace vtcli
