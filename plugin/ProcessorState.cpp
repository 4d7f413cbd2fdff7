// Saving and restoring the processor with the host's project: the parameters, the last
// live result document and which alignment was in effect.
#include "PluginProcessor.h"
#include "StateCheck.h"
#include "StateIO.h"
#include "document/result_document.h"
#include "support/version.h"

void VeltraneAlignProcessor::getStateInformation(juce::MemoryBlock& destData) {
    const juce::ValueTree tree = parameters.copyState();
    const auto lock = live.lock();
    const auto& lastResult = live.lastResultLocked();
    const vt::AlignParams& activeParams = live.activeParamsLocked();
    const bool activeForced = live.activeForcedLocked();
    const std::string json = lastResult ? vt::toJson(*lastResult) : std::string();
    const auto active = activeParams.bypass ? vtp::ActiveAlignment::None
                        : activeForced      ? vtp::ActiveAlignment::Forced
                                            : vtp::ActiveAlignment::Result;
    vtp::writeState(tree, json, active, destData);
}

void VeltraneAlignProcessor::setStateInformation(const void* data, int sizeInBytes) {
    auto saved = vtp::readState(data, sizeInBytes, parameters.state.getType());
    if (!saved) return;  // not ours, or not parseable: nothing changes

    // Kept normalised, every parameter with a legal value: the framework leaves a parameter the
    // state lacks as it was and keeps a value between a choice's steps in the tree as written,
    // so the same state would otherwise save back differently from one instance to the next.
    juce::ValueTree restoredParameters = vtp::normaliseParameters(saved->parameters, getParameters());
    // A project saved during a capture must not start capturing when it is opened.
    restoredParameters.getChildWithProperty("id", vtp::ParamId::detect).setProperty("value", 0.0, nullptr);
    parameters.replaceState(restoredParameters);
    detectParameter->setValueNotifyingHost(0.0f);

    const auto lock = live.lock();
    std::optional<vt::AnalysisResult> loaded;
    if (!saved->resultJson.empty()) {
        vt::AnalysisResult result;
        std::string error;
        // A document whose texts are not valid UTF-8 once read (a "\ud800" escape) could not
        // be saved back unchanged, so it is dropped like one that does not parse.
        if (vt::fromJson(saved->resultJson, result, error) && vtl::isValidUtf8(vt::toJson(result)))
            loaded = std::move(result);
    }
    live.setLastResultLocked(std::move(loaded));
    live.clearActiveLocked(false);
    const auto& lastResult = live.lastResultLocked();

    const bool forced = saved->active == vtp::ActiveAlignment::Forced;
    const vt::AlignParams* restored =
        lastResult && !lastResult->tracks.empty() && saved->active != vtp::ActiveAlignment::None
            ? &lastResult->tracks.front().params
            : nullptr;
    // A refused or time-only first attempt sets its status; the re-prepare below may then
    // apply the alignment whole, and that status must not outlive it.
    const juce::String statusBefore = live.statusMessageLocked();
    // A refused alignment must not leave the previous one playing.
    if (restored == nullptr || live.setActiveLocked(*restored, forced) == ApplyOutcome::Refused)
        live.pushActiveToAudio();

    if (isOfflineHost() || !live.alignerPrepared()) return;
    const double sampleRate = live.sampleRateValue();
    const std::int64_t wantedCapacity = maxShiftFor(sampleRate);
    const bool restoredPhase = restored != nullptr && vt::hasChain(restored->phase);
    const bool wantedReserve = selectedPhaseEnabled() || restoredPhase || vt::hasChain(live.activeParamsLocked().phase);
    if (wantedCapacity == live.alignerCapacity() && wantedReserve == live.alignerPhaseReserved()) return;

    // Re-prepare with the audio thread kept out; it reports the new latency.
    suspendProcessing(true);
    {
        const juce::ScopedLock callbackLock(getCallbackLock());
        prepareLocked(sampleRate, restoredPhase);
        if (restored != nullptr && *restored != live.activeParamsLocked() &&
            live.setActiveLocked(*restored, forced) == ApplyOutcome::Applied)
            live.setStatusMessageLocked(statusBefore);
    }
    suspendProcessing(false);
}
