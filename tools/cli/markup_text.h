// Text from outside (file names, track names, warnings) made safe to put into XML and
// HTML, as element text or as a quoted attribute value, and file paths made into
// relative links. Allocates the result; any thread.
#pragma once

#include <string>
#include <string_view>

namespace vtcli {

// `text` with & < > " ' as character references. A name that is not UTF-8 keeps its
// bad bytes as `\xNN` (as in the JSON documents), and so do control characters, which
// XML does not allow even as references.
std::string markupText(std::string_view text);

// A relative path as a URL path: every byte but unreserved characters and '/' is
// percent-encoded, so that '#', '?', '%' and spaces in names stay part of the path.
std::string linkPath(std::string_view relativePath);

}  // namespace vtcli
