// Checks on where the tool will write, made before any analysis or rendering so that a
// mistake costs nothing: an output that is an input, a folder that cannot be written.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "input_set.h"

namespace vtcli {

// The sub-folder of an output folder that takes the targets written unchanged, so that
// nothing beside the aligned files looks aligned when it is not.
inline constexpr const char* kNotAlignedFolder = "not-aligned";

// Whether two paths name the same file (existing or not).
bool samePath(const std::filesystem::path& a, const std::filesystem::path& b);

// analyze's -o FILE (or the --report file, `option` naming it in messages): not one of the
// inputs, and in a folder that exists and can be written. A device or a pipe (/dev/null,
// /dev/stdout) is always acceptable.
bool checkOutputFile(const std::string& output, const InputSet& input, std::string& error,
                     const std::string& option = "analyze 的 -o");

// One file a command is about to write, and what it is, for messages ("结果文档").
struct PlannedOutput {
    std::filesystem::path path;
    std::string what;
};

// No two planned outputs are the same file: a target named result.json, or named like the
// report, would otherwise be replaced by the document or the report (or replace it) without a
// word. Empty paths are left out. The error names both outputs and the file.
bool checkDistinctOutputs(const std::vector<PlannedOutput>& outputs, std::string& error);

// render's and align's -o FOLDER: it, or the nearest folder it would be made in, can be written.
bool checkOutputFolder(const std::string& folder, std::string& error);

// Makes the output folder; called only once there is something to write into it.
bool makeOutputFolder(const std::string& folder, std::string& error);

}  // namespace vtcli
