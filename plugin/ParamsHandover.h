// Hands real-time alignment parameters from the message thread to the audio thread.
// The writer takes the spin lock (waiting, briefly, for a reader that holds it); the
// audio thread only ever try-locks and keeps its old copy when the lock is busy. An
// atomic version counter announces each hand-over, so an unchanged version costs the
// audio thread one atomic load. No allocation anywhere.
#pragma once

#include <atomic>

#include <juce_core/juce_core.h>

#include "realtime/realtime_aligner.h"

namespace vtp {

class ParamsHandover {
public:
    // [message thread, or any thread while the audio thread is stopped]
    void publish(const vt::RtParams& params) noexcept {
        const juce::SpinLock::ScopedLockType lock(paramsLock);
        pendingParams = params;
        paramsVersion.fetch_add(1, std::memory_order_release);
    }

    // [audio thread] Copies the pending record into `dst` and updates `version` when a
    // newer one was published and the lock was free; returns whether it did.
    bool tryTake(vt::RtParams& dst, int& version) noexcept {
        if (paramsVersion.load(std::memory_order_acquire) == version) return false;
        const juce::SpinLock::ScopedTryLockType lock(paramsLock);
        if (!lock.isLocked()) return false;
        dst = pendingParams;
        version = paramsVersion.load(std::memory_order_relaxed);
        return true;
    }

    int version() const noexcept { return paramsVersion.load(std::memory_order_acquire); }

private:
    juce::SpinLock paramsLock;
    vt::RtParams pendingParams;
    std::atomic<int> paramsVersion{0};
};

}  // namespace vtp
