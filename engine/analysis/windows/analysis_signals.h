// The signals an analysis works on for each track: its mono fold, and that fold
// prepared for correlation. A single-channel track is borrowed rather than copied,
// a copy is made only where the preparation changes samples, and on long material
// the prepared signal is never held whole: it is made part by part as the window
// measurements reach it, with exactly the samples the whole signal would have.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "analysis/windows/analysis_context.h"
#include "dsp/signal_span.h"
#include "model/alignment_model.h"
#include "model/sample_source.h"

namespace vt::analysis {

// The track's own channel when it has exactly one; otherwise the fold, kept in `storage`
// (made on the pool's threads when one is given).
const std::vector<float>& monoSignal(const AudioBuffer& audio, std::vector<float>& storage,
                                     std::vector<std::string>* warnings, WorkerPool* pool = nullptr);

// A signal the window measurements read, one span at a time: borrowed, held whole,
// or made on demand. Not for use by two threads at once.
class AnalysisSignal {
public:
    // Borrows `signal`, which must outlive this.
    explicit AnalysisSignal(const std::vector<float>& signal);
    // Borrows `signal`: held whole when it is held, else read `chunkLength` samples at a
    // time whenever a span falls outside the part read last.
    explicit AnalysisSignal(SampleView signal, long long chunkLength = kStreamChunk);
    // `mono` (borrowed) softened around clipped samples when `soften`, and band-passed for the
    // correlators when `bandpass`; `mono` itself when neither applies. Held whole below
    // `streamFrom` samples of a held `mono`; beyond, or when `mono` is kept out of memory,
    // made `chunkLength` samples at a time whenever a span falls outside the part made last.
    // With a pool, the parts of a streamed signal are band-passed on its threads, block
    // runs side by side (the same samples).
    static AnalysisSignal prepared(SampleView mono, bool soften, bool bandpass, double sampleRate,
                                   long long streamFrom = kStreamFrom, long long chunkLength = kStreamChunk,
                                   WorkerPool* pool = nullptr);

    // prepared() of two signals band-passed for correlation, each exactly as alone. When both
    // are held whole their band-passes run interleaved, one's latency hiding the other's.
    static std::pair<AnalysisSignal, AnalysisSignal> preparedPair(const std::vector<float>& monoA, bool softenA,
                                                                  const std::vector<float>& monoB, bool softenB,
                                                                  double sampleRate, long long streamFrom = kStreamFrom,
                                                                  long long chunkLength = kStreamChunk);

    AnalysisSignal(AnalysisSignal&&) noexcept;
    AnalysisSignal& operator=(AnalysisSignal&&) noexcept;
    ~AnalysisSignal();

    long long length() const { return length_; }
    bool streamed() const { return stream_ != nullptr; }

    // Samples [first, last) clipped to the signal, valid until the next span() of this signal.
    SignalSpan span(long long first, long long last) const;

private:
    struct Stream;
    AnalysisSignal() = default;

    const std::vector<float>* whole_ = nullptr;  // borrowed or owned_, when held whole
    std::vector<float> owned_;
    std::unique_ptr<Stream> stream_;
    long long length_ = 0;
};

// A track's fold as the analysis reads it: held (by the track, or here), or kept out of
// memory by the track and read in spans. Appends the fold's warnings to `warnings`.
class TrackFold {
public:
    TrackFold(const AnalysisTrack& track, std::vector<std::string>* warnings, WorkerPool* pool);
    TrackFold(const TrackFold&) = delete;
    TrackFold& operator=(const TrackFold&) = delete;
    SampleView view() const { return kept_ != nullptr ? SampleView(*kept_) : SampleView(*held_); }

private:
    std::vector<float> storage_;
    const SampleSource* kept_;
    const std::vector<float>* held_;
};

// What the analysis of one target reads.
struct TargetSignals {
    SampleView mono;                    // the band and phase measurements read it
    const AnalysisSignal& plain;        // the mono signal as the plain correlator reads it
    const AnalysisSignal& conditioned;  // prepared for correlation
};

}  // namespace vt::analysis
