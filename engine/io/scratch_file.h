// Temporary files that hold what a long analysis would otherwise keep in memory. They
// have no name in their folder (made nameless, or unlinked at once), so they go with the
// process whatever way it ends, and their pages belong to the system's file cache rather
// than to the process. Plain POSIX calls; safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vt {

// $TMPDIR, else /tmp.
std::string scratchFolder();
// An open, nameless file in `folder` (read and write, closed on exec), or -1 with errno set.
int openScratchFile(const std::string& folder);
// All `bytes` at `offset`: 0, or the errno of the failure (ENOSPC for a write that makes no
// progress, EIO for a read that comes back short).
int writeScratch(int fd, const void* data, std::size_t bytes, std::int64_t offset);
int readScratch(int fd, void* data, std::size_t bytes, std::int64_t offset);

}  // namespace vt
