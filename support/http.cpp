/*
 * Checks the arguments of a GET, runs it on a libcurl easy handle driven by a private multi
 * handle, and turns the outcome into an HttpResponse. The multi handle lets the calling thread
 * drive the transfer in short steps and look at the cancel flag and a deadline between them. Body
 * bytes arrive through a callback into a Transfer on the caller's stack, so nothing is shared
 * between calls except the one-time library set-up. Failures come back as text in the response,
 * with status 0.
 */
#include "support/http.h"

#include <curl/curl.h>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <string_view>

namespace vtl {

namespace {

// How often a waiting transfer looks at its deadline and its cancel flag.
constexpr int kPollIntervalMs = 50;
// A time-out too small to mean anything is raised to this; a huge one is capped.
constexpr double kMinTimeoutSeconds = 0.001;
constexpr double kMaxTimeoutSeconds = 3600.0;

struct Transfer {
    std::string body;
    bool tooLarge = false;
};

// libcurl may call this many times per transfer. Returning less than `n` makes it stop with a
// write error, so `tooLarge` records the real cause for httpGet. Exactly 262144 bytes pass; with
// 260000 held, a further 3000 make 263000 and drop the whole body.
std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    if (t->tooLarge) return 0;
    if (t->body.size() + n > kHttpBodyLimitBytes) {
        t->tooLarge = true;
        t->body.clear();
        return 0;  // aborts the transfer
    }
    t->body.append(data, n);
    return n;
}

bool equalsIgnoringCase(const std::string& a, const char* b) {
    std::size_t i = 0;
    for (; i < a.size() && b[i] != '\0'; ++i) {
        const auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
        if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i]))) return false;
    }
    return i == a.size() && b[i] == '\0';
}

// A header name is an HTTP token; a value holds no line break or NUL, so no header can
// smuggle another one into the request.
bool isHeaderName(const std::string& name) {
    if (name.empty()) return false;
    constexpr std::string_view separators = "()<>@,;:\\\"/[]?={} \t";
    return std::all_of(name.begin(), name.end(), [separators](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u > 0x20 && u < 0x7F && separators.find(c) == std::string_view::npos;
    });
}

bool isHeaderValue(const std::string& value) {
    // The explicit length 3 keeps the NUL in the search set; a plain literal would end before it.
    return value.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

// Only absolute http and https URLs that the URL parser accepts as a whole.
bool isHttpUrl(const std::string& url) {
    CURLU* u = curl_url();
    if (u == nullptr) return false;
    // With flags 0 the parser guesses no scheme, so "example.com/x" is refused here.
    bool ok = curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
    char* scheme = nullptr;
    char* host = nullptr;
    ok = ok && curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
         curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK;
    // Both strings are non-null whenever `ok` still holds, because the calls above short-circuit.
    ok = ok && (std::string(scheme) == "http" || std::string(scheme) == "https") && host[0] != '\0';
    curl_free(scheme);
    curl_free(host);
    curl_url_cleanup(u);
    return ok;
}

HttpResponse failure(const char* error) {
    HttpResponse r;
    r.error = error;
    return r;
}

}  // namespace

void prepareHttp() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

HttpResponse httpGet(const std::string& url, const std::map<std::string, std::string>& headers, double timeoutSeconds,
                     const std::atomic<bool>* cancel) {
    prepareHttp();
    if (url.find_first_of(std::string(" \t\r\n\0", 5)) != std::string::npos || !isHttpUrl(url))
        return failure("bad url");
    bool callerAccept = false;
    for (const auto& [name, value] : headers) {
        if (!isHeaderName(name) || !isHeaderValue(value)) return failure("bad header");
        callerAccept = callerAccept || equalsIgnoringCase(name, "Accept");
    }
    // Written as a negation so that NaN, for which each comparison is false, also becomes the
    // minimum.
    if (!(timeoutSeconds >= kMinTimeoutSeconds)) timeoutSeconds = kMinTimeoutSeconds;
    timeoutSeconds = std::min(timeoutSeconds, kMaxTimeoutSeconds);

    CURL* easy = curl_easy_init();
    CURLM* multi = curl_multi_init();
    if (easy == nullptr || multi == nullptr) {
        if (easy != nullptr) curl_easy_cleanup(easy);
        if (multi != nullptr) curl_multi_cleanup(multi);
        return failure("network error");
    }

    curl_slist* list = nullptr;
    if (!callerAccept) list = curl_slist_append(list, "Accept: application/json");
    for (const auto& [name, value] : headers) {
        // "Name;" sends an empty value; "Name:" would remove the header instead.
        const std::string line = value.empty() ? name + ";" : name + ": " + value;
        list = curl_slist_append(list, line.c_str());
    }

    Transfer transfer;
    char errorBuffer[CURL_ERROR_SIZE] = {};
    // Rounded up so that a fraction of a millisecond never becomes 0, which libcurl takes as no
    // time-out: 0.0015 s gives 2 ms.
    const auto timeoutMs = static_cast<long>(std::ceil(timeoutSeconds * 1000.0));
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals, which would affect the whole multi-threaded host process.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, timeoutMs);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    // Refuses a body by its announced length before it is read; onBody covers bodies that announce
    // none.
    curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kHttpBodyLimitBytes));
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorBuffer);
    // With the next option, each call opens its own connection and closes it afterwards.
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    curl_multi_add_handle(multi, easy);

    using Clock = std::chrono::steady_clock;
    // A second limit, checked by this loop itself: a 10 s time-out gives up after 15 s. The steady
    // clock keeps changes of the system time out of it.
    const auto hardDeadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                                 timeoutSeconds + kHttpDeadlineGraceSeconds));
    const char* abortedWith = nullptr;
    int running = 1;
    while (running > 0) {
        if (curl_multi_perform(multi, &running) != CURLM_OK) break;
        // Tested before the cancel flag, so a transfer that has just finished is reported as
        // finished.
        if (running == 0) break;
        if (cancel != nullptr && cancel->load()) {
            abortedWith = "cancelled";
            break;
        }
        if (Clock::now() >= hardDeadline) {
            abortedWith = "timeout";
            break;
        }
        curl_multi_poll(multi, nullptr, 0, kPollIntervalMs, nullptr);
    }

    // Stays in place when the loop broke on a multi error and no completion message exists, so
    // that case ends as a failure.
    CURLcode code = CURLE_FAILED_INIT;
    if (abortedWith == nullptr) {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left))
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) code = msg->data.result;
    }
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);

    // The handle leaves the multi before either is cleaned up. The header list goes last, since
    // libcurl keeps a pointer to it rather than a copy.
    curl_multi_remove_handle(multi, easy);
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
    curl_slist_free_all(list);

    if (abortedWith != nullptr) return failure(abortedWith);
    // Must come before the general check below: an abort by onBody arrives there as a mere write
    // error.
    if (transfer.tooLarge || code == CURLE_FILESIZE_EXCEEDED) return failure("response too large");
    if (code == CURLE_OPERATION_TIMEDOUT) return failure("timeout");
    if (code != CURLE_OK) {
        HttpResponse r;
        r.error = errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(code);
        if (r.error.empty()) r.error = "network error";
        return r;
    }
    HttpResponse r;
    r.status = static_cast<std::int32_t>(status);
    r.body = std::move(transfer.body);
    return r;
}

}  // namespace vtl
