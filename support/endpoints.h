// Where the update machinery may reach and what it may open: the one place these
// addresses are set. Every built-in URL passes isSafeVeltraneUrl.
#pragma once

#include <array>
#include <string_view>

namespace vtl::endpoints {

// Host names links may point to, compared exactly in lower case (no sub-domain
// wildcard): both registered domains, bare and with the web and download prefixes.
inline constexpr std::array<std::string_view, 6> kAllowedHosts = {
    "veltrane.com", "www.veltrane.com", "download.veltrane.com",
    "veltrane.cn",  "www.veltrane.cn",  "download.veltrane.cn",
};

// Tried in this order; the second host serves when the first cannot be reached.
inline constexpr std::array<std::string_view, 2> kManifestUrls = {
    "https://download.veltrane.com/manifests/plugins/align.json",
    "https://download.veltrane.cn/manifests/plugins/align.json",
};

inline constexpr std::string_view kDownloadPage = "https://www.veltrane.com/align/download";

}  // namespace vtl::endpoints
