// Writing a text file so that readers never see a half-written one: the text goes
// to a temporary file beside the target, which then replaces it in one rename. A
// device or a pipe is written directly instead; a directory or a socket is refused.
#pragma once

#include <string>

namespace vtcli {

bool writeTextFileAtomically(const std::string& path, const std::string& text, std::string& error);
bool readTextFile(const std::string& path, std::string& text, std::string& error);

}  // namespace vtcli
