// A uniquely named hidden file beside an output, so that the output can appear
// complete in one rename. It gets the permissions a plain new file would get.
#pragma once

#include <string>

namespace vtcli {

// Returns the open descriptor (and the path in `path`), or -1 with `error` set.
int createTemporaryBeside(const std::string& target, const char* tag, std::string& path, std::string& error);

}  // namespace vtcli
