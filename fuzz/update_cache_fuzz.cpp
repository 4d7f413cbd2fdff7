// The cache-file reader on arbitrary bytes: what it accepts is within its limits, and
// writing it out and reading it back gives the same state.
#include <cstddef>
#include <cstdint>
#include <string>

#include "support/endpoints.h"
#include "update_records_check.h"

namespace {

// Either version may be empty, but one that is set must be valid; the link has no such exemption
// and is checked for every accepted cache.
void checkCache(const vtl::UpdateCache& c) {
    if (!c.latestVersion.empty() && !vtl::isValidVersion(c.latestVersion)) std::abort();
    if (!c.dismissedVersion.empty() && !vtl::isValidVersion(c.dismissedVersion)) std::abort();
    checkInertLink(c.downloadPage);
    checkBoundedText(c.publishedAt, vtl::kMaxPublishedAtBytes);
    checkNotes(c.notes);
}

// Compares field by field, so a field added to the cache needs a line here, or losing it on the
// way through the file would go unnoticed.
bool same(const vtl::UpdateCache& a, const vtl::UpdateCache& b) {
    return a.lastCheckedAt == b.lastCheckedAt && a.lastAttemptAt == b.lastAttemptAt &&
           a.latestVersion == b.latestVersion && a.publishedAt == b.publishedAt && a.downloadPage == b.downloadPage &&
           a.notes == b.notes && a.dismissedVersion == b.dismissedVersion;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string fallback(vtl::endpoints::kDownloadPage);
    vtl::UpdateCache cache;
    if (!vtl::readUpdateCache(text, fallback, cache)) return 0;
    checkCache(cache);
    vtl::UpdateCache again;
    // Both reads get the same fallback link, so a difference can only come from writing the cache
    // or reading that text back.
    if (!vtl::readUpdateCache(vtl::writeUpdateCache(cache), fallback, again) || !same(cache, again)) std::abort();
    return 0;
}
