// A gate in front of the framework's XML parser for state handed in by a host. The
// parser trusts its input (a crafted blob makes it loop for minutes or read past the
// buffer), so only a blob shaped as we write it passes: the binary header with a length
// that fits, valid UTF-8 with no NUL, and one well-formed element of plain attributes and
// child elements, optionally after an XML declaration. Pure function, thread-safe.
#pragma once

#include <cstddef>

namespace vtp {

// True when `data` is a state blob the parser may be given.
bool isWellFormedStateBlob(const void* data, int sizeInBytes);

}  // namespace vtp
