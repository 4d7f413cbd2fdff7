/*
 * Runs a host's offline passes through one session and keeps the state around them: the host's
 * identity and callbacks, two atomic flags and the log. An analysis goes beginAnalysis, analyze
 * for the blocks, endAnalysis; a render goes prepareRender, render, endRender. The opening call of
 * a pass raises the pass flag and the closing call lowers it. Handle and callbacks change together
 * under hostMutex, while the flags can be read without it.
 */
#include "OfflineHost.h"

#include <iomanip>
#include <locale>
#include <sstream>

namespace vtp {

void OfflineHost::attach(const void* host, VTAudioSuiteClient::HostControls controls) {
    const std::lock_guard lock(hostMutex);
    // The latest attach wins: if A attaches and then B, a late detach from A no longer matches the
    // handle and B stays attached.
    hostHandle = host;
    hostControls = std::move(controls);
}

void OfflineHost::detach(const void* host) {
    const std::lock_guard lock(hostMutex);
    if (host != hostHandle) return;  // another host's detach changes nothing
    hostHandle = nullptr;
    // Empty callbacks turn later requestAnalyze and requestRender calls into no-ops.
    hostControls = {};
}

bool OfflineHost::attached() const {
    const std::lock_guard lock(hostMutex);
    return hostHandle != nullptr;
}

VTAudioSuiteClient::HostControls OfflineHost::controlsCopy() const {
    const std::lock_guard lock(hostMutex);
    return hostControls;
}

void OfflineHost::requestAnalyze() const {
    const auto controls = controlsCopy();
    if (controls.analyze) controls.analyze();
}

void OfflineHost::requestRender() const {
    const auto controls = controlsCopy();
    if (controls.render) controls.render();
}

void OfflineHost::beginAnalysis(int numChannels, int keyChannel, double sampleRate) {
    offlinePassFlag.store(true);
    offlineForce.store(false);  // every analysis pass starts without forcing
    session.beginAnalysis(numChannels, keyChannel, sampleRate);
}

void OfflineHost::analyze(const float* const* channels, int numChannels, int numSamples) {
    session.appendAnalysis(channels, numChannels, numSamples);
}

vt::AnalysisResult OfflineHost::endAnalysis(const vt::OfflineSession::Config& config) {
    vt::AnalysisResult r = session.endAnalysis(config, nullptr);
    log.append(analysisLogLine(r));
    // Lowered last, so the editor sees the pass as running until the session has finished and the
    // log call has returned.
    offlinePassFlag.store(false);
    return r;
}

bool OfflineHost::prepareRender(int numChannels, int keyChannel, double sampleRate, std::int64_t length,
                                const VTAudioSuiteClient::Fetch& fetch, const vt::OfflineSession::Config& config) {
    offlinePassFlag.store(true);  // until endRender
    std::string message;
    const bool ok = session.prepareRender(numChannels, keyChannel, sampleRate, length, fetch, config, &message);
    if (!message.empty()) log.append("render: " + message);
    return ok;
}

void OfflineHost::render(float* const* channels, int numChannels, std::int64_t startSample, int numSamples) const {
    session.renderBlock(channels, numChannels, startSample, numSamples);
}

void OfflineHost::endRender() {
    session.endRender();
    offlinePassFlag.store(false);
}

void OfflineHost::setForce(bool force) {
    // The flag feeds the next sessionConfig; the session is told separately because a config is
    // read only when a pass ends its analysis or prepares a render.
    offlineForce.store(force);
    session.setForce(force);
}

bool OfflineHost::isApplied() const {
    // The local shared_ptr keeps this visual alive between the null test and the call, even if the
    // session replaces its own meanwhile.
    const auto v = session.visual();
    return v != nullptr && v->anyApplied();
}

std::string OfflineHost::analysisLogLine(const vt::AnalysisResult& r) {
    std::ostringstream line;
    line.imbue(std::locale::classic());  // a host's locale must not turn the point into a comma
    line << "analysis done: status=" << vt::toString(r.status);
    if (r.tracks.empty()) {
        line << " " << r.error;
    } else {
        const vt::TrackResult& t = r.tracks.front();
        // Whole and fractional delay are printed as one figure: 12 samples and 0.25 give
        // delay=12.250000. Only the first track is logged.
        line << std::fixed << std::setprecision(6)
             << " delay=" << static_cast<double>(t.params.delaySamples) + t.params.fractionalDelay
             << " polarity=" << t.params.polarity << " confidence=" << t.confidence;
    }
    return line.str();
}

}  // namespace vtp
