// The input fingerprint fed in blocks must be the one of the whole audio: result
// documents made either way are compared byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "model/fingerprint.h"

namespace vt {
namespace {

// The tracks differ in shape, 3 channels of 5000 samples against 4 of 5017, and each channel is a
// sine with its own pairing of frequency and starting phase.
AudioSet polyphonicSet() {
    AudioSet set;
    set.sampleRate = 48000.0;
    set.clipBoundaries = {0, 1234};
    for (int t = 0; t < 2; ++t) {
        Track track;
        track.id = t == 0 ? "boom.wav" : "lav.wav";
        for (int c = 0; c < 3 + t; ++c) {
            std::vector<float> channel(5000 + 17 * t);
            for (std::size_t n = 0; n < channel.size(); ++n)
                channel[n] = static_cast<float>(std::sin(0.01 * double(n) * (c + 1) + t)) * 0.5f;
            track.audio.channels.push_back(std::move(channel));
        }
        set.tracks.push_back(std::move(track));
    }
    return set;
}

TEST(InputVersionHasher, BlocksGiveTheWholeAudiosFingerprint) {
    const AudioSet set = polyphonicSet();
    const std::string whole = computeInputVersion(set);
    // Size 7 leaves a remainder (5000 = 714 * 7 + 2), 4096 splits a channel into 4096 and 904
    // samples, and 1 << 20 exceeds every channel, so each goes in as one call.
    for (std::size_t block : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, std::size_t{1} << 20}) {
        InputVersionHasher h(set.sampleRate, set.clipBoundaries);
        for (const auto& track : set.tracks) {
            // The channel count and each channel's full length are announced before the samples,
            // so a caller feeding blocks must know them in advance.
            h.beginTrack(track.id, track.audio.channels.size());
            for (const auto& channel : track.audio.channels) {
                h.beginChannel(channel.size());
                for (std::size_t at = 0; at < channel.size(); at += block)
                    h.samples(channel.data() + at, std::min(block, channel.size() - at));
            }
        }
        EXPECT_EQ(h.hex(), whole) << "block " << block;
    }
}

TEST(InputVersionHasher, EverySampleAndBoundaryCounts) {
    const AudioSet set = polyphonicSet();
    const std::string whole = computeInputVersion(set);
    AudioSet changed = set;
    // One float step is the smallest change a sample can take; a tolerance in the hash would miss
    // it.
    changed.tracks[1].audio.channels[3][4999] = std::nextafter(changed.tracks[1].audio.channels[3][4999], 1.0f);
    EXPECT_NE(computeInputVersion(changed), whole);
    changed = set;
    changed.clipBoundaries.back() += 1;
    EXPECT_NE(computeInputVersion(changed), whole);
    // A sample moved from the end of one channel to the start of the next is another input.
    changed = set;
    // Channel 0 shrinks to 4999 samples and channel 1 grows to 5001 while the samples read in
    // sequence stay the same, so only the channel lengths tell the inputs apart.
    changed.tracks[0].audio.channels[1].insert(changed.tracks[0].audio.channels[1].begin(),
                                               changed.tracks[0].audio.channels[0].back());
    changed.tracks[0].audio.channels[0].pop_back();
    EXPECT_NE(computeInputVersion(changed), whole);
}

}  // namespace
}  // namespace vt
