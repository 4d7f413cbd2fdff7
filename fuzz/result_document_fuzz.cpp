// The result-document reader, and the render that follows it: whatever parses is
// rendered on a small signal made to match it, so the document's parameters, not its
// bookkeeping, decide what the renderer is asked to do; and rendered again streamed in
// blocks, which must give the same notes and (backward sections aside) the same bits.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "analysis/analyze.h"
#include "document/result_document.h"
#include "render/streamed_render.h"
#include "render/track_render.h"

namespace {

// Keeps each input quick: the renderer's cost grows with the region.
constexpr long long kMaxFrames = 4096;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    vt::AnalysisResult result;
    std::string error;
    if (!vt::fromJson(text, result, error)) return 0;
    // What is read must write back to a document that reads the same.
    vt::AnalysisResult again;
    const std::string written = vt::toJson(result);
    if (!vt::fromJson(written, again, error) || vt::toJson(again) != written) __builtin_trap();

    if (!(result.sampleRate >= 1.0 && result.sampleRate <= 384000.0) || result.tracks.size() > 4) return 0;
    vt::AudioSet set;
    set.sampleRate = result.sampleRate;
    const long long frames = std::clamp<long long>(result.regionEnd, 1, kMaxFrames);
    result.regionEnd = std::min(result.regionEnd, frames);
    result.regionStart = std::clamp<long long>(result.regionStart, 0, std::max(result.regionEnd, 0LL));
    auto track = [&](const std::string& id, std::uint32_t seed) {
        vt::Track t{id, {}};
        t.audio.channels.assign(1, std::vector<float>(static_cast<std::size_t>(frames)));
        for (auto& v : t.audio.channels[0]) {
            seed = seed * 1664525u + 1013904223u;
            v = static_cast<float>(static_cast<std::int32_t>(seed)) * 2.0e-10f;
        }
        return t;
    };
    set.tracks.push_back(track(result.options.referenceId, 1u));
    for (std::size_t i = 0; i < result.tracks.size(); ++i)
        set.tracks.push_back(track(result.tracks[i].trackId, static_cast<std::uint32_t>(i + 2)));
    result.inputVersion = vt::computeInputVersion(set);
    result.optionsDigest = vt::computeOptionsDigest(result.options);

    vt::RenderOptions options;
    options.forceLowConfidence = size % 2 == 0;
    options.edgeMode = static_cast<vt::EdgeMode>(size / 2 % 2);
    const vt::RenderResult rendered = vt::Render(set, result, options, nullptr);
    for (const auto& t : rendered.tracks)
        for (const auto& channel : t.channels)
            for (float v : channel)
                if (!std::isfinite(v)) __builtin_trap();
    if (!rendered.ok) return 0;

    std::vector<vt::SourceShape> shapes;
    for (const auto& t : set.tracks) shapes.push_back({t.id, {frames}});
    const vt::RenderResult plan = vt::planStreamedRender(result, options, result.inputVersion, shapes, nullptr);
    if (!plan.ok || plan.notes != rendered.notes) __builtin_trap();
    // A backward section starts from rest past each block: close to the whole render, not its bits.
    const auto backward = [](const vt::PhaseParams& p) {
        return std::any_of(p.sections.begin(), p.sections.end(), [](const auto& s) { return s.direction < 0; });
    };
    class Held final : public vt::ChannelSource {
    public:
        explicit Held(const std::vector<float>& x) : x_(x) {}
        long long length() const override { return static_cast<long long>(x_.size()); }
        bool fetch(long long, long long, vt::SignalSpan& out) override {
            out = vt::SignalSpan::whole(x_);
            return true;
        }

    private:
        const std::vector<float>& x_;
    };
    for (std::size_t i = 0; i < result.tracks.size(); ++i) {
        const auto& t = result.tracks[i];
        bool exact = !backward(t.params.phase);
        for (const auto& seg : t.segments) exact = exact && !backward(seg.params.phase);
        Held source(set.find(t.trackId)->audio.channels[0]);
        vt::StreamedChannel channel = vt::streamedChannel(result, i, frames, set.sampleRate, options);
        const auto& want = rendered.tracks[i].channels[0];
        std::vector<float> got(want.size() + 777);
        for (std::size_t done = 0; done < want.size(); done += 777)
            if (!channel.render(source, got.data() + done, 777)) __builtin_trap();
        if (plan.tracks[i].outOfRangeSamples != rendered.tracks[i].outOfRangeSamples) __builtin_trap();
        if (exact && !want.empty() && std::memcmp(got.data(), want.data(), want.size() * sizeof(float)) != 0)
            __builtin_trap();
    }
    return 0;
}
