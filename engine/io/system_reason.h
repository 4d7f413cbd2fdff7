// Why a file operation failed, in the user's language: the messages around it are
// Chinese, and the C library's texts are English.
#pragma once

#include <string>

namespace vt {

// The common errno values in words; others as the C library puts them.
std::string systemReason(int err);

}  // namespace vt
