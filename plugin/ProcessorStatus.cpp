// What the editor shows: the status line, the error line of the empty-state guide and
// the per-target diagnostics, in live and offline mode.
#include "PluginProcessor.h"
#include "PluginTexts.h"

// The shared pointer keeps the record alive for the caller even if a newer result replaces it
// meanwhile.
std::shared_ptr<const vt::OfflineVisual> VeltraneAlignProcessor::visual() const {
    return isOfflineHost() ? offline.visual() : live.visual();
}

bool VeltraneAlignProcessor::isApplied() const { return isOfflineHost() ? offline.isApplied() : live.isApplied(); }

// Offline, the first match wins: a running pass hides any message, and a message hides the state
// of the last result.
juce::String VeltraneAlignProcessor::statusText() const {
    if (!isOfflineHost()) return live.statusText();
    if (offline.passActive()) return vtp::utf8(vtp::text::offlinePassRunning);
    const std::string message = offline.lastMessage();
    if (!message.empty()) return vtp::utf8(message.c_str());
    // One pointer serves the null check and both queries, so they describe the same result.
    const auto v = offline.visual();
    if (v == nullptr) return vtp::utf8(vtp::text::offlineGuide);
    // Asked before anyApplied, so a result that satisfies both is described as forced.
    if (v->anyForced()) return vtp::utf8(vtp::text::offlineForcedReady);
    if (v->anyApplied()) return vtp::utf8(vtp::text::offlineReady);
    return vtp::utf8(vtp::text::offlineNotApplied);
}

// Empty during an offline pass, so a message left from before does not show as an error while new
// work runs.
juce::String VeltraneAlignProcessor::errorText() const {
    if (isOfflineHost()) {
        if (offline.passActive()) return {};
        return vtp::utf8(offline.lastMessage().c_str());
    }
    return live.errorText();
}

DiagnosticSummary VeltraneAlignProcessor::diagnosticSummary(int target) const {
    vtp::DiagnosticContext context;
    context.offline = isOfflineHost();
    context.phaseAlignOn = selectedPhaseEnabled();
    context.maxDelayMs = selectedMaxDelayMs();
    context.processMode = selectedProcessMode();
    std::shared_ptr<const vt::OfflineVisual> v;
    if (context.offline) {
        context.processorRate = live.sampleRateValue();
        v = offline.visual();
    } else {
        // Held until the live branch ends, so rate, parameters, restart flag and result belong
        // together. The summary after the branch is built without it, from the copied context and
        // the shared pointer.
        const auto lock = live.lock();  // one consistent view of the live side
        context.processorRate = live.sampleRateValue();
        context.liveParams = live.activeParamsLocked();
        context.restartNeeded = live.restartNeeded();
        v = live.visual();
        // Routing is checked while detecting: a silent side-chain is said at once.
        if (live.sideChainSilentNow()) {
            // The full summary is built first, so that only its message changes and an invalid one
            // is returned as it is.
            DiagnosticSummary d = vtp::makeDiagnosticSummary(v.get(), target, context);
            if (d.valid) d.message = vtp::utf8(vtp::text::sideChainSilentNow);
            return d;
        }
    }
    return vtp::makeDiagnosticSummary(v.get(), target, context);
}
