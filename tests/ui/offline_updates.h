// Keeps the window's tests off the network and out of the home folder: before any test
// runs, the shared update checker is given a cache folder of its own, a clock the tests
// move and a fetch that answers what a test scripts (by default, a failure). Linked into
// every window test program.
#pragma once

#include <string>

#include "support/http.h"

namespace vt::uitest::updates {

// Forgets every known and dismissed version, as a fresh cache would.
void reset();
// A check that finds `manifest`, run at once on this thread.
void offer(const std::string& manifestJson);
// What later fetches answer.
void answer(vtl::HttpResponse response);
// Fetches wait until released: a check stays in flight.
void stall();
void release();
int fetchCount();

}  // namespace vt::uitest::updates
