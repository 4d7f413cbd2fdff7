// Hands a link to the desktop's opener (xdg-open, else x-www-browser) as one argument of
// an argument list: no shell ever sees it. The opener is found on PATH (absolute entries
// only), started as a grandchild that the system adopts and reaps, and the call returns
// once it has been started; it never waits for the browser. Any thread; allocates.
#pragma once

#include <string_view>

namespace vtl {

// True when an opener was started with argv = {name, link}. False, with nothing started,
// for an empty link, one that begins with "-" (it would be read as an option), one that
// holds a NUL byte, or when no opener is on PATH or it could not be run. The link is not
// checked otherwise: callers pass only links that passed isSafeVeltraneUrl.
bool openInBrowser(std::string_view link);

}  // namespace vtl
