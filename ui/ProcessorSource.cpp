/*
 * Adapts the processor to the interface the editor reads, by forwarding each call unchanged to the
 * one processor it was built on. makeProcessorSource hands the adapter out as a plain
 * EditorSource, so callers don't depend on the concrete type.
 */
#include "EditorSource.h"

namespace vtu {
namespace {

class ProcessorSource final : public EditorSource {
public:
    explicit ProcessorSource(VeltraneAlignProcessor& p) : processor(p) {}

    std::shared_ptr<const vt::OfflineVisual> visual() const override { return processor.visual(); }
    DiagnosticSummary diagnosticSummary(int target) const override { return processor.diagnosticSummary(target); }
    juce::String errorText() const override { return processor.errorText(); }
    bool hostAttached() const override { return processor.hostAttached(); }
    bool offlinePassActive() const override { return processor.offlinePassActive(); }
    CaptureState captureState() const override { return processor.captureState(); }
    bool isApplied() const override { return processor.isApplied(); }
    void requestAnalyze() override { processor.requestAnalyze(); }
    void requestRender() override { processor.requestRender(); }
    void setForceLowConfidence(bool force) override { processor.setForceLowConfidence(force); }
    void clearAlignment() override { processor.clearAlignment(); }

private:
    // Held by reference and not owned, so the processor must outlive this source. No state is
    // cached here: each query reaches the processor anew.
    VeltraneAlignProcessor& processor;
};

}  // namespace

std::unique_ptr<EditorSource> makeProcessorSource(VeltraneAlignProcessor& processor) {
    return std::make_unique<ProcessorSource>(processor);
}

}  // namespace vtu
