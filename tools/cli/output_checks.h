// Checks on where the tool will write, made before any analysis or rendering so that a
// mistake costs nothing: an output that is an input, a folder that cannot be written.
#pragma once

#include <filesystem>
#include <string>

#include "input_set.h"

namespace vtcli {

// Whether two paths name the same file (existing or not).
bool samePath(const std::filesystem::path& a, const std::filesystem::path& b);

// analyze's -o FILE: not one of the inputs, and in a folder that exists and can be written.
// A device or a pipe (/dev/null, /dev/stdout) is always acceptable.
bool checkOutputFile(const std::string& output, const InputSet& input, std::string& error);

// render's and align's -o FOLDER: it, or the nearest folder it would be made in, can be written.
bool checkOutputFolder(const std::string& folder, std::string& error);

// Makes the output folder; called only once there is something to write into it.
bool makeOutputFolder(const std::string& folder, std::string& error);

}  // namespace vtcli
