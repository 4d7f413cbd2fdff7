// The processor's offline-host side: the offline session behind the nine
// VTAudioSuiteClient operations, the attached host's identity and callbacks, the force
// and pass-running flags the editor reads, and the pass log.
//
// Threads: the host adapter calls the pass operations from its own threads; the session
// serialises them. The editor's calls (flags, visual, message, requests) come from the
// message thread and never wait for a pass. Host callbacks are copied under hostMutex and
// called after it is released, so a host that answers on another thread cannot deadlock
// with us. Lock order: the caller holds no processor lock across a pass.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "PassLog.h"
#include "VTAudioSuiteClient.h"
#include "session/offline_session.h"

namespace vtp {

class OfflineHost {
public:
    OfflineHost() = default;
    // Log to `logFile` instead of the platform's file (tests).
    explicit OfflineHost(juce::File logFile) : log(std::move(logFile)) {}

    // [host threads]
    void attach(const void* host, VTAudioSuiteClient::HostControls controls);
    void detach(const void* host);
    void beginAnalysis(int numChannels, int keyChannel, double sampleRate);
    void analyze(const float* const* channels, int numChannels, int numSamples);
    vt::AnalysisResult endAnalysis(const vt::OfflineSession::Config& config);
    bool prepareRender(int numChannels, int keyChannel, double sampleRate, std::int64_t length,
                       const VTAudioSuiteClient::Fetch& fetch, const vt::OfflineSession::Config& config);
    void render(float* const* channels, int numChannels, std::int64_t startSample, int numSamples) const;
    void endRender();
    void appendLog(const std::string& line) { log.append(line); }

    // [message thread]
    void setForce(bool force);
    bool force() const { return offlineForce.load(); }
    void requestAnalyze() const;
    void requestRender() const;
    bool attached() const;
    bool passActive() const { return offlinePassFlag.load(); }
    std::shared_ptr<const vt::OfflineVisual> visual() const { return session.visual(); }
    std::string lastMessage() const { return session.lastMessage(); }
    bool isApplied() const;

    const vt::OfflineSession& offlineSession() const { return session; }

    // The line written when an analysis pass ends.
    static std::string analysisLogLine(const vt::AnalysisResult& r);

private:
    VTAudioSuiteClient::HostControls controlsCopy() const;

    vt::OfflineSession session;
    std::atomic<bool> offlineForce{false};
    std::atomic<bool> offlinePassFlag{false};
    mutable std::mutex hostMutex;
    const void* hostHandle = nullptr;
    VTAudioSuiteClient::HostControls hostControls;
    PassLog log;
};

}  // namespace vtp
