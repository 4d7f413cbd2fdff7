/*
 * Turns a track's mono fold into the signal the correlators read, either held as one vector or
 * made in parts on demand. prepared() picks the form: it borrows the fold when nothing changes,
 * computes the whole result for short held input, and otherwise sets up a Stream. Readers then go
 * through span(), which on a streamed signal calls make() when the request leaves the current
 * part. make() reuses what overlaps and calls fill() for the rest, and the band-pass pulls its
 * input back through source(). Although span() is const, it replaces that shared part, so an
 * earlier span dies with the next call.
 */
#include "analysis/windows/analysis_signals.h"

#include <algorithm>

#include "analysis/windows/analysis_context.h"
#include "analysis/windows/correlation_band.h"
#include "analysis/windows/measurement_limits.h"
#include "dsp/block_bandpass.h"
#include "dsp/signal_conditioning.h"
#include "parallel/worker_pool.h"

namespace vt::analysis {

// The result refers either to `audio` or to `storage`, so both must outlive it. With one channel,
// `storage` and `warnings` stay untouched.
const std::vector<float>& monoSignal(const AudioBuffer& audio, std::vector<float>& storage,
                                     std::vector<std::string>* warnings, WorkerPool* pool) {
    if (audio.channels.size() == 1) return audio.channels.front();
    storage = pre::analysisMono(audio, warnings, pool);
    return storage;
}

// Relies on the members' declaration order: storage_ exists before fold() fills it, and kept_ is
// set before held_ tests it.
TrackFold::TrackFold(const AnalysisTrack& track, std::vector<std::string>* warnings, WorkerPool* pool)
    : kept_(track.foldSpans(warnings)), held_(kept_ != nullptr ? nullptr : &track.fold(storage_, warnings, pool)) {}

// `chunk` holds the positions [chunkFirst, chunkEnd) of the prepared signal. Both bounds start at
// 0, which make() takes as nothing to reuse.
struct AnalysisSignal::Stream {
    explicit Stream(SampleView m) : mono(m) {}
    SampleView mono;
    bool soften = false;
    std::unique_ptr<pre::BlockBandpass> bandpass;  // null: softened only
    WorkerPool* pool = nullptr;
    long long chunkLength = 0;
    // With 1, the rounding in make() changes nothing, which suits a stream without a band-pass.
    long long blockLength = 1;
    // The part made last.
    std::vector<float> chunk;
    long long chunkFirst = 0;
    long long chunkEnd = 0;

    // Safe on several threads at once: the band-pass asks for blocks side by side.
    void source(long long first, long long count, float* out) const {
        if (!soften) {
            mono.read(first, count, out);
        } else if (const std::vector<float>* whole = mono.held()) {
            pre::softenedRange(*whole, kClipSoftenRadius, first, count, out);
        } else {
            // The part around the range that reaches into it.
            const long long n = mono.length();
            // A clipped sample just outside the range still attenuates samples inside it, so the
            // read is widened by the radius on both sides. For first = 100, count = 50 and n =
            // 1000 it covers [92, 158). Without the margin, samples near a part's edges would
            // differ from those of the whole signal.
            const long long a = std::max(first - kClipSoftenRadius, 0LL);
            const long long b = std::min(first + count + kClipSoftenRadius, n);
            std::vector<float> part(static_cast<std::size_t>(b - a));
            mono.read(a, b - a, part.data());
            pre::softenedRange(SignalSpan{part.data(), a, b - a, n}, kClipSoftenRadius, first, count, out);
        }
    }

    void make(long long first, long long last, long long length) {
        const long long want = std::max(last - first, chunkLength);
        // Walking backwards (the searches backtrack), the new part ends where the request does.
        const bool backwards = first < chunkFirst && chunkEnd > chunkFirst;
        long long a = backwards ? last - want : first;
        long long b = backwards ? last : first + want;
        // Rounds outwards to whole blocks. With blocks of 1000, a forward request at 2500 wanting
        // 4000 samples becomes [2000, 7000). Only the signal's end may cut a block short.
        a = std::max(0LL, a / blockLength * blockLength);
        b = std::min(length, (b + blockLength - 1) / blockLength * blockLength);
        // What the new part shares with the last one (whole blocks, the same samples) is
        // moved rather than made again: walking on, the parts overlap.
        const long long keepFirst = std::max(a, chunkFirst), keepEnd = std::min(b, chunkEnd);
        // The overlap must touch one end of the new part. If the new part reached past the old one
        // on both sides, two gaps would remain, so everything is made again.
        const bool keep = chunkEnd > chunkFirst && keepEnd > keepFirst && (keepFirst == a || keepEnd == b);
        if (keep && keepFirst == a) {
            // Copied before the resize, which could otherwise cut off samples still to be moved.
            // Going from [2000, 7000) to [6000, 11000), the last 1000 samples move to the front
            // and [7000, 11000) is filled.
            std::copy(chunk.begin() + (keepFirst - chunkFirst), chunk.begin() + (keepEnd - chunkFirst), chunk.begin());
            chunk.resize(static_cast<std::size_t>(b - a));
            fill(keepEnd, b, chunk.data() + (keepEnd - a));
        } else if (keep) {
            // Here the kept samples move towards the back, so the buffer must first fit both the
            // old and the new layout, and the copy runs from the end because the ranges may
            // overlap. Going from [6000, 11000) to [3000, 8000), 2000 samples move from offset 0
            // to 3000.
            chunk.resize(static_cast<std::size_t>(std::max(b - a, chunkEnd - chunkFirst)));
            std::copy_backward(chunk.begin() + (keepFirst - chunkFirst), chunk.begin() + (keepEnd - chunkFirst),
                               chunk.begin() + (keepEnd - a));
            chunk.resize(static_cast<std::size_t>(b - a));
            fill(a, keepFirst, chunk.data());
        } else {
            chunk.resize(static_cast<std::size_t>(b - a));
            fill(a, b, chunk.data());
        }
        chunkFirst = a;
        chunkEnd = b;
    }

    // Samples [a, b) of the prepared signal to `out`; a is a block boundary, b one or the end.
    void fill(long long a, long long b, float* out) const {
        if (b <= a) return;
        if (bandpass && pool != nullptr && pool->threads() > 1) {
            // Runs of whole blocks, one per thread; the filter keeps nothing between calls.
            const long long blocks = (b - a + blockLength - 1) / blockLength;
            const long long parts = std::min<long long>(pool->threads(), blocks);
            // Rounding up can leave the last parts without work: 5 blocks on 4 threads give 2 per
            // part, so runs of 2, 2 and 1, and the fourth is skipped by the `to > from` test. Each
            // run writes its own stretch of `out`, so no locking is needed.
            const long long per = (blocks + parts - 1) / parts;
            pool->forEach(static_cast<std::size_t>(parts), [&](std::size_t k) {
                const long long from = a + static_cast<long long>(k) * per * blockLength;
                const long long to = std::min(b, from + per * blockLength);
                if (to > from) bandpass->filter(from, to - from, out + (from - a));
            });
        } else if (bandpass) bandpass->filter(a, b - a, out);
        else source(a, b - a, out);
    }
};

AnalysisSignal::AnalysisSignal(const std::vector<float>& signal)
    : whole_(&signal), length_(static_cast<long long>(signal.size())) {}

AnalysisSignal::AnalysisSignal(SampleView signal, long long chunkLength) : length_(signal.length()) {
    if (const std::vector<float>* whole = signal.held()) {
        whole_ = whole;
        return;
    }
    stream_ = std::make_unique<Stream>(signal);
    stream_->chunkLength = std::max(chunkLength, 1LL);
}

AnalysisSignal::AnalysisSignal(AnalysisSignal&& other) noexcept { *this = std::move(other); }

AnalysisSignal& AnalysisSignal::operator=(AnalysisSignal&& other) noexcept {
    if (this == &other) return *this;
    // Must be read before the move. A pointer to the other object's own vector has to be aimed at
    // this one's, while a borrowed pointer is copied as it is.
    const bool ownsWhole = other.whole_ == &other.owned_;
    owned_ = std::move(other.owned_);
    whole_ = ownsWhole ? &owned_ : other.whole_;
    stream_ = std::move(other.stream_);
    length_ = other.length_;
    other.whole_ = nullptr;
    other.length_ = 0;
    return *this;
}

// Defined here because destroying stream_ needs the complete Stream, which the header only
// declares.
AnalysisSignal::~AnalysisSignal() = default;

AnalysisSignal AnalysisSignal::prepared(SampleView mono, bool soften, bool bandpass, double sampleRate,
                                        long long streamFrom, long long chunkLength, WorkerPool* pool) {
    const long long n = mono.length();
    if (!soften && !bandpass) return AnalysisSignal(mono, chunkLength);

    AnalysisSignal s;
    s.length_ = n;
    // A fold kept out of memory is streamed however short it is.
    if (const std::vector<float>* whole = mono.held(); whole != nullptr && n < streamFrom) {
        if (soften) {
            s.owned_.resize(whole->size());
            pre::softenedRange(*whole, kClipSoftenRadius, 0, n, s.owned_.data());
        }
        if (bandpass)
            s.owned_ = pre::zeroPhaseBandpass(soften ? s.owned_ : *whole, sampleRate, kConditionLoHz,
                                              correlationHiHz(sampleRate));
        s.whole_ = &s.owned_;
        return s;
    }

    auto stream = std::make_unique<Stream>(mono);
    stream->soften = soften;
    stream->chunkLength = std::max(chunkLength, 1LL);
    stream->pool = pool;
    if (bandpass) {
        // The band-pass keeps this raw pointer. It stays valid when the AnalysisSignal moves,
        // because only the unique_ptr changes hands and the Stream stays where it is on the heap.
        const Stream* source = stream.get();
        stream->bandpass = std::make_unique<pre::BlockBandpass>(
            [source](long long first, long long count, float* out) { source->source(first, count, out); }, n,
            sampleRate, kConditionLoHz, correlationHiHz(sampleRate), pre::BlockBandpass::kDefaultBlockLength, pool);
        // Makes the parts of make() start on the filter's block boundaries, as fill() requires.
        stream->blockLength = stream->bandpass->blockLength();
    }
    s.stream_ = std::move(stream);
    return s;
}

std::pair<AnalysisSignal, AnalysisSignal> AnalysisSignal::preparedPair(const std::vector<float>& monoA, bool softenA,
                                                                       const std::vector<float>& monoB, bool softenB,
                                                                       double sampleRate, long long streamFrom,
                                                                       long long chunkLength) {
    const auto na = static_cast<long long>(monoA.size()), nb = static_cast<long long>(monoB.size());
    // One long signal is enough to prepare both separately; the shorter may still be held whole.
    if (na >= streamFrom || nb >= streamFrom)
        return {prepared(monoA, softenA, true, sampleRate, streamFrom, chunkLength),
                prepared(monoB, softenB, true, sampleRate, streamFrom, chunkLength)};
    const auto softened = [](const std::vector<float>& mono, bool soften,
                             std::vector<float>& storage) -> const std::vector<float>& {
        if (!soften) return mono;
        storage.resize(mono.size());
        pre::softenedRange(mono, kClipSoftenRadius, 0, static_cast<long long>(mono.size()), storage.data());
        return storage;
    };
    // These must live until the filter returns, since softened() may hand out references to them.
    std::vector<float> softA, softB;
    auto filtered = pre::zeroPhaseBandpassPair(softened(monoA, softenA, softA), softened(monoB, softenB, softB),
                                               sampleRate, kConditionLoHz, correlationHiHz(sampleRate));
    AnalysisSignal a, b;
    a.owned_ = std::move(filtered.first);
    a.length_ = na;
    b.owned_ = std::move(filtered.second);
    b.length_ = nb;
    a.whole_ = &a.owned_;
    b.whole_ = &b.owned_;
    return {std::move(a), std::move(b)};
}

SignalSpan AnalysisSignal::span(long long first, long long last) const {
    // Requests may reach past either end: with length 1000, [-5, 20) becomes [0, 20) and [1200,
    // 1300) becomes empty.
    first = std::clamp(first, 0LL, length_);
    last = std::clamp(last, first, length_);
    if (!stream_) {
        const float* data = whole_ != nullptr && !whole_->empty() ? whole_->data() : nullptr;
        // A whole signal comes back entire, not cut to the request, so readers must go by the
        // span's own start.
        return {data, 0, length_, length_};
    }
    Stream& st = *stream_;
    // An empty request makes nothing and returns the current part as it stands.
    if (first < last && (first < st.chunkFirst || last > st.chunkEnd)) st.make(first, last, length_);
    return {st.chunk.data(), st.chunkFirst, st.chunkEnd - st.chunkFirst, length_};
}

}  // namespace vt::analysis
