// One blocking HTTP(S) GET with a body cap and a hard deadline, on libcurl. Redirects are
// never followed (the redirect itself is the answer), no cookies, no cache, TLS peers and
// host names verified. The HTTP status is not judged: a 404 with a body is a successful
// transfer. Callable from any thread; meant for a background thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

namespace vtl {

// Largest body (announced or received) accepted: a manifest is a few hundred bytes.
inline constexpr std::size_t kHttpBodyLimitBytes = 262144;
// The caller waits at most this much longer than the transfer's own time-out.
inline constexpr double kHttpDeadlineGraceSeconds = 5.0;

struct HttpResponse {
    std::int32_t status = 0;  // status of the final response; 0 when none was accepted
    std::string body;         // empty on failure
    std::string error;        // empty on success: "bad url", "bad header", "timeout",
                              // "response too large", "cancelled" or the transport's reason
};

// GET `url` (http or https only) with "Accept: application/json" and then every entry of
// `headers` (a caller's "Accept" replaces the default). The whole transfer is limited to
// `timeoutSeconds`, and the call returns within `timeoutSeconds` + kHttpDeadlineGraceSeconds
// whatever the peer does. When `cancel` is set the transfer stops within about 50 ms.
HttpResponse httpGet(const std::string& url, const std::map<std::string, std::string>& headers, double timeoutSeconds,
                     const std::atomic<bool>* cancel = nullptr);

// Initialises the HTTP library once per process (also done by the first httpGet). Owners
// of long-lived transfer threads call it first, so that the library's own exit-time
// clean-up runs only after theirs.
void prepareHttp();

}  // namespace vtl
