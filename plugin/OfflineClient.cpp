// The processor as an offline host's client: the nine VTAudioSuiteClient operations
// handed to the OfflineHost with the options the parameters give now.
#include "PluginProcessor.h"

void VeltraneAlignProcessor::setSampleRate(double rate) { live.setSampleRate(rate); }

// Read afresh for asEndAnalysis and again for asPrepareRender, so a parameter changed between the
// two reaches the render.
vt::OfflineSession::Config VeltraneAlignProcessor::sessionConfig() const {
    vt::OfflineSession::Config config;
    config.options = analysisOptions();  // the user's process mode, dynamic or static
    // beginAnalysis clears this flag, so an analysis ends with it set only if setForce(true) ran
    // during the pass.
    config.forceLowConfidence = offline.force();
    return config;
}

void VeltraneAlignProcessor::asAttachHost(const void* host, HostControls controls) {
    offline.attach(host, std::move(controls));
}

void VeltraneAlignProcessor::asDetachHost(const void* host) { offline.detach(host); }

void VeltraneAlignProcessor::asBeginAnalysis(int numChannels, int keyChannel, double rate) {
    setSampleRate(rate);
    offline.beginAnalysis(numChannels, keyChannel, rate);
}

void VeltraneAlignProcessor::asAnalyze(const float* const* channels, int numChannels, int numSamples) {
    offline.analyze(channels, numChannels, numSamples);
}

// The returned AnalysisResult is dropped here; by then OfflineHost has handed its summary line to
// the log.
void VeltraneAlignProcessor::asEndAnalysis() { offline.endAnalysis(sessionConfig()); }

bool VeltraneAlignProcessor::asPrepareRender(int numChannels, int keyChannel, double rate, std::int64_t length,
                                             const Fetch& fetch) {
    // A render brings its own rate, so the live detection's rate is renewed here and does not
    // depend on an earlier asBeginAnalysis.
    setSampleRate(rate);
    return offline.prepareRender(numChannels, keyChannel, rate, length, fetch, sessionConfig());
}

void VeltraneAlignProcessor::asRender(float* const* channels, int numChannels, std::int64_t startSample,
                                      int numSamples) {
    offline.render(channels, numChannels, startSample, numSamples);
}

void VeltraneAlignProcessor::asEndRender() { offline.endRender(); }

void VeltraneAlignProcessor::asLog(const std::string& line) { offline.appendLog(line); }

void VeltraneAlignProcessor::requestAnalyze() {
    if (isOfflineHost()) {
        offline.requestAnalyze();
        return;
    }
    // Hosts take the change between begin and end as one user edit, so the two calls must stay
    // paired around it.
    detectParameter->beginChangeGesture();
    // The value is normalised: 0.0 is not above 0.5, so 1.0 is sent; the next call finds 1.0 and
    // sends 0.0.
    detectParameter->setValueNotifyingHost(detectParameter->getValue() > 0.5f ? 0.0f : 1.0f);
    detectParameter->endChangeGesture();
}

void VeltraneAlignProcessor::requestRender() {
    if (isOfflineHost()) offline.requestRender();
}

bool VeltraneAlignProcessor::hostAttached() const { return offline.attached(); }

bool VeltraneAlignProcessor::offlinePassActive() const { return offline.passActive(); }
