/*
 * Holds one input set, its analysis options, the latest result and a single undo step, and derives
 * the session state from them. Analysis stores a result, preview renders it without touching the
 * input, and apply writes that render back. Changes to input or options go through refreshState,
 * which marks the result stale when fingerprints differ.
 */
#include "session/alignment_controller.h"

#include <utility>

#include "analysis/analyze.h"

namespace vt {

namespace {

RenderResult refusal(const char* text) {
    RenderResult r;
    r.error = text;
    return r;
}

}  // namespace

void AlignmentController::setInput(AudioSet set) {
    input_ = std::move(set);
    inputVersion_ = computeInputVersion(input_);
    // The saved undo copy belongs to the input just replaced.
    undoInput_.reset();
    refreshState();
}

void AlignmentController::setOptions(AnalysisOptions options) {
    options_ = std::move(options);
    refreshState();
}

void AlignmentController::refreshState() {
    if (!result_) {
        state_ = lastFailed_ ? ControllerState::Failed : ControllerState::NotAnalyzed;
    } else if (result_->inputVersion != inputVersion_ || computeOptionsDigest(options_) != result_->optionsDigest) {
        state_ = ControllerState::Stale;
    } else {
        state_ = result_->status == ResultStatus::Ready ? ControllerState::Ready : ControllerState::LowConfidence;
    }
}

ResultStatus AlignmentController::analyze(std::atomic<bool>* cancel) {
    // A cancelled analysis keeps the earlier result, so the earlier state is put back with it.
    const ControllerState before = state_;
    state_ = ControllerState::Analyzing;
    AnalysisResult r = Analyze(input_, options_, cancel);
    const ResultStatus status = r.status;
    if (status == ResultStatus::Failed) {
        result_.reset();
        lastFailed_ = true;
        refreshState();
    } else if (status == ResultStatus::Cancelled) {
        state_ = before;
    } else {
        lastFailed_ = false;
        result_ = std::move(r);
        refreshState();
    }
    return status;
}

RenderResult AlignmentController::preview(const RenderOptions& renderOptions, std::atomic<bool>* cancel) {
    if (!result_) return refusal("尚未分析");
    // Render checks only the options stored in the result, so a change to options_ is caught here.
    if (state_ == ControllerState::Stale) return refusal("结果过期，请重新分析");
    const ControllerState before = state_;
    state_ = ControllerState::Rendering;
    RenderResult r = Render(input_, *result_, renderOptions, cancel);
    state_ = before;
    return r;
}

bool AlignmentController::apply(const RenderOptions& renderOptions, std::string* error, std::atomic<bool>* cancel) {
    const RenderResult r = preview(renderOptions, cancel);
    if (!r.ok) {
        if (error != nullptr) *error = r.error;
        return false;
    }
    AudioSet previous = input_;
    writeRendered(r, input_);
    undoInput_ = std::move(previous);
    // Saved before the next line overwrites it. Undo restores this fingerprint with the audio, so
    // a result made stale by apply matches again if the options are unchanged.
    undoVersion_ = std::move(inputVersion_);
    inputVersion_ = computeInputVersion(input_);
    refreshState();
    return true;
}

bool AlignmentController::undo() {
    if (!undoInput_) return false;
    input_ = std::move(*undoInput_);
    undoInput_.reset();
    inputVersion_ = std::move(undoVersion_);
    refreshState();
    return true;
}

}  // namespace vt
