/*
 * Filters per-window delays and turns per-window alignments into the half-open segments to render.
 * The median touches whole-sample delays alone, while the segment builder walks the windows once
 * in order, chooses apply, hold or bypass for each, and passes its pieces through the merge before
 * returning. The window records are the only data the two steps have in common.
 */
#include "analysis/trajectory/delay_smoothing.h"

#include <algorithm>
#include <optional>

namespace vt {
namespace {

// Caps the larger of a and b by c, then takes the larger of that and the smaller of a and b: 5, 9,
// 7 gives max(5, min(9, 7)) = 7.
long long median3(long long a, long long b, long long c) {
    return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

}  // namespace

void medianFilterDelays(std::vector<WindowResult>& windows) {
    if (windows.size() < 3) return;
    // Medians read this copy, so a value already filtered does not feed the median of the next
    // window.
    std::vector<long long> original(windows.size());
    for (size_t i = 0; i < windows.size(); ++i) original[i] = windows[i].delay;
    for (size_t i = 1; i + 1 < windows.size(); ++i) {
        if (!windows[i - 1].valid || !windows[i].valid || !windows[i + 1].valid) continue;
        windows[i].delay = median3(original[i - 1], original[i], original[i + 1]);
    }
}

std::vector<Segment> coalesce(const std::vector<Segment>& segments) {
    std::vector<Segment> out;
    out.reserve(segments.size());
    for (const Segment& s : segments) {
        if (s.start >= s.end) continue;
        if (!out.empty() && out.back().end == s.start && out.back().params == s.params) {
            out.back().end = s.end;
            continue;
        }
        out.push_back(s);
    }
    return out;
}

std::vector<Segment> buildDynamicSegments(std::vector<WindowResult>& windows,
                                          const std::vector<AlignParams>& windowParams, long long regionStart,
                                          long long regionEnd, long long hop, int lowConfidenceRun) {
    if (windows.empty()) return {};
    std::optional<AlignParams> lastGood;
    int untrustedRun = 0;
    // An odd hop gives its extra sample to the second half, so windows one hop apart tile exactly:
    // with hop 5, centre c ends at c + 3 and centre c + 5 starts there.
    const long long before = hop / 2;
    const long long after = hop - before;

    std::vector<Segment> perWindow;
    perWindow.reserve(windows.size());
    for (size_t i = 0; i < windows.size(); ++i) {
        WindowResult& w = windows[i];
        w.held = false;
        w.bypassed = false;
        AlignParams params = bypassParams();

        if (!w.valid) {
            lastGood.reset();
            w.bypassed = true;
            untrustedRun = 0;
        } else if (w.trusted && i < windowParams.size()) {
            params = windowParams[i];
            lastGood = params;
            untrustedRun = 0;
        } else if (w.trusted) {
            // A trusted window without an alignment of its own has nothing to apply.
            lastGood.reset();
            w.bypassed = true;
            untrustedRun = 0;
        } else {
            ++untrustedRun;
            // The count includes this window: with a limit of 3, two untrusted windows hold and
            // the third is bypassed.
            if (untrustedRun < lowConfidenceRun && lastGood) {
                params = *lastGood;
                w.held = true;
            } else {
                w.bypassed = true;
                lastGood.reset();
            }
        }

        const long long centre = w.start + w.length / 2;
        long long start = i == 0 ? regionStart : centre - before;
        long long end = i + 1 == windows.size() ? regionEnd : centre + after;
        // The inner maximum keeps the clamp bounds ordered when the region is reversed; such
        // pieces become empty and coalesce() drops them.
        start = std::clamp(start, regionStart, std::max(regionStart, regionEnd));
        end = std::clamp(end, regionStart, std::max(regionStart, regionEnd));
        perWindow.push_back({start, end, params});
    }
    return coalesce(perWindow);
}

}  // namespace vt
