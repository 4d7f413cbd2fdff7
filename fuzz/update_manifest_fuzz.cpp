// The manifest reader on arbitrary bytes: accepted manifests carry only a valid version,
// a safe link and bounded, well-formed texts; refusals carry one of the known reasons.
#include <cstddef>
#include <cstdint>
#include <string>

#include "support/endpoints.h"
#include "update_records_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    const std::string fallback(vtl::endpoints::kDownloadPage);
    vtl::UpdateManifest m;
    std::string failure;
    if (!vtl::readManifest(body, "align", fallback, m, failure)) {
        if (failure != "清单格式无效" && failure != "清单版本不受支持" && failure != "清单版本号无效" &&
            failure != "清单产品不匹配")
            std::abort();
        return 0;
    }
    if (!vtl::isValidVersion(m.version)) std::abort();
    checkInertLink(m.downloadPage);
    checkBoundedText(m.publishedAt, vtl::kMaxPublishedAtBytes);
    checkNotes(m.notes);
    return 0;
}
