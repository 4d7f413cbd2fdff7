// Rendering a target from sources that are never held whole (a file read a block at a
// time): each channel is rendered in consecutive blocks of any size, with the same
// samples, bit for bit, as renderChannel() and renderChannelCurve() give for the whole
// channel, and the render's guards, notes and figures come from the result and the
// sources' lengths alone, before any sample is read.
//
// The one exception is a backward all-pass section: it runs from the end of its block,
// so a streamed one starts from rest far enough past each block (where its ringing has
// decayed below 2^-100 of the signal) instead of at the block's end; its samples agree
// with the whole-buffer render to within float rounding.
//
// A StreamedChannel allocates as it goes (offline use only, never the audio thread);
// separate ones may run on separate threads. Nothing throws apart from std::bad_alloc.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "dsp/signal_span.h"
#include "model/alignment_model.h"
#include "render/track_render.h"

namespace vt {

// One source channel of `length()` samples, read in runs.
class ChannelSource {
public:
    virtual ~ChannelSource() = default;
    virtual long long length() const = 0;
    // `out` covering at least [from, to), with 0 <= from < to <= length(); it stays valid until
    // the next call. False when the samples cannot be read.
    virtual bool fetch(long long from, long long to, SignalSpan& out) = 0;
};

class StreamedChannel {
public:
    // renderChannel(source, segments, span, options, ...) for a source of `sourceLength` samples.
    static StreamedChannel fromSegments(const std::vector<Segment>& segments, const ChannelSpan& span,
                                        long long sourceLength, const RenderOptions& options);
    // renderChannelCurve(source, curve, polarity, phase, span, options, ...) likewise.
    static StreamedChannel fromCurve(const std::vector<DelayPoint>& curve, int polarity, const PhaseParams& phase,
                                     const ChannelSpan& span, long long sourceLength, const RenderOptions& options);

    StreamedChannel(StreamedChannel&&) noexcept;
    StreamedChannel& operator=(StreamedChannel&&) noexcept;
    ~StreamedChannel();

    // Renders the next `count` positions, from next() on, into out[0, count); a request past
    // the span's end gives zeros there. False when `source` fails; the channel cannot go on then.
    bool render(ChannelSource& source, float* out, long long count);
    long long next() const;

    // What the whole-buffer renderer adds to ChannelRenderStats::outOfRangeSamples; needs no samples.
    long long outOfRangeSamples() const;  // counted on first call

    struct State;

private:
    explicit StreamedChannel(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// The length of each channel of a source track, as a streamed render is told them.
struct SourceShape {
    std::string trackId;
    std::vector<long long> channelLengths;
};

// RenderReleasing() without the samples: the same refusals (given `inputVersion`, the input
// fingerprint), the same notes, and per target `applied` and `outOfRangeSamples`, with
// tracks[].channels left empty; a source missing from `sources` is refused as there, and
// `cancel` (may be null) is honoured per channel.
RenderResult planStreamedRender(const AnalysisResult& result, const RenderOptions& options,
                                const std::string& inputVersion, const std::vector<SourceShape>& sources,
                                std::atomic<bool>* cancel);

// The renderer of one channel (of `sourceLength` samples) of result track `index`, as
// Render() renders each of that target's channels.
StreamedChannel streamedChannel(const AnalysisResult& result, std::size_t index, long long sourceLength,
                                double sampleRate, const RenderOptions& options);

}  // namespace vt
