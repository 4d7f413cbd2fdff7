// The two documents of the update checker: the manifest it downloads and the cache file
// it shares with every other instance of the same user. Readers take untrusted text and
// return only values within their limits: valid versions, safe links, bounded UTF-8 texts.
// Pure functions, thread-safe.
#pragma once

#include <string>
#include <vector>

namespace vtl {

inline constexpr std::size_t kMaxNotes = 12;             // entries of "notes" looked at
inline constexpr std::size_t kMaxNoteBytes = 200;        // one note, cut at a character boundary
inline constexpr std::size_t kMaxPublishedAtBytes = 32;  // the publication text

struct UpdateManifest {
    std::string version;       // valid, trimmed
    std::string publishedAt;   // trimmed, at most kMaxPublishedAtBytes
    std::string downloadPage;  // a safe link: the manifest's own or the fallback page
    std::vector<std::string> notes;
};

// Reads a manifest body for `product`. On failure returns false with the user-facing
// reason in `failure` ("清单格式无效", "清单版本不受支持", "清单版本号无效", "清单产品不匹配").
bool readManifest(const std::string& body, const std::string& product, const std::string& fallbackPage,
                  UpdateManifest& out, std::string& failure);

struct UpdateCache {
    long long lastCheckedAt = 0;  // Unix seconds of the last accepted manifest, 0 if none
    long long lastAttemptAt = 0;  // Unix seconds of the last finished check, 0 if none
    std::string latestVersion;    // valid or empty
    std::string publishedAt;
    std::string downloadPage;  // always a safe link
    std::vector<std::string> notes;
    std::string dismissedVersion;  // valid or empty
};

// False (and `out` untouched) when the text is not a JSON object; missing or malformed
// fields read as empty, unsafe links as `fallbackPage`.
bool readUpdateCache(const std::string& text, const std::string& fallbackPage, UpdateCache& out);

std::string writeUpdateCache(const UpdateCache& cache);

}  // namespace vtl
