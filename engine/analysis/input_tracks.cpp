/*
 * Answers the analysis's questions about a track (finiteness, clipping, mono fold, reduced blocks,
 * shifted copies, version hash) from one of two places: an AudioBuffer in memory, or a reader that
 * delivers spans on demand. The held form computes its answers from the buffer at each call. The
 * streamed form makes one pass in its constructor and keeps the finiteness flag, clipped runs,
 * fold and fold warnings for the later const calls, while reduce(), visitChannel() and hash() go
 * back to the reader. In both, sample n of a shifted track is source sample n + delay, and places
 * outside the source are silence.
 */
#include "analysis/input_tracks.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <thread>

#include "analysis/windows/analysis_signals.h"
#include "dsp/signal_conditioning.h"
#include "parallel/worker_pool.h"

namespace vt::analysis {
namespace {

// Frames read per block: a few hundred kilobytes per channel, and few calls to the reader.
constexpr long long kBlockFrames = 1LL << 16;
// Frames the fingerprint hashes while the next ones are read: few threads to start.
constexpr long long kHashBlockFrames = 1LL << 20;

// The first channel's size stands for the whole track, so the channels are taken to be equally
// long; a buffer without channels has length 0.
long long lengthOf(const AudioBuffer& audio) {
    return audio.channels.empty() ? 0 : static_cast<long long>(audio.channels.front().size());
}

// splitSum() of terms handed over one index at a time, in order: the same four partial
// sums, so the same bits, without the terms held.
class SplitSumStream {
public:
    // whole_ is the count rounded down to a multiple of four, and the terms from there on go to
    // the first partial sum. With count 10 it is 8: indices 0 to 7 spread over the four sums, and
    // 8 and 9 both go to s_[0]. The total count must therefore be known before the first run
    // arrives.
    explicit SplitSumStream(long long count) : whole_(count - count % 4) {}
    // Terms first, first + 1, ... of a run whose first index is a multiple of four.
    void addRun(long long first, const float* x, long long n) {
        long long j = 0;
        // Lane j % 4 equals lane (first + j) % 4 only because a run starts at a multiple of four;
        // scan() meets this with runs that start at multiples of kBlockFrames.
        for (; j + 4 <= n && first + j + 4 <= whole_; j += 4) {
            s_[0] += square(x[j]);
            s_[1] += square(x[j + 1]);
            s_[2] += square(x[j + 2]);
            s_[3] += square(x[j + 3]);
        }
        for (; j < n; ++j) s_[first + j < whole_ ? (first + j) % 4 : 0] += square(x[j]);
    }
    // The grouping is part of the result: floating-point addition is not associative, so another
    // order could change the last bits.
    double sum() const { return (s_[0] + s_[1]) + (s_[2] + s_[3]); }

private:
    static double square(float f) {
        const double v = f;
        return v * v;
    }
    long long whole_;
    double s_[4] = {0.0, 0.0, 0.0, 0.0};
};

}  // namespace

// Only the address is kept, so the borrowed track must outlive this object.
HeldTrack::HeldTrack(const Track& borrowed) : AnalysisTrack(borrowed.id), track_(&borrowed) {}

// The base class takes the id before the track is moved from, since bases are initialised ahead of
// members. The track then lives on the heap under owned_, and track_ points there.
HeldTrack::HeldTrack(Track&& owned)
    : AnalysisTrack(owned.id), owned_(std::make_unique<Track>(std::move(owned))), track_(owned_.get()) {}

std::size_t HeldTrack::channels() const { return track_->audio.channels.size(); }

long long HeldTrack::length() const { return lengthOf(track_->audio); }

bool HeldTrack::allFinite() const {
    for (const auto& channel : track_->audio.channels)
        for (float v : channel)
            if (!std::isfinite(v)) return false;
    return true;
}

double HeldTrack::clipFraction(long long start, long long end) const {
    return pre::clipFraction(track_->audio, start, end);
}

const std::vector<float>& HeldTrack::fold(std::vector<float>& storage, std::vector<std::string>* warnings,
                                          WorkerPool* pool) const {
    return monoSignal(track_->audio, storage, warnings, pool);
}

// Each output is the mean over channels and factor samples. A short last block is still divided by
// the full factor, as if padded with zeros: from 0 to 10 by 4, the third output sums samples 8 and
// 9 and divides by 4. The range must lie inside the channels, as the indexing has no check.
// Summing channel by channel in double matches StreamedTrack::reduce(), so both forms round alike.
void HeldTrack::reduce(long long from, long long to, long long factor, float* out) const {
    const AudioBuffer& audio = track_->audio;
    const double scale = 1.0 / static_cast<double>(audio.channels.size());
    for (long long i = 0, at = from; at < to; ++i, at += factor) {
        const long long stop = std::min(to, at + factor);
        double sum = 0.0;
        for (const auto& channel : audio.channels)
            for (long long n = at; n < stop; ++n) sum += channel[static_cast<std::size_t>(n)];
        out[i] = static_cast<float>(sum * scale / static_cast<double>(factor));
    }
}

std::unique_ptr<AnalysisTrack> HeldTrack::shifted(long long delay, long long length) const {
    Track out;
    out.id = track_->id;
    out.audio.channels.reserve(track_->audio.channels.size());
    for (const auto& channel : track_->audio.channels) {
        std::vector<float> moved(static_cast<std::size_t>(length), 0.0f);
        const long long size = static_cast<long long>(channel.size());
        // These are the output positions that have a source sample. With 10 samples and length 10,
        // delay 3 gives 0 to 7, filled from source 3 to 9, with silence after; delay -2 gives 2 to
        // 10, filled from source 0 to 7, with silence before. A shift past either end leaves to at
        // or below from, and the channel stays silent.
        const long long from = std::max(0LL, -delay), to = std::min(length, size - delay);
        if (to > from)
            std::copy(channel.begin() + (from + delay), channel.begin() + (to + delay), moved.begin() + from);
        out.audio.channels.push_back(std::move(moved));
    }
    return std::make_unique<HeldTrack>(std::move(out));
}

// The clamped range is handed over in one call, straight from the buffer, and an empty range makes
// no call. The streamed form may split the same range over several calls, so a visitor has to keep
// its own position.
void HeldTrack::visitChannel(std::size_t channel, long long first, long long last,
                             const std::function<void(const float*, long long)>& visit) const {
    const std::vector<float>& x = track_->audio.channels[channel];
    first = std::max(first, 0LL);
    last = std::min(last, static_cast<long long>(x.size()));
    if (last > first) visit(x.data() + first, last - first);
}

void HeldTrack::hash(InputVersionHasher& hasher, bool) const { hasher.track(*track_); }

StreamedTrack::StreamedTrack(std::string id, std::size_t channels, long long length,
                             std::shared_ptr<const TrackReader> reader, long long foldToFileFrom, WorkerPool* pool)
    : StreamedTrack(std::move(id), channels, length, 0, length, std::move(reader), foldToFileFrom, pool) {}

StreamedTrack::StreamedTrack(std::string id, std::size_t channels, long long sourceLength, long long delay,
                             long long length, std::shared_ptr<const TrackReader> reader, long long foldToFileFrom,
                             WorkerPool* pool)
    : AnalysisTrack(std::move(id)),
      channels_(channels),
      sourceLength_(sourceLength),
      delay_(delay),
      length_(std::max(0LL, length)),
      reader_(std::move(reader)),
      foldToFileFrom_(foldToFileFrom) {
    // Runs last because it needs the reader, lengths and delay in place. A read failure leaves
    // through the constructor, so no half-scanned track exists, and the pool is used only here.
    scan(pool);
}

// Fills one buffer per channel for a span of this track's time line, which may reach outside the
// source. The buffers are zeroed each time because callers reuse them, and whatever the reader
// does not cover must be silence.
void StreamedTrack::readSpan(long long first, long long count, std::vector<std::vector<float>>& blocks) const {
    blocks.resize(channels_);
    std::vector<float*> at(channels_);
    for (std::size_t c = 0; c < channels_; ++c) {
        blocks[c].assign(static_cast<std::size_t>(count), 0.0f);
        at[c] = blocks[c].data();
    }
    // Clips the span to the part the source covers. With delay 3, a source of 10 and a span of 4
    // from 5, a is 5 and b is 7: source samples 8 and 9 fill the first two places and the other
    // two stay zero.
    const long long a = std::max(first, -delay_), b = std::min(first + count, sourceLength_ - delay_);
    if (b <= a) return;
    for (std::size_t c = 0; c < channels_; ++c) at[c] += a - first;
    reader_->read(a + delay_, b - a, at.data());
}

// One pass over the time line: finiteness, the clipped runs, and the fold as
// pre::analysisMono() makes it (each sample's sum over the channels in order, the
// channels' energies in splitSum()'s order), held or written to its file. Blocks are read
// and folded side by side, a round of them at a time; the energies' sums, the clipped runs
// and the file, which run through the whole time line in order, then take each block of
// the round in turn.
void StreamedTrack::scan(WorkerPool* pool) {
    const std::size_t k = channels_;
    const long long n = length_;
    clips_.assign(k, {});
    if (n > 0 && n >= foldToFileFrom_) foldFile_ = std::make_unique<FoldFile>();
    // Grown as the frames arrive, so that memory follows what the source really holds.
    else fold_.reserve(static_cast<std::size_t>(std::clamp(reader_->likelyFrames(n), 0LL, n)));
    std::vector<SplitSumStream> energies(k, SplitSumStream(n));
    SplitSumStream foldEnergy(n);
    const float g = 1.0f / static_cast<float>(k);
    // Several blocks go at once only if the pool has more than one thread, the track exceeds one
    // block and the reader allows concurrent reads. Otherwise a round is a single block and no
    // pool is passed on.
    const std::size_t side = pool != nullptr && pool->threads() > 1 && n > kBlockFrames && reader_->readsSideBySide()
                                 ? static_cast<std::size_t>(pool->threads())
                                 : 1;
    struct Block {
        std::vector<std::vector<float>> channels;
        std::vector<ClipRuns> clips;
        std::vector<float> mix;  // the block's fold, on its way to the file
        bool finite = true;
        std::exception_ptr failure;
    };
    // Two rounds in hand: while one is read and folded, the one before is taken in order, a
    // channel per item (and one more for the file).
    std::vector<Block> rounds[2] = {std::vector<Block>(side), std::vector<Block>(side)};
    // Item c below k takes channel c, and item k takes the file. Each item changes only its own
    // runs, energy sum or file, so items can run side by side while the blocks inside one stay in
    // time order.
    const auto takeInOrder = [&](std::size_t c, const std::vector<Block>& round, long long from, std::size_t blocks) {
        for (std::size_t b = 0; b < blocks; ++b) {
            const Block& block = round[b];
            const long long first = from + static_cast<long long>(b) * kBlockFrames;
            const long long count = std::min(kBlockFrames, n - first);
            if (c == k) {
                if (k >= 2) foldEnergy.addRun(first, block.mix.data(), count);
                foldFile_->write(first, block.mix.data(), count);
                continue;
            }
            ClipRuns& runs = clips_[c];
            const ClipRuns& more = block.clips[c];
            for (std::size_t r = 0; r < more.starts.size(); ++r) {
                // A run cut by a block edge is joined again: one ending at 65536 and another
                // starting there become a single run. This keeps the runs apart and sorted, which
                // count() needs for its binary searches.
                if (!runs.ends.empty() && runs.ends.back() == more.starts[r]) {
                    runs.ends.back() = more.ends[r];
                    continue;
                }
                // Holds the clipped samples in all earlier runs. It is set when a new run opens,
                // because by then the previous run can no longer grow: runs 10 to 13 and 20 to 22
                // get 0 and 3.
                runs.before.push_back(runs.starts.empty() ? 0
                                                          : runs.before.back() + runs.ends.back() - runs.starts.back());
                runs.starts.push_back(more.starts[r]);
                runs.ends.push_back(more.ends[r]);
            }
            if (k > 1) energies[c].addRun(first, block.channels[c].data(), count);
        }
    };
    const long long roundFrames = kBlockFrames * static_cast<long long>(side);
    long long earlierFrom = 0;
    std::size_t earlierBlocks = 0;
    // The loop takes one turn more than there are rounds to read, so that the last round is also
    // taken in order. With 600,000 frames and four blocks a round, three turns read 4, 4 and 2
    // blocks, and a fourth reads none and takes the third round.
    for (long long from = 0, r = 0; from < n || earlierBlocks > 0; from += roundFrames, ++r) {
        std::vector<Block>& round = rounds[r % 2];
        const std::vector<Block>& earlier = rounds[(r + 1) % 2];
        const long long to = std::min(n, from + roundFrames);
        const auto blocks = from < n ? static_cast<std::size_t>((to - from + kBlockFrames - 1) / kBlockFrames) : 0;
        // Growing can move the storage, so it happens before any item takes a pointer into it. The
        // new samples must be zero because several channels are added into them.
        if (blocks > 0 && !foldFile_) fold_.resize(static_cast<std::size_t>(to), 0.0f);
        const std::size_t ordered = earlierBlocks > 0 ? k + (foldFile_ ? 1 : 0) : 0;
        // The first items read and fold this round, the rest take the earlier one. They use
        // different halves of rounds, and a single item writes the file, as FoldFile requires.
        forEachItem(side > 1 ? pool : nullptr, blocks + ordered, [&](std::size_t b) {
            if (b >= blocks) {
                takeInOrder(b - blocks, earlier, earlierFrom, earlierBlocks);
                return;
            }
            Block& block = round[b];
            const long long first = from + static_cast<long long>(b) * kBlockFrames;
            const long long count = std::min(kBlockFrames, n - first);
            try {
                readSpan(first, count, block.channels);
            } catch (...) {
                // Kept in the block rather than thrown inside the pool's item, and rethrown once
                // the whole round is finished.
                block.failure = std::current_exception();
                return;
            }
            block.clips.assign(k, {});
            block.finite = true;
            float* mix = nullptr;
            if (foldFile_) {
                block.mix.assign(static_cast<std::size_t>(count), 0.0f);
                mix = block.mix.data();
            } else {
                mix = fold_.data() + first;
            }
            for (std::size_t c = 0; c < k; ++c) {
                const float* x = block.channels[c].data();
                ClipRuns& runs = block.clips[c];
                bool finite = true;
                for (long long j = 0; j < count; ++j) {
                    finite = finite && std::isfinite(x[j]);
                    if (!pre::isClipped(x[j])) continue;
                    const long long at = first + j;
                    if (!runs.ends.empty() && runs.ends.back() == at) {
                        ++runs.ends.back();
                    } else {
                        runs.starts.push_back(at);
                        runs.ends.push_back(at + 1);
                    }
                }
                block.finite = block.finite && finite;
                if (k == 1) {
                    // A plain copy keeps the exact bits; adding to the zeroed buffer would turn
                    // -0.0 into +0.0.
                    std::copy_n(x, count, mix);
                    continue;
                }
                for (long long j = 0; j < count; ++j) mix[j] += x[j] * g;
            }
        });
        for (std::size_t b = 0; b < blocks; ++b) {
            // Blocks are checked in time order, so the earliest failure is reported whichever
            // thread failed first. This comes before the round is taken, so none of its runs or
            // file writes happen.
            if (round[b].failure) std::rethrow_exception(round[b].failure);
            finite_ = finite_ && round[b].finite;
        }
        earlierFrom = from;
        earlierBlocks = blocks;
    }
    // One channel has nothing to cancel against, and its energy was not summed.
    if (k < 2) return;
    std::vector<double> channelE(k);
    for (std::size_t c = 0; c < k; ++c) channelE[c] = energies[c].sum();
    const double mixE = foldFile_ ? foldEnergy.sum() : pre::energy(fold_);
    const std::optional<std::size_t> loudest = pre::cancellingFold(channelE, mixE, &foldWarnings_);
    if (!loudest) return;
    // The chosen channel overwrites the fold in place, from memory or file alike. The position is
    // counted here because the visitor receives no index. No pool item is running by now, so the
    // file still has a single writer.
    visitChannel(*loudest, 0, n, [this, at = 0LL](const float* x, long long count) mutable {
        if (foldFile_) foldFile_->write(at, x, count);
        else std::copy_n(x, count, fold_.begin() + static_cast<std::ptrdiff_t>(at));
        at += count;
    });
}

// Counts clipped samples in the range by two binary searches. For runs 10-13, 20-22 and 30-35,
// before is 0, 3, 5. From 11 to 32, lo is 0 and hi is 3, so the runs touched hold 5 + 5 - 0 = 10;
// one sample lies ahead of the range and three behind it, which leaves 6. Ends are exclusive, so a
// run that ends exactly at first is not touched.
long long StreamedTrack::ClipRuns::count(long long first, long long last) const {
    const auto lo = static_cast<std::size_t>(std::upper_bound(ends.begin(), ends.end(), first) - ends.begin());
    const auto hi = static_cast<std::size_t>(std::lower_bound(starts.begin(), starts.end(), last) - starts.begin());
    if (lo >= hi) return 0;
    long long total = before[hi - 1] + (ends[hi - 1] - starts[hi - 1]) - before[lo];
    total -= std::max(0LL, first - starts[lo]);
    total -= std::max(0LL, ends[hi - 1] - last);
    return total;
}

// The share is taken over channels times frames: 5 clipped samples in one of two channels over 100
// frames give 5 / 200 = 0.025. An empty range after clamping gives 0 instead of dividing by zero.
double StreamedTrack::clipFraction(long long start, long long end) const {
    const long long first = std::max(start, 0LL), last = std::min(length_, end);
    if (last <= first || channels_ == 0) return 0.0;
    long long clipped = 0;
    for (const auto& runs : clips_) clipped += runs.count(first, last);
    const long long examined = static_cast<long long>(channels_) * (last - first);
    return static_cast<double>(clipped) / static_cast<double>(examined);
}

// A fold in memory is returned by reference and leaves storage alone, so the result may depend on
// either this track or storage staying alive. The warnings found by scan() are appended again at
// each call.
const std::vector<float>& StreamedTrack::fold(std::vector<float>& storage, std::vector<std::string>* warnings,
                                              WorkerPool*) const {
    if (warnings != nullptr) warnings->insert(warnings->end(), foldWarnings_.begin(), foldWarnings_.end());
    return foldFile_ ? foldFile_->whole(storage) : fold_;
}

// Null means the fold is in memory and fold() is the way to it. No warnings are added in that
// case, so a caller that falls back to fold() does not get them twice.
const SampleSource* StreamedTrack::foldSpans(std::vector<std::string>* warnings) const {
    if (!foldFile_) return nullptr;
    if (warnings != nullptr) warnings->insert(warnings->end(), foldWarnings_.begin(), foldWarnings_.end());
    return foldFile_.get();
}

// With factor 100 a read covers 655 reduced blocks, or 65,500 frames, so no block straddles two
// reads; a factor above kBlockFrames reads one block at a time. A short last block is divided by
// the full factor, as in HeldTrack::reduce().
void StreamedTrack::reduce(long long from, long long to, long long factor, float* out) const {
    const double scale = 1.0 / static_cast<double>(channels_);
    // Whole reduced blocks per read, so that each block's sum runs over the channels in turn.
    const long long span = factor * std::max(1LL, kBlockFrames / factor);
    std::vector<std::vector<float>> blocks;
    long long i = 0;
    for (long long first = from; first < to; first += span) {
        const long long count = std::min(span, to - first);
        readSpan(first, count, blocks);
        for (long long at = 0; at < count; at += factor, ++i) {
            const long long stop = std::min(count, at + factor);
            double sum = 0.0;
            for (const auto& channel : blocks)
                for (long long n = at; n < stop; ++n) sum += channel[static_cast<std::size_t>(n)];
            out[i] = static_cast<float>(sum * scale / static_cast<double>(factor));
        }
    }
}

// Shares the reader but scans the source again for the new time line, on the calling thread since
// no pool is passed. A view with delay 3 shifted by 2 reads source sample n + 5.
std::unique_ptr<AnalysisTrack> StreamedTrack::shifted(long long delay, long long length) const {
    // Views are made of the file's own time line only, so delays simply add up.
    return std::unique_ptr<AnalysisTrack>(
        new StreamedTrack(id(), channels_, sourceLength_, delay_ + delay, length, reader_, foldToFileFrom_, nullptr));
}

// The buffer is reused for each block, so the pointer is valid only during the visit. Silence
// around the source is visited too, so the calls add up to the full clamped range.
void StreamedTrack::visitChannel(std::size_t channel, long long first, long long last,
                                 const std::function<void(const float*, long long)>& visit) const {
    first = std::max(first, 0LL);
    last = std::min(last, length_);
    std::vector<float> block;
    for (long long at = first; at < last; at += kBlockFrames) {
        const long long count = std::min(kBlockFrames, last - at);
        block.assign(static_cast<std::size_t>(count), 0.0f);
        const long long a = std::max(at, -delay_), b = std::min(at + count, sourceLength_ - delay_);
        if (b > a) reader_->readChannel(channel, a + delay_, b - a, block.data() + (a - at));
        visit(block.data(), count);
    }
}

// Both branches feed the same sequence: the track, then for each channel its length and its
// samples, shift silence included. They differ only in how the samples are cut into spans.
void StreamedTrack::hash(InputVersionHasher& hasher, bool readAhead) const {
    hasher.beginTrack(id(), channels_);
    if (!readAhead) {
        for (std::size_t c = 0; c < channels_; ++c) {
            hasher.beginChannel(static_cast<std::size_t>(length_));
            visitChannel(c, 0, length_, [&hasher](const float* x, long long count) {
                hasher.samples(x, static_cast<std::size_t>(count));
            });
        }
        return;
    }
    // The hash is one chain through every byte; only the reading can run beside it.
    std::vector<float> current, next;
    const auto readBlock = [this](std::size_t c, long long first, std::vector<float>& out) {
        const long long count = std::min(kHashBlockFrames, length_ - first);
        out.assign(static_cast<std::size_t>(count), 0.0f);
        const long long a = std::max(first, -delay_), b = std::min(first + count, sourceLength_ - delay_);
        if (b > a) reader_->readChannel(c, a + delay_, b - a, out.data() + (a - first));
    };
    for (std::size_t c = 0; c < channels_; ++c) {
        hasher.beginChannel(static_cast<std::size_t>(length_));
        if (length_ <= 0) continue;
        readBlock(c, 0, current);
        for (long long first = 0; first < length_; first += kHashBlockFrames) {
            std::exception_ptr failure;
            std::thread ahead;
            // The last block has nothing after it to read. A length of 2,500,000 gives blocks at
            // 0, 1,048,576 and 2,097,152, and only the first two start a thread.
            if (first + kHashBlockFrames < length_)
                ahead = std::thread([&, c, first] {
                    try {
                        readBlock(c, first + kHashBlockFrames, next);
                    } catch (...) {
                        failure = std::current_exception();
                    }
                });
            hasher.samples(current.data(), current.size());
            // The thread writes next and failure, so both may be touched only after the join; the
            // swap then makes the block read ahead the current one.
            if (ahead.joinable()) ahead.join();
            if (failure) std::rethrow_exception(failure);
            std::swap(current, next);
        }
    }
}

// The tracks are borrowed, not copied, so the set must outlive the returned input.
AnalysisInput analysisInputOf(const AudioSet& set) {
    AnalysisInput input;
    input.sampleRate = set.sampleRate;
    input.clipBoundaries = set.clipBoundaries;
    for (const auto& track : set.tracks) input.tracks.push_back(std::make_unique<HeldTrack>(track));
    return input;
}

}  // namespace vt::analysis
