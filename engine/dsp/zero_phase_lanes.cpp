#include "dsp/zero_phase_lanes.h"

#include <algorithm>

namespace vt::pre {

namespace {

// The states of every pass are kept at the boundaries of blocks this long, so that a chunk
// run again remakes its input block by block.
constexpr long long kBlock = 4096;
// Runs stepped together at most: four vectors of four.
constexpr std::size_t kLanes = 16;
// Runs per pass when picked, over all signals: one vector of eight (or two of four) already
// steps at the rate its loads, transposes and conversions allow, so more would only add warm-ups.
constexpr long long kPickedLanes = 8;

// A chunk that has not met the true state by its start is run again only until it meets its
// first run, a few blocks; so 400 of the poles' time constants, by which most runs from rest
// have met, beat the 1500 of Biquad::warmUp(), by which practically all have.
long long pickedWarmUp(const Biquad& q) { return (q.warmUp() * 4 + 14) / 15; }

struct Track {
    const HeldSignal* signal = nullptr;
    float* x = nullptr;
    long long n = 0;
    // The padding before and after the signal: the samples next to each end mirrored,
    // lead[pad - k] = x[k] and tail[k - 1] = x[n - 1 - k].
    std::vector<float> lead, tail;
    long long blocks = 0;
    // Per section, at every block boundary: the forward pass's state before it and the
    // backward pass's state after it.
    std::vector<std::vector<Biquad::State>> forward, backward;
    long long boundary(long long k) const { return std::min(k * kBlock, n); }
};

// A chunk of one pass: blocks [k0, k1), run from block `from` (before k0, or after k1
// backwards) over a copy of the warm-up's input first. A pass's chunks are kept in its order.
struct Chunk {
    Track* track = nullptr;
    long long k0 = 0, k1 = 0, from = 0;
    bool exact = false;  // started from the pass's own start state
    std::vector<float> warm;
    Biquad::State start;  // reached at the chunk's start
};

class Sweep {
public:
    Sweep(std::vector<Track>& tracks, const std::vector<Biquad>& sections, long long chunks, long long warmUp)
        : tracks_(tracks), sections_(sections), chunks_(chunks), warmUp_(warmUp) {}

    long long run() {
        for (std::size_t s = 0; s < sections_.size(); ++s) {
            const Biquad& q = sections_[s];
            for (Track& t : tracks_) {
                // The padding from the signal as it is now, after the earlier sections.
                const std::size_t pad = t.lead.size(), n = t.signal->n;
                for (std::size_t k = 1; k <= pad; ++k) {
                    t.lead[pad - k] = t.x[k];
                    t.tail[k - 1] = t.x[n - 1 - k];
                }
                Biquad::State state;
                q.forward(t.lead.data(), pad, state);
                t.forward[s][0] = state;
            }
            pass(s, false);
            for (Track& t : tracks_) {
                // The trailing padding continues the forward pass; the backward one starts from
                // rest at its far end. (Its run through the leading padding is thrown away.)
                Biquad::State state = t.forward[s][static_cast<std::size_t>(t.blocks)];
                q.forward(t.tail.data(), t.tail.size(), state);
                state = {};
                q.backward(t.tail.data(), t.tail.size(), state);
                t.backward[s][static_cast<std::size_t>(t.blocks)] = state;
            }
            pass(s, true);
        }
        return reruns_;
    }

private:
    // A lane: one chunk's run, a block at a time.
    struct Cursor {
        Chunk* chunk = nullptr;
        long long j = 0;     // the block it runs
        long long left = 0;  // samples of it still to run
        float* at = nullptr;
        Biquad::State state;
    };

    long long chunkCount(const Track& t, long long warmBlocks, long long warm) const {
        long long c = chunks_;
        if (c <= 0) {
            const auto signals = static_cast<long long>(tracks_.size());
            const long long share = std::max(1LL, kPickedLanes / signals);
            // Each chunk at least twice its warm-up, which it runs in vain.
            c = warm <= 0 ? 1 : std::min(share, t.blocks / std::max(1LL, 2 * warmBlocks));
        }
        return std::clamp(c, 1LL, std::max(1LL, t.blocks));
    }

    // The blocks before chunk c of `count`, counted in the pass's order: the first, which
    // has no warm-up, takes that much more, so that all end together.
    static long long chunkStart(long long blocks, long long count, long long c, long long warmBlocks) {
        const long long each = (blocks + (count - 1) * warmBlocks) / count;  // blocks each chunk runs
        if (c == 0) return 0;
        if (each - warmBlocks <= 0) return blocks * c / count;
        return std::min(blocks, each + (c - 1) * (each - warmBlocks));
    }

    // Points the cursor at block j, or marks it done past the chunk's last.
    bool enter(Cursor& c, bool backwards) const {
        Chunk& ch = *c.chunk;
        const Track& t = *ch.track;
        if (backwards ? c.j < ch.k0 : c.j >= ch.k1) return false;
        const long long a = t.boundary(c.j), b = t.boundary(c.j + 1);
        c.left = b - a;
        float* base;
        if (!backwards) base = c.j < ch.k0 ? ch.warm.data() + (a - t.boundary(ch.from)) : t.x + a;
        else base = c.j >= ch.k1 ? ch.warm.data() + (a - t.boundary(ch.k1)) : t.x + a;
        c.at = backwards ? base + (b - a) - 1 : base;
        return true;
    }

    // Records what the cursor reached at the end of its block; false when the chunk is done.
    bool leave(Cursor& c, std::size_t s, bool backwards) const {
        Chunk& ch = *c.chunk;
        Track& t = *ch.track;
        if (!backwards) {
            if (c.j + 1 == ch.k0) ch.start = c.state;
            if (c.j >= ch.k0) t.forward[s][static_cast<std::size_t>(c.j + 1)] = c.state;
            ++c.j;
        } else {
            if (c.j == ch.k1) ch.start = c.state;
            if (c.j < ch.k1) t.backward[s][static_cast<std::size_t>(c.j)] = c.state;
            --c.j;
        }
        return enter(c, backwards);
    }

    void pass(std::size_t s, bool backwards) {
        const Biquad& q = sections_[s];
        const long long warm = warmUp_ >= 0 ? warmUp_ : pickedWarmUp(q);
        const long long warmBlocks = (warm + kBlock - 1) / kBlock;
        std::vector<Chunk> chunks;
        std::vector<std::size_t> firstOf;  // each track's first chunk
        for (Track& t : tracks_) {
            firstOf.push_back(chunks.size());
            const long long count = chunkCount(t, warmBlocks, warm);
            for (long long c = 0; c < count; ++c) {
                Chunk ch;
                ch.track = &t;
                // Counted from the pass's start.
                const long long a = chunkStart(t.blocks, count, c, warmBlocks);
                const long long b = c + 1 == count ? t.blocks : chunkStart(t.blocks, count, c + 1, warmBlocks);
                ch.k0 = backwards ? t.blocks - b : a;
                ch.k1 = backwards ? t.blocks - a : b;
                if (!backwards) {
                    ch.from = c == 0 ? 0 : std::max(ch.k0 - warmBlocks, 0LL);
                    ch.exact = ch.from == 0;
                    ch.warm.assign(t.x + t.boundary(ch.from), t.x + t.boundary(ch.k0));
                    ch.start = ch.exact ? t.forward[s][0] : Biquad::State{};
                } else {
                    ch.from = c == 0 ? t.blocks : std::min(ch.k1 + warmBlocks, t.blocks);
                    ch.exact = ch.from == t.blocks;
                    ch.warm.assign(t.x + t.boundary(ch.k1), t.x + t.boundary(ch.from));
                    ch.start = ch.exact ? t.backward[s][static_cast<std::size_t>(t.blocks)] : Biquad::State{};
                }
                chunks.push_back(std::move(ch));
            }
        }
        firstOf.push_back(chunks.size());

        for (std::size_t first = 0; first < chunks.size(); first += kLanes) {
            const std::size_t last = std::min(chunks.size(), first + kLanes);
            runLanes(q, s, backwards, chunks.data() + first, last - first);
        }

        // In the pass's order, each chunk's start is checked against the state the chunk
        // before it (checked already) reached there.
        for (std::size_t i = 0; i + 1 < firstOf.size(); ++i) {
            const std::size_t count = firstOf[i + 1] - firstOf[i];
            for (std::size_t k = 1; k < count; ++k) {
                Chunk& ch = chunks[firstOf[i] + k];  // in the pass's order
                const Track& t = *ch.track;
                const Biquad::State truth = backwards ? t.backward[s][static_cast<std::size_t>(ch.k1)]
                                                      : t.forward[s][static_cast<std::size_t>(ch.k0)];
                if (ch.exact || ch.start.sameBits(truth)) continue;
                ++reruns_;
                rerun(ch, s, backwards, truth);
            }
        }
    }

    void runLanes(const Biquad& q, std::size_t s, bool backwards, Chunk* chunks, std::size_t count) {
        std::vector<Cursor> cursors;
        for (std::size_t i = 0; i < count; ++i) {
            Cursor c;
            c.chunk = &chunks[i];
            c.state = chunks[i].start;
            c.j = backwards ? chunks[i].from - 1 : chunks[i].from;
            if (enter(c, backwards)) cursors.push_back(c);
        }
        // Lanes beyond the runs, to fill whole vectors, run over a scratch block of their own.
        std::vector<float> spare(4 * static_cast<std::size_t>(kBlock + 8), 0.0f);
        float* at[kLanes];
        Biquad::State states[kLanes];
        while (!cursors.empty()) {
            long long steps = kBlock;
            for (const Cursor& c : cursors) steps = std::min(steps, c.left);
            const std::size_t m = cursors.size();
            const std::size_t lanes = (m + 3) / 4 * 4;
            for (std::size_t l = 0; l < lanes; ++l) {
                if (l < m) {
                    at[l] = cursors[l].at;
                    states[l] = cursors[l].state;
                } else {
                    float* own = spare.data() + (l - m) * static_cast<std::size_t>(kBlock + 8) + 4;
                    at[l] = backwards ? own + kBlock - 1 : own;
                    states[l] = {};
                }
            }
            q.runLanes(at, backwards, static_cast<std::size_t>(steps), lanes, states);
            std::size_t kept = 0;
            for (std::size_t l = 0; l < m; ++l) {
                Cursor c = cursors[l];
                c.at = at[l];
                c.state = states[l];
                c.left -= steps;
                if (c.left > 0 || leave(c, s, backwards)) cursors[kept++] = c;
            }
            cursors.resize(kept);
        }
    }

    // The chunk from the true state at its start, its input remade block by block from the
    // source and the earlier passes' states, until it meets what its first run recorded.
    void rerun(const Chunk& ch, std::size_t s, bool backwards, Biquad::State state) {
        Track& t = *ch.track;
        const HeldSignal& h = *t.signal;
        const Biquad& q = sections_[s];
        for (long long i = 0; i < ch.k1 - ch.k0; ++i) {
            const long long j = backwards ? ch.k1 - 1 - i : ch.k0 + i;
            const auto a = static_cast<std::size_t>(t.boundary(j));
            const auto length = static_cast<std::size_t>(t.boundary(j + 1)) - a;
            float* x = t.x + a;
            for (std::size_t k = 0; k < length; ++k)
                x[k] = static_cast<float>(static_cast<double>(h.source[a + k]) - h.mean);
            const auto jf = static_cast<std::size_t>(j), jb = static_cast<std::size_t>(j + 1);
            for (std::size_t e = 0; e < s; ++e) {
                Biquad::State f = t.forward[e][jf], b = t.backward[e][jb];
                sections_[e].forward(x, length, f);
                sections_[e].backward(x, length, b);
            }
            if (backwards) {
                Biquad::State f = t.forward[s][jf];
                q.forward(x, length, f);
                q.backward(x, length, state);
            } else {
                q.forward(x, length, state);
            }
            Biquad::State& slot = backwards ? t.backward[s][jf] : t.forward[s][jb];
            if (slot.sameBits(state)) return;
            slot = state;
        }
    }

    std::vector<Track>& tracks_;
    const std::vector<Biquad>& sections_;
    long long chunks_;
    long long warmUp_;
    long long reruns_ = 0;
};

}  // namespace

long long zeroPhaseInPlace(std::span<const HeldSignal> signals, const std::vector<Biquad>& sections, long long chunks,
                           long long warmUp) {
    std::vector<Track> tracks;
    for (const HeldSignal& h : signals) {
        if (h.n < 4) continue;  // too short to filter
        Track t;
        t.signal = &h;
        t.x = h.x;
        t.lead.resize(std::min(h.pad, h.n - 1));
        t.tail.resize(t.lead.size());
        t.n = static_cast<long long>(h.n);
        t.blocks = (t.n + kBlock - 1) / kBlock;
        t.forward.assign(sections.size(), std::vector<Biquad::State>(static_cast<std::size_t>(t.blocks + 1)));
        t.backward = t.forward;
        tracks.push_back(std::move(t));
    }
    if (tracks.empty()) return 0;
    return Sweep(tracks, sections, chunks, warmUp).run();
}

}  // namespace vt::pre
