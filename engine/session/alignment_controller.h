// A small stateful front-end to the engine for other user interfaces: it holds one input
// set and one set of options, runs the analysis, keeps the last usable result, tells
// whether that result still matches the input and options (by fingerprints), renders a
// preview and applies the rendering to its own input with one level of undo.
//
// Not thread-safe: one owner calls it from one thread. analyze, preview and apply run on
// the caller's thread and allocate freely; another thread may cancel them through the
// flag they are given (null everywhere means not cancellable).
#pragma once

#include <atomic>
#include <optional>
#include <string>

#include "model/alignment_model.h"
#include "render/track_render.h"

namespace vt {

class AlignmentController {
public:
    void setInput(AudioSet set);
    void setOptions(AnalysisOptions options);
    void refreshState();

    ResultStatus analyze(std::atomic<bool>* cancel);
    RenderResult preview(const RenderOptions& renderOptions, std::atomic<bool>* cancel);
    bool apply(const RenderOptions& renderOptions, std::string* error, std::atomic<bool>* cancel);
    bool undo();

    const AudioSet& input() const { return input_; }
    const std::string& inputVersion() const { return inputVersion_; }
    const AnalysisOptions& options() const { return options_; }
    const std::optional<AnalysisResult>& result() const { return result_; }
    bool canUndo() const { return undoInput_.has_value(); }
    ControllerState state() const { return state_; }
    bool lastFailed() const { return lastFailed_; }

private:
    AudioSet input_;
    std::string inputVersion_;
    AnalysisOptions options_;
    std::optional<AnalysisResult> result_;  // last Ready or LowConfidence analysis
    std::optional<AudioSet> undoInput_;     // the input before the last apply
    std::string undoVersion_;               // and its version, so undo need not hash it again
    ControllerState state_ = ControllerState::NotAnalyzed;
    bool lastFailed_ = false;
};

}  // namespace vt
