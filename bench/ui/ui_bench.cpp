// Drawing cost of the window against its refresh budget (15 frames a second): one full
// repaint of the editor at its default size over a 10-minute visual, at the default
// view and zoomed out to the whole length, and the waveform view alone at the deepest
// zoom. "budget" is the share of one 15 Hz frame a repaint takes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include <juce_gui_basics/juce_gui_basics.h>

#include "PluginEditor.h"
#include "support/test_signals.h"

// The plugin's own factory, declared here because the benchmark has no host to call it; it hands
// back a raw pointer that the caller must own.
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter();

namespace {

constexpr double kRate = 48000.0;
// Derived from the editor's own rate so the budget follows it: at 15 Hz one frame is 1/15 s, about
// 66.7 ms.
constexpr double kFrameBudgetSeconds = 1.0 / VeltraneAlignEditor::kRefreshHz;

// Ten minutes of noise as reference and one target; built once.
std::shared_ptr<const vt::OfflineVisual> tenMinuteVisual() {
    // A function-local static runs the lambda on the first call only; later calls share the same
    // 28,800,000-sample visual (600 s at 48 kHz).
    static const auto visual = [] {
        auto v = std::make_shared<vt::OfflineVisual>();
        const auto n = static_cast<long long>(600.0 * kRate);
        v->id = 1;
        v->sampleRate = kRate;
        v->length = n;
        auto x = vt::testing::whiteNoise(n, 3, 0.4f);
        v->reference.build(x);
        vt::TargetVisual t;
        t.trackId = "target";
        t.raw.build(x);
        // Takes the samples by move, so it has to come after the two builds that still read `x`.
        t.aligned.build(std::move(x));
        t.applied = true;
        v->targets.push_back(std::move(t));
        vt::TrackResult r;
        r.status = vt::ResultStatus::Ready;
        r.segments.resize(1);
        v->result.tracks.push_back(r);
        return std::shared_ptr<const vt::OfflineVisual>(v);
    }();
    return visual;
}

// Stands in for the live source with fixed answers and requests that do nothing, so successive
// refreshes find the same visual pointer and the same numbers.
class StillSource : public vtu::EditorSource {
public:
    std::shared_ptr<const vt::OfflineVisual> visual() const override { return tenMinuteVisual(); }
    DiagnosticSummary diagnosticSummary(int) const override {
        DiagnosticSummary s;
        s.valid = s.applied = s.hasSummation = true;
        // Kept consistent with the sample count below: 1.25 ms at 48 kHz is 60 samples.
        s.delayMs = 1.25;
        s.delaySamples = 60.0;
        s.confidence = 0.9;
        s.summationDb = 3.1;
        return s;
    }
    juce::String errorText() const override { return {}; }
    bool hostAttached() const override { return true; }
    bool offlinePassActive() const override { return false; }
    CaptureState captureState() const override { return CaptureState::Idle; }
    bool isApplied() const override { return true; }
    void requestAnalyze() override {}
    void requestRender() override {}
    void setForceLowConfidence(bool) override {}
    void clearAlignment() override {}
};

// An editor over a real processor but a still source. The processor is declared first so that it
// is destroyed last, since the editor is built on a reference to it.
struct Window {
    Window() {
        processor.reset(dynamic_cast<VeltraneAlignProcessor*>(createPluginFilter()));
        editor = std::make_unique<VeltraneAlignEditor>(*processor, std::make_unique<StillSource>());
        editor->setVisible(true);
    }
    std::unique_ptr<VeltraneAlignProcessor> processor;
    std::unique_ptr<VeltraneAlignEditor> editor;
};

// Paints `c` into one reused off-screen image, so allocation stays out of the timing. The
// component needs its final size beforehand, because the image is created from it. A separate
// clock sums the paint time, as the budget counter needs seconds per frame: 20 ms a frame at 15 Hz
// gives 0.3.
void paintFrames(benchmark::State& state, juce::Component& c) {
    juce::Image image(juce::Image::ARGB, c.getWidth(), c.getHeight(), true);
    double seconds = 0.0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        juce::Graphics g(image);
        c.paintEntireComponent(g, false);
        benchmark::ClobberMemory();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    // At least one, so that a run without iterations does not divide by zero.
    const double frames = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["budget"] = seconds / frames / kFrameBudgetSeconds;
}

void BM_EditorRepaint_DefaultView(benchmark::State& state) {
    Window w;
    paintFrames(state, *w.editor);
}

void BM_EditorRepaint_WholeTenMinutes(benchmark::State& state) {
    Window w;
    w.editor->controls().waveform.zoomToFit();
    paintFrames(state, *w.editor);
}

// The refresh that runs 15 times a second when nothing changed (no painting at all).
void BM_EditorRefresh_Unchanged(benchmark::State& state) {
    Window w;
    for (auto _ : state) w.editor->refresh();
}

void BM_WaveformView_DeepestZoom(benchmark::State& state) {
    vtu::WaveformView view;
    view.setBounds(0, 0, 888, 400);
    view.setVisual(tenMinuteVisual());
    // Even from the whole clip this factor would leave under 0.03 samples, so the view's own lower
    // limit sets the span.
    view.zoomBy(1e-9);  // 32 samples
    paintFrames(state, view);
}

void BM_WaveformView_WholeLength(benchmark::State& state) {
    vtu::WaveformView view;
    view.setBounds(0, 0, 888, 400);
    view.setVisual(tenMinuteVisual());
    view.zoomToFit();
    paintFrames(state, view);
}

BENCHMARK(BM_EditorRepaint_DefaultView)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EditorRepaint_WholeTenMinutes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EditorRefresh_Unchanged)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WaveformView_DeepestZoom)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WaveformView_WholeLength)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // Must precede the first component and outlive the last, so it spans the whole of main.
    const juce::ScopedJuceInitialiser_GUI juce;
    benchmark::Initialize(&argc, argv);
    // Initialize has already removed the flags it knows; anything left over ends the run with exit
    // code 1.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    tenMinuteVisual();  // built before timing
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
