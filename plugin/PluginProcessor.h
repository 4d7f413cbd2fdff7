// VeltraneAlignProcessor: the plug-in's audio processor. In a live insert it captures the
// main input and the side-chain while "detect" is on, analyses the capture on a worker
// thread and applies the alignment to the live signal through the real-time aligner at
// a fixed, reported latency. Under the offline-host wrapper type (AAX) it leaves audio
// untouched, reports zero latency and serves the host through VTAudioSuiteClient, which
// it hands to its OfflineHost.
//
// The live detection (capture, worker, hand-over, live visual) and the offline host side
// (session, host handle and callbacks, log) are classes of their own that the processor
// owns and delegates to; it keeps the public operations, the parameters, the buses and
// the real-time aligner.
//
// Threads: processBlock runs on the audio thread and never allocates or waits. The
// live state is guarded by the detection's mutex (the liveMutex) because hosts call
// prepareToPlay and the state functions from their own thread while our timer runs on
// the framework's message thread. The audio thread never takes it, and it is never held
// across an offline session pass.
#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <cstdint>
#include <memory>

#include "DiagnosticSummary.h"
#include "LiveDetection.h"
#include "OfflineHost.h"
#include "Parameters.h"
#include "VTAudioSuiteClient.h"
#include "model/alignment_model.h"
#include "realtime/realtime_aligner.h"
#include "visual/waveform_visual.h"

class VeltraneAlignProcessor : public juce::AudioProcessor, public VTAudioSuiteClient, public juce::Timer {
public:
    VeltraneAlignProcessor();
    ~VeltraneAlignProcessor() override;

    // juce::AudioProcessor
    const juce::String getName() const override;
    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    bool hasEditor() const override { return true; }
    juce::AudioProcessorEditor* createEditor() override;
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram(int) override {}
    const juce::String getProgramName(int) override { return {}; }
    void changeProgramName(int, const juce::String&) override {}
    void releaseResources() override {}
    bool isBusesLayoutSupported(const BusesLayout& layouts) const override;

    void prepareToPlay(double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using juce::AudioProcessor::processBlock;

    void getStateInformation(juce::MemoryBlock& destData) override;
    void setStateInformation(const void* data, int sizeInBytes) override;

    // juce::Timer: drives the capture state machine, 30 times a second.
    void timerCallback() override;

    // VTAudioSuiteClient [offline host threads]
    void asAttachHost(const void* host, HostControls controls) override;
    void asDetachHost(const void* host) override;
    void asBeginAnalysis(int numChannels, int keyChannel, double sampleRate) override;
    void asAnalyze(const float* const* channels, int numChannels, int numSamples) override;
    void asEndAnalysis() override;
    bool asPrepareRender(int numChannels, int keyChannel, double sampleRate, std::int64_t length,
                         const Fetch& fetch) override;
    void asRender(float* const* channels, int numChannels, std::int64_t startSample, int numSamples) override;
    void asEndRender() override;
    void asLog(const std::string& line) override;

    // Parameter accessors; thread-safe.
    double selectedMaxDelayMs() const;
    bool selectedPhaseEnabled() const;
    vt::ProcessMode selectedProcessMode() const;
    std::int64_t maxShiftFor(double rate) const;

    // [message thread]
    std::shared_ptr<const vt::OfflineVisual> visual() const;
    bool isApplied() const;
    double capturedSeconds() const;
    CaptureState captureState() const;
    void setForceLowConfidence(bool force);
    void clearAlignment();
    juce::String statusText() const;
    juce::String errorText() const;
    DiagnosticSummary diagnosticSummary(int target) const;
    // Live: toggles "detect". Offline: asks the attached host for a pass (no-op without one).
    void requestAnalyze();
    void requestRender();
    bool hostAttached() const;
    bool offlinePassActive() const;
    vt::AnalysisOptions analysisOptions() const;
    vt::OfflineSession::Config sessionConfig() const;

    bool isOfflineHost() const { return wrapperType == wrapperType_AAX; }

    juce::AudioProcessorValueTreeState parameters;

private:
    using ApplyOutcome = vtp::LiveDetection::ApplyOutcome;

    void setSampleRate(double rate);

    // prepareToPlay's live branch, with the detection's lock held; `extraPhaseReserve`
    // asks for look-ahead beyond what the parameters and the applied alignment need (a
    // restored phase alignment).
    void prepareLocked(double rate, bool extraPhaseReserve);

    vtp::ParameterValues values;
    juce::RangedAudioParameter* detectParameter;

    vt::RealtimeAligner aligner;  // the audio thread's, and prepareToPlay's
    int audioParamsVersion = 0;
    vt::RtParams audioParams;
    vtp::LiveDetection live;
    vtp::OfflineHost offline;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(VeltraneAlignProcessor)
};
