// What the editor shows: the status line, the error line of the empty-state guide and
// the per-target diagnostics, in live and offline mode.
#include "PluginProcessor.h"
#include "PluginTexts.h"

std::shared_ptr<const vt::OfflineVisual> VeltraneAlignProcessor::visual() const {
    if (isOfflineHost()) return offline.visual();
    const LiveLock lock(liveMutex);
    return insertVisual;
}

bool VeltraneAlignProcessor::isApplied() const {
    if (isOfflineHost()) return offline.isApplied();
    const LiveLock lock(liveMutex);
    return !activeParams.bypass;
}

juce::String VeltraneAlignProcessor::statusText() const {
    if (!isOfflineHost()) {
        const LiveLock lock(liveMutex);
        return statusMessage;
    }
    if (offline.passActive()) return vtp::utf8(vtp::text::offlinePassRunning);
    const std::string message = offline.lastMessage();
    if (!message.empty()) return vtp::utf8(message.c_str());
    const auto v = offline.visual();
    if (v == nullptr) return vtp::utf8(vtp::text::offlineGuide);
    if (v->anyForced()) return vtp::utf8(vtp::text::offlineForcedReady);
    if (v->anyApplied()) return vtp::utf8(vtp::text::offlineReady);
    return vtp::utf8(vtp::text::offlineNotApplied);
}

juce::String VeltraneAlignProcessor::errorText() const {
    if (isOfflineHost()) {
        if (offline.passActive()) return {};
        return vtp::utf8(offline.lastMessage().c_str());
    }
    const LiveLock lock(liveMutex);
    if (captureStateValue != CaptureState::Idle || insertVisual != nullptr) return {};
    return statusMessage;
}

DiagnosticSummary VeltraneAlignProcessor::diagnosticSummary(int target) const {
    vtp::DiagnosticContext context;
    context.offline = isOfflineHost();
    context.phaseAlignOn = selectedPhaseEnabled();
    context.maxDelayMs = selectedMaxDelayMs();
    context.processMode = static_cast<vt::ProcessMode>(selectedProcessMode());
    std::shared_ptr<const vt::OfflineVisual> v;
    {
        const LiveLock lock(liveMutex);
        context.processorRate = sampleRate;
        if (!context.offline) {
            v = insertVisual;
            context.liveParams = activeParams;
            context.restartNeeded =
                vtp::restartNeeded(alignerPrepared.load(), alignerCapacity.load(), maxShiftFor(sampleRate),
                                   selectedPhaseEnabled(), alignerPhaseReserved.load());
        }
    }
    if (context.offline) v = offline.visual();
    return vtp::makeDiagnosticSummary(v.get(), target, context);
}
