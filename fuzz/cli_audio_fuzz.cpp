// The command-line tool's path from a file on disk to a written result: the input is an
// audio file (any format the reader opens), read, analysed against itself shifted by a
// few samples, its document written and read back, and rendered.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "analysis/analyze.h"
#include "audio_file.h"
#include "document/result_document.h"
#include "render/track_render.h"

namespace {

// Bounds that keep one input well under a second.
constexpr std::size_t kMaxFrames = 48000;
constexpr std::size_t kMaxChannels = 4;

std::string scratchPath() { return "/tmp/vt-fuzz-audio-" + std::to_string(::getpid()) + ".bin"; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string path = scratchPath();
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    } else {
        return 0;
    }
    vtcli::AudioFile file;
    std::string error;
    const bool ok = vtcli::readAudioFile(path, file, error);
    if (!ok) {
        if (error.empty()) __builtin_trap();  // a refusal always says why
        return 0;
    }
    auto& channels = file.track.audio.channels;
    if (channels.size() > kMaxChannels || channels.front().size() > kMaxFrames) return 0;
    for (const auto& c : channels)
        for (float v : c)
            if (!std::isfinite(v)) __builtin_trap();  // the reader refuses these

    // The target: the same audio three samples later, so that there is a delay to find.
    vt::AudioSet set;
    set.sampleRate = file.sampleRate;
    vt::Track target{"target", file.track.audio};
    for (auto& c : target.audio.channels) {
        c.insert(c.begin(), 3, 0.0f);
        c.resize(c.size() - 3);
    }
    set.tracks.push_back({"reference", file.track.audio});
    set.tracks.push_back(std::move(target));

    vt::AnalysisOptions options;
    options.referenceId = "reference";
    options.targetIds = {"target"};
    options.maxDelayMs = 1.0 + data[0] % 20;
    options.processMode = data[size - 1] % 2 ? vt::ProcessMode::Dynamic : vt::ProcessMode::Static;
    options.alignMode = data[size / 2] % 2 ? vt::AlignMode::Phase : vt::AlignMode::Time;
    const vt::AnalysisResult result = vt::Analyze(set, options, nullptr);

    vt::AnalysisResult reread;
    if (!vt::fromJson(vt::toJson(result), reread, error)) __builtin_trap();
    if (result.status == vt::ResultStatus::Failed) return 0;
    vt::RenderOptions renderOptions;
    renderOptions.forceLowConfidence = true;
    const vt::RenderResult rendered = vt::Render(set, reread, renderOptions, nullptr);
    for (const auto& t : rendered.tracks)
        for (const auto& channel : t.channels)
            for (float v : channel)
                if (!std::isfinite(v)) __builtin_trap();
    return 0;
}
