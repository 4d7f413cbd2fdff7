/*
 * Drives the processor through the calls of an offline host and measures what comes back. Analysis
 * streams a clip in blocks between a begin and an end call. Rendering first lets the processor
 * pull the clip through a fetch callback, then collects its output block by block and ends the
 * pass. The attach and detach calls identify the host by its own address, and bandLevelsDb gives
 * tests a spectrum to compare.
 */
#include "offline_host_adapter.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "dsp/real_fft.h"

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter();

namespace vt::plugintest {

std::unique_ptr<VeltraneAlignProcessor> makeOfflineProcessor() {
    // The AudioProcessor constructor picks up this type, so it must be set before the processor is
    // created. It is reset afterwards so that later processors are not made as AAX.
    juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_AAX);
    std::unique_ptr<VeltraneAlignProcessor> p(dynamic_cast<VeltraneAlignProcessor*>(createPluginFilter()));
    juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_Undefined);
    return p;
}

void OfflineTestHost::attach() {
    VTAudioSuiteClient::HostControls controls;
    // The callbacks capture this, so the host must stay alive while attached; its destructor
    // detaches.
    controls.analyze = [this] { ++analyzeRequests; };
    controls.render = [this] { ++renderRequests; };
    p.asAttachHost(this, std::move(controls));
    attached = true;
}

void OfflineTestHost::detach() {
    // The flag makes a second call harmless, such as the destructor's after an explicit detach.
    if (attached) p.asDetachHost(this);
    attached = false;
}

void OfflineTestHost::analyse(const Channels& clip, int key, double rate, int block) {
    p.asBeginAnalysis(static_cast<int>(clip.size()), key, rate);
    const std::size_t length = clip.empty() ? 0 : clip.front().size();
    std::vector<const float*> ptrs(clip.size());
    // The block size must be positive or the loop never advances. The last block is cut to what is
    // left: 7000 samples in blocks of 3000 go out as 3000, 3000 and 1000.
    for (std::size_t at = 0; at < length; at += static_cast<std::size_t>(block)) {
        for (std::size_t c = 0; c < clip.size(); ++c) ptrs[c] = clip[c].data() + at;
        p.asAnalyze(ptrs.data(), static_cast<int>(ptrs.size()),
                    static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(block), length - at)));
    }
    p.asEndAnalysis();
}

OfflineTestHost::Render OfflineTestHost::render(const Channels& clip, int key, const FetchBehaviour& behaviour,
                                                double rate, int block, int outputs) {
    Render r;
    const auto length = static_cast<std::int64_t>(clip.empty() ? 0 : clip.front().size());
    const VTAudioSuiteClient::Fetch fetch = [&](std::int64_t start, int n, std::vector<std::vector<float>>& out) {
        r.fetches.emplace_back(start, n);
        // Returning 0 tells the processor that no more material will come.
        if (start >= behaviour.endAt) return 0;
        const int claimed = behaviour.delivered(n);
        // The copy is limited to the request and the clip, while the return value stays as
        // claimed. A claim of 9192 for a request of 8192 copies at most 8192 samples but still
        // returns 9192.
        const auto written = std::clamp<std::int64_t>(std::min<std::int64_t>(claimed, length - start), 0, n);
        for (std::size_t c = 0; c < clip.size() && c < out.size(); ++c)
            std::copy_n(clip[c].begin() + start, written, out[c].begin());
        return claimed;
    };
    r.ok = p.asPrepareRender(static_cast<int>(clip.size()), key, rate, length, fetch);

    // A negative count means one output per channel except the key. Tests without a usable key
    // pass the count themselves, since every channel then comes back.
    const int n = outputs >= 0 ? outputs : std::max(static_cast<int>(clip.size()) - 1, 0);
    r.outputs.assign(static_cast<std::size_t>(n), std::vector<float>(static_cast<std::size_t>(length)));
    std::vector<float*> ptrs(static_cast<std::size_t>(n));
    // Blocks are rendered even when preparing failed, so tests can see what the host gets back in
    // that case.
    for (std::int64_t at = 0; at < length; at += block) {
        for (int c = 0; c < n; ++c)
            ptrs[static_cast<std::size_t>(c)] = r.outputs[static_cast<std::size_t>(c)].data() + at;
        p.asRender(ptrs.data(), n, at, static_cast<int>(std::min<std::int64_t>(block, length - at)));
    }
    p.asEndRender();
    return r;
}

std::vector<double> bandLevelsDb(const std::vector<float>& x, double rate, double loHz, double hiHz) {
    constexpr int kFrame = 4096;
    RealFft fft(kFrame);
    std::vector<float> frame(kFrame), re(kFrame / 2 + 1), im(kFrame / 2 + 1);
    std::vector<double> power(kFrame / 2 + 1, 0.0);
    // Frames overlap by half, and a tail shorter than a frame is left out. Power is summed over
    // the frames, so levels compare only between signals of equal length.
    for (std::size_t at = 0; at + kFrame <= x.size(); at += kFrame / 2) {
        for (int i = 0; i < kFrame; ++i)
            frame[static_cast<std::size_t>(i)] =
                x[at + static_cast<std::size_t>(i)] *
                static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / kFrame));
        fft.forward(frame.data(), re.data(), im.data());
        for (std::size_t k = 0; k < power.size(); ++k) power[k] += double(re[k]) * re[k] + double(im[k]) * im[k];
    }
    std::vector<double> bands;
    // Each band is 2^(1/3) times as wide as the last, and the final one is cut at hiHz: 100 to
    // 8000 Hz gives 19 bands, the last from 6400 to 8000.
    for (double lo = loHz; lo < hiHz; lo *= std::pow(2.0, 1.0 / 3.0)) {
        const double hi = std::min(lo * std::pow(2.0, 1.0 / 3.0), hiHz);
        // The tiny start value keeps log10 away from zero; a band without power reads -300 dB.
        double sum = 1e-30;
        for (std::size_t k = 0; k < power.size(); ++k) {
            const double f = static_cast<double>(k) * rate / kFrame;
            // The upper edge is excluded, so a bin on a border counts in one band only.
            if (f >= lo && f < hi) sum += power[k];
        }
        bands.push_back(10.0 * std::log10(sum));
    }
    return bands;
}

}  // namespace vt::plugintest
