/*
 * Folds a track to mono and prepares the fold for correlation; each function returns a reference
 * to either its input or the caller's `storage`, so both must outlive the result.
 */
#include "analysis/analysis_signals.h"

#include "analysis/analysis_context.h"
#include "dsp/signal_conditioning.h"

namespace vt::analysis {

const std::vector<float>& monoSignal(const AudioBuffer& audio, std::vector<float>& storage,
                                     std::vector<std::string>* warnings) {
    if (audio.channels.size() == 1) return audio.channels.front();
    storage = pre::analysisMono(audio, warnings);
    return storage;
}

const std::vector<float>& conditionedSignal(const std::vector<float>& mono, bool soften, bool bandpass,
                                            double sampleRate, std::vector<float>& storage) {
    if (soften) {
        storage = mono;
        pre::softenClippedSamples(storage, kClipSoftenRadius);
    }
    // Softening comes first because clipped samples can be recognised only before the filter
    // reshapes them; `storage` is overwritten once the filter has returned.
    if (bandpass)
        storage = pre::zeroPhaseBandpass(soften ? storage : mono, sampleRate, kConditionLoHz,
                                         correlationHiHz(sampleRate));
    return soften || bandpass ? storage : mono;
}

}  // namespace vt::analysis
