// What the window reads from the processor and asks of it: the published visual, the
// per-target diagnostics, the guide's error line, the pass and capture states and the
// button actions. The editor polls it on its timer; tests substitute their own source
// to put the window into any state without running an analysis. Message thread.
#pragma once

#include <memory>

#include <juce_core/juce_core.h>

#include "PluginProcessor.h"

namespace vtu {

class EditorSource {
public:
    virtual ~EditorSource() = default;

    // Null while there is nothing to show; each published visual has its own id.
    virtual std::shared_ptr<const vt::OfflineVisual> visual() const = 0;
    // For the target at `target` (clamped by the source); `valid` false without a result.
    virtual DiagnosticSummary diagnosticSummary(int target) const = 0;
    // Why the last attempt produced nothing; empty when there is no error.
    virtual juce::String errorText() const = 0;
    // Offline host: attached, and a host analysis or render pass running.
    virtual bool hostAttached() const = 0;
    virtual bool offlinePassActive() const = 0;
    // Live insert.
    virtual CaptureState captureState() const = 0;
    virtual bool isApplied() const = 0;

    virtual void requestAnalyze() = 0;
    virtual void requestRender() = 0;
    virtual void setForceLowConfidence(bool force) = 0;
    virtual void clearAlignment() = 0;
};

// The source that forwards every call to `processor`, which must outlive it.
std::unique_ptr<EditorSource> makeProcessorSource(VeltraneAlignProcessor& processor);

}  // namespace vtu
