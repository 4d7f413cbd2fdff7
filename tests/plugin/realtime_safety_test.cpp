// processBlock allocates nothing and never waits for a lock, at every block size and
// rate, while the message side hands over alignments, toggles parameters and runs a
// capture and its analysis. A counting allocator and lock interceptor watch the audio
// thread; the first test proves that they fire. Hostile samples (NaN, infinities,
// subnormals) on both buses must not reach the output.
#include <gtest/gtest.h>

#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <thread>

#include "Parameters.h"
#include "document/result_document.h"
#include "processor_harness.h"
#include "realtime/realtime_aligner.h"
#include "realtime_hooks.h"
#include "support/test_signals.h"

namespace vt::plugintest {
namespace {

void* volatile sink = nullptr;  // keeps the compiler from eliding probe allocations

TEST(RealtimeGuard, CountsAllocationsAndBlockingLocks) {
    resetThreadCounts();
    {
        const RealtimeGuard guard;
        int* p = new int(7);
        sink = p;
        delete static_cast<int*>(sink);
    }
    EXPECT_GE(threadCounts().allocations, 1);

    resetThreadCounts();
    {
        const RealtimeGuard guard;
        juce::String s("a string long enough to need the heap, surely");
        sink = &s;
    }
    EXPECT_GE(threadCounts().allocations, 1);

    // Outside a guard nothing counts.
    resetThreadCounts();
    sink = new int(1);
    delete static_cast<int*>(sink);
    EXPECT_EQ(threadCounts().allocations, 0);

    if (!lowLevelHooksActive()) GTEST_SKIP() << "malloc and lock hooks are off under a sanitizer";

    resetThreadCounts();
    {
        const RealtimeGuard guard;
        sink = std::malloc(24);
        std::free(sink);
    }
    EXPECT_GE(threadCounts().allocations, 1);

    resetThreadCounts();
    {
        const RealtimeGuard guard;
        std::mutex m;
        m.lock();
        m.unlock();
        juce::CriticalSection cs;
        const juce::ScopedLock lock(cs);
    }
    EXPECT_GE(threadCounts().blockingLocks, 2);

    // A try-lock never waits and is allowed.
    resetThreadCounts();
    {
        const RealtimeGuard guard;
        juce::SpinLock spin;
        const juce::SpinLock::ScopedTryLockType lock(spin);
        EXPECT_TRUE(lock.isLocked());
    }
    EXPECT_EQ(threadCounts().blockingLocks, 0);
}

// The live all-pass chain keeps running filters per channel and rebuilds one whenever a
// record changes: neither the running nor the rebuilding may allocate or wait.
TEST(RealtimeGuard, PhaseChainChangesAllocateNothing) {
    const double rate = 48000.0;
    const auto chain = [&](std::int64_t delay, double fractional, int direction) {
        AlignParams p;
        p.delaySamples = delay;
        p.fractionalDelay = fractional;
        p.phase.enabled = true;
        p.phase.bulkShift = 2;
        for (int i = 0; i < 8; ++i) p.phase.sections.push_back({0.5 + 0.05 * i, 90.0 * (i + 1), i % 2 ? direction : 1});
        return RtParams::from(p, rate);
    };
    RtParams plain;
    plain.bypass = false;
    plain.delaySamples = 40;
    const std::vector<RtParams> records = {chain(120, 0.3, -1), chain(-300, 0.0, 1), plain, chain(120, 0.3, -1),
                                           RtParams::identity()};
    RealtimeAligner aligner;
    aligner.prepare(rate, 2, 2432, true);
    std::vector<float> left = testing::whiteNoise(4096, 3), right = testing::whiteNoise(4096, 4);
    float* io[] = {left.data(), right.data()};
    bool accepted = true;
    resetThreadCounts();
    {
        const RealtimeGuard guard;
        for (int round = 0; round < 40; ++round) {
            if (round % 3 == 0)
                accepted = aligner.setParams(records[static_cast<std::size_t>(round / 3) % records.size()]) && accepted;
            aligner.process(io, 2, 300 + 37 * (round % 5));
        }
    }
    EXPECT_TRUE(accepted);
    EXPECT_EQ(threadCounts().allocations, 0);
    if (lowLevelHooksActive()) {
        EXPECT_EQ(threadCounts().blockingLocks, 0);
    }
}

// A saved state that applies `delay` (same range and phase setting as the defaults, so
// restoring it never re-prepares).
juce::MemoryBlock stateApplying(long long delay, double rate) {
    AnalysisResult r;
    r.status = ResultStatus::Ready;
    r.sampleRate = rate;
    TrackResult t;
    t.trackId = "target (this track)";
    t.status = ResultStatus::Ready;
    t.params.delaySamples = delay;
    t.params.fractionalDelay = 0.3;
    t.params.polarity = -1;
    r.tracks.push_back(t);
    auto donor = makeProcessor();
    juce::MemoryBlock block;
    donor->getStateInformation(block);
    auto xml = juce::AudioProcessor::getXmlFromBinary(block.getData(), static_cast<int>(block.getSize()));
    xml->setAttribute("resultJson", juce::String::fromUTF8(toJson(r).c_str()));
    xml->setAttribute("active", "result");
    block.reset();
    juce::AudioProcessor::copyXmlToBinary(*xml, block);
    return block;
}

struct Case {
    double rate;
    int block;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.rate << " Hz, blocks of " << c.block; }

class ProcessBlockSafety : public ::testing::TestWithParam<Case> {};

TEST_P(ProcessBlockSafety, NoAllocationNoBlockingWhileTheMessageSideWorks) {
    // Plain copies, not a structured binding: the audio thread's lambda captures them.
    const double rate = GetParam().rate;
    const int block = GetParam().block;
    auto p = makeProcessor();
    TestPlayHead head;
    p->setPlayHead(&head);
    prepare(*p, rate, block);
    const std::vector<juce::MemoryBlock> states = {stateApplying(-240, rate), stateApplying(311, rate)};

    // One loop of material long enough for a capture that can be analysed.
    const auto loop = static_cast<std::int64_t>(1.5 * rate) / block * block + block;
    const std::vector<float> noise = testing::whiteNoise(loop, 17);
    const std::vector<float> reference = testing::scaled(testing::delayed(noise, 240), -1.0f);
    std::atomic<std::int64_t> processed{0};
    std::atomic<bool> stop{false};
    RealtimeCounts audioCounts;
    // Every fifth block carries values no host should send, on both buses.
    const float hostile[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                             -std::numeric_limits<float>::infinity(), 1e-40f, -1e-42f};
    std::int64_t badOutputs = 0;

    std::thread audio([&] {
        juce::AudioBuffer<float> buffer(4, block);
        juce::MidiBuffer midi;
        resetThreadCounts();
        for (std::int64_t at = 0; !stop.load(std::memory_order_relaxed); at += block) {
            for (int c = 0; c < 4; ++c) buffer.copyFrom(c, 0, (c < 2 ? noise : reference).data() + at % loop, block);
            if (at / block % 5 == 0)
                for (int c = 0; c < 4; ++c)
                    for (int i = c % 2; i < block; i += 97) buffer.setSample(c, i, hostile[(i + c) % 5]);
            {
                const RealtimeGuard guard;
                p->processBlock(buffer, midi);
            }
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < block; ++i) {
                    const float v = buffer.getSample(c, i);
                    badOutputs += !std::isfinite(v) || (v != 0.0f && std::fabs(v) < FLT_MIN);
                }
            processed.store(at + block, std::memory_order_relaxed);
            std::this_thread::yield();  // leave the message side room to run
        }
        audioCounts = threadCounts();
    });

    // Audio plays before the capture (the main input is kept as the capture's lead), then
    // "detect" goes on.
    while (processed.load(std::memory_order_relaxed) < static_cast<std::int64_t>(0.1 * rate)) std::this_thread::yield();
    setParameter(*p, vtp::ParamId::detect, 1.0f);
    p->timerCallback();
    EXPECT_EQ(p->captureState(), CaptureState::Capturing);
    const std::int64_t captureFrom = processed.load();

    // While the capture runs: alignments handed over, cleared, "compare" toggled.
    int round = 0;
    while (round < 200 ||
           processed.load(std::memory_order_relaxed) - captureFrom < static_cast<std::int64_t>(1.2 * rate)) {
        const juce::MemoryBlock& s = states[static_cast<std::size_t>(round % 2)];
        p->setStateInformation(s.getData(), static_cast<int>(s.getSize()));
        if (round % 3 == 0) p->clearAlignment();
        setParameter(*p, vtp::ParamId::compare, round % 5 == 0 ? 1.0f : 0.0f);
        ++round;
    }
    EXPECT_EQ(p->captureState(), CaptureState::Capturing);
    // Then the capture stops and its analysis runs, and is applied, under live audio.
    EXPECT_TRUE(waitForAnalysis(*p));
    const std::int64_t after = processed.load();
    while (processed.load() < after + 4 * 512) std::this_thread::yield();  // the hand-over is taken
    stop.store(true);
    audio.join();
    EXPECT_TRUE(p->isApplied());

    EXPECT_EQ(badOutputs, 0);  // finite and free of subnormals whatever came in
    EXPECT_EQ(audioCounts.allocations, 0);
    if (lowLevelHooksActive()) {
        EXPECT_EQ(audioCounts.blockingLocks, 0);
    }
    p->setPlayHead(nullptr);
}

std::vector<Case> cases() {
    std::vector<Case> all;
    for (double rate : {44100.0, 48000.0, 96000.0})
        for (int block : {1, 511, 4096}) all.push_back({rate, block});
    return all;
}

INSTANTIATE_TEST_SUITE_P(RatesAndBlocks, ProcessBlockSafety, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::to_string(static_cast<int>(info.param.rate)) + "Hz_" +
                                    std::to_string(info.param.block);
                         });

}  // namespace
}  // namespace vt::plugintest
