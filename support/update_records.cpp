/*
 * Converts manifest and cache JSON into records, and the cache record back into text. Each field
 * passes through a helper that trims, limits or replaces it, so a missing or wrongly typed member
 * ends up as an empty, zero or fallback value. readManifest refuses a document over its schema,
 * version or product, while readUpdateCache refuses only text that is not a JSON object.
 * writeUpdateCache and readUpdateCache must keep the same keys.
 */
#include "support/update_records.h"

#include <cmath>

#include "support/json.h"
#include "support/version.h"

namespace vtl {

namespace {

// Manifests of this schema generation are understood; 1.x only adds keys.
constexpr int kManifestSchema = 1;
// Beyond this a number is not a plausible time and would not fit 64 bits.
constexpr double kMaxSeconds = 9.0e18;

// A text from the network or the cache, trimmed and cut (and trimmed again, so that a cut
// before blanks reads back the same); texts that are not well-formed UTF-8 are dropped,
// since the editor's text classes must never see broken sequences.
std::string boundedText(const Json& value, std::size_t maxBytes) {
    // The inner trim comes first so that leading blanks do not use up the byte limit.
    const std::string t = trimCopy(truncateUtf8(trimCopy(value.asString()), maxBytes));
    return isValidUtf8(t) ? t : std::string();
}

std::vector<std::string> readNotes(const Json& notes) {
    std::vector<std::string> out;
    // The limit counts items looked at, not kept, so blank notes use up places too.
    for (std::size_t i = 0; i < kMaxNotes && i < notes.size(); ++i) {
        std::string note = boundedText(notes.at(i), kMaxNoteBytes);
        if (!note.empty()) out.push_back(std::move(note));
    }
    return out;
}

std::string safeLinkOr(const Json& value, const std::string& fallback) {
    const std::string link = trimCopy(value.asString());
    return isSafeVeltraneUrl(link) ? link : fallback;
}

std::string validVersionOrEmpty(const Json& value) {
    const std::string v = trimCopy(value.asString());
    return isValidVersion(v) ? v : std::string();
}

long long seconds(const Json& value) {
    // The negated comparison also catches NaN. The range test must precede the cast, which is
    // undefined for values that do not fit; 12.9 becomes 12.
    if (!value.isNumber() || !(std::fabs(value.numberValue) < kMaxSeconds)) return 0;
    return static_cast<long long>(value.numberValue);
}

}  // namespace

// `out` is written only after all checks pass, so a refused manifest leaves it untouched for the
// next address.
bool readManifest(const std::string& body, const std::string& product, const std::string& fallbackPage,
                  UpdateManifest& out, std::string& failure) {
    Json doc;
    if (!Json::parse(body, doc) || !doc.isObject()) {
        failure = "清单格式无效";
        return false;
    }
    const Json& schema = doc["schema_version"];
    // 1.2 truncates to 1 and is accepted, 2 is refused. A missing or non-numeric schema skips the
    // test.
    if (schema.isNumber() && std::trunc(schema.numberValue) != kManifestSchema) {
        failure = "清单版本不受支持";
        return false;
    }
    const std::string version = validVersionOrEmpty(doc["version"]);
    if (version.empty()) {
        failure = "清单版本号无效";
        return false;
    }
    if (doc.has("product")) {
        const std::string p = trimCopy(doc["product"].asString());
        // For "align", both "align" and "veltrane-align" match. A blank or non-string product is
        // let through like a missing one.
        if (!p.empty() && p != product && p != "veltrane-" + product) {
            failure = "清单产品不匹配";
            return false;
        }
    }
    out.version = version;
    out.publishedAt = boundedText(doc["published_at"], kMaxPublishedAtBytes);
    out.downloadPage = safeLinkOr(doc["download_page"], fallbackPage);
    out.notes = readNotes(doc["notes"]);
    return true;
}

bool readUpdateCache(const std::string& text, const std::string& fallbackPage, UpdateCache& out) {
    Json doc;
    if (!Json::parse(text, doc) || !doc.isObject()) return false;
    out.lastCheckedAt = seconds(doc["last_checked_at"]);
    out.lastAttemptAt = seconds(doc["last_attempt_at"]);
    out.latestVersion = validVersionOrEmpty(doc["latest_version"]);
    out.publishedAt = boundedText(doc["published_at"], kMaxPublishedAtBytes);
    out.downloadPage = safeLinkOr(doc["download_page"], fallbackPage);
    out.notes = readNotes(doc["notes"]);
    out.dismissedVersion = validVersionOrEmpty(doc["dismissed_version"]);
    return true;
}

std::string writeUpdateCache(const UpdateCache& cache) {
    Json doc = Json::object();
    // JSON numbers are doubles here, exact for whole seconds up to 2^53.
    doc.set("last_checked_at", Json::number(static_cast<double>(cache.lastCheckedAt)));
    doc.set("last_attempt_at", Json::number(static_cast<double>(cache.lastAttemptAt)));
    doc.set("latest_version", Json::string(cache.latestVersion));
    doc.set("published_at", Json::string(cache.publishedAt));
    doc.set("download_page", Json::string(cache.downloadPage));
    Json notes = Json::array();
    for (const std::string& note : cache.notes) notes.push(Json::string(note));
    doc.set("notes", std::move(notes));
    doc.set("dismissed_version", Json::string(cache.dismissedVersion));
    return doc.dump();
}

}  // namespace vtl
