/*
 * Carries a clip through two passes. The analysis pass gathers samples between beginAnalysis and
 * endAnalysis, splits them into reference and targets and stores the outcome; the render pass
 * pulls the clip in prepareRender, then serves it from memory through renderBlock until endRender
 * frees it. Both passes share `set`, `result_`, `hasResult_` and `analyzedInputVersion`, which let
 * a render decide whether the stored analysis still fits. Methods ending in Locked expect the
 * session mutex to be held already. Where both locks are needed, the session mutex is taken first
 * and `publishMutex` second.
 */
#include "session/offline_session.h"

#include <algorithm>
#include <utility>

#include "analysis/analyze.h"
#include "render/track_render.h"

namespace vt {

namespace {

const char* const kNoKeyInput = "还没有选择参考轨：请点击上方钥匙图标（key input）选择参考轨";
// Follows a number, hence the leading space.
const char* const kSomeUnusable = " 条目标轨置信度不足，将保持原样";
const char* const kOnlyUnusable = "置信度不足，渲染输出为原始音频";
const char* const kAllUnusable = "所有目标轨置信度不足，渲染输出为原始音频";
const char* const kEmptyRender = "宿主没有送来音频，渲染输出为原始音频（之前的分析结果保留）";
const char* const kAnalysisFailed = "分析失败";
// Appended to the reason of the failure, hence the leading semicolon.
const char* const kFailedRender = "；渲染输出为原始音频（之前的分析结果保留）";

// Picks out the targets that force alone makes audible, so that renderTargetLocked gives them one
// segment over the clip instead of asking effectiveSegments. A bypassed target has no alignment to
// force.
bool forcedStatic(const TrackResult& t, bool force) {
    return force && t.status == ResultStatus::LowConfidence && !t.params.bypass;
}

}  // namespace

// Takes a zero-based index, so 0 gives "target 1". Widening before the addition keeps the largest
// int from overflowing.
std::string OfflineSession::targetId(int index) {
    return "target " + std::to_string(static_cast<long long>(index) + 1);
}

// Replaces only the collecting buffers and the pass's format. The previous `set` and `result_`
// stay in place until endAnalysis. A negative channel count gives no lists, which splitInputs
// later turns down.
void OfflineSession::beginAnalysis(int channels, int key, double rate) {
    const Guard lock(*this);
    numChannels = channels;
    keyChannel = key;
    sampleRate = rate;
    analysisInput.assign(static_cast<size_t>(std::max(channels, 0)), {});
}

void OfflineSession::appendAnalysis(const float* const* channels, int count, int numSamples) {
    const Guard lock(*this);
    if (channels == nullptr || numSamples <= 0) return;
    // Channels beyond the number announced to beginAnalysis are ignored, as they have no list to
    // go to.
    const int n = std::min(count, static_cast<int>(analysisInput.size()));
    for (int i = 0; i < n; ++i) {
        const float* from = channels[i];
        if (from != nullptr)
            analysisInput[static_cast<size_t>(i)].insert(analysisInput[static_cast<size_t>(i)].end(), from,
                                                         from + numSamples);
    }
}

// Builds the track order the other methods index by: the reference at 0, then the targets in
// channel order. With three channels and key 1, channel 0 becomes "target 1" and channel 2 "target
// 2". Success moves the samples out of `channels`; failure returns before touching them, and
// prepareRender relies on that to hand the pulled audio back.
bool OfflineSession::splitInputs(Channels& channels, int key, AudioSet& out, std::string& error) const {
    const int count = static_cast<int>(channels.size());
    // A single channel is refused even with a valid key, because it would leave no target.
    if (key < 0 || key >= count || count < 2) {
        error = kNoKeyInput;
        return false;
    }
    out = AudioSet{};
    out.sampleRate = sampleRate;
    Track reference;
    reference.id = kReferenceId;
    reference.audio.channels.push_back(std::move(channels[static_cast<size_t>(key)]));
    out.tracks.push_back(std::move(reference));
    int k = 0;
    for (int c = 0; c < count; ++c) {
        if (c == key) continue;
        Track target;
        target.id = targetId(k++);
        target.audio.channels.push_back(std::move(channels[static_cast<size_t>(c)]));
        out.tracks.push_back(std::move(target));
    }
    return true;
}

// Used both to run an analysis and to compute the digest prepareRender compares. Both must go
// through here, or the digests would differ for unchanged settings. The region is overwritten with
// fixed values, so one left in the config cannot make a stored analysis look outdated.
AnalysisOptions OfflineSession::sessionOptions(const Config& config, const AudioSet& tracks) {
    AnalysisOptions options = config.options;
    options.referenceId = kReferenceId;
    options.targetIds.clear();
    for (size_t j = 1; j < tracks.tracks.size(); ++j) options.targetIds.push_back(tracks.tracks[j].id);
    options.regionStart = 0;
    options.regionEnd = -1;
    return options;
}

AnalysisResult OfflineSession::analyzeLocked(const AudioSet& tracks, const Config& config, std::atomic<bool>* cancel) {
    // Counted before the run, so failed and cancelled analyses are included.
    ++analysisCount_;
    return Analyze(tracks, sessionOptions(config, tracks), cancel);
}

// `hasResult_` alone is not enough: it is cleared for a cancelled analysis but stays true for a
// failed one.
bool OfflineSession::goodResultLocked() const { return hasResult_ && result_.status != ResultStatus::Failed; }

// Runs from the destructor too; `owns` turns a second call into a no-op.
void OfflineSession::Guard::release() {
    if (!owns) return;
    owns = false;
    // The depth belongs to the mutex, so it is lowered and tested before unlocking. Only the local
    // copy of the answer is used afterwards.
    const bool outermost = --session.lockDepth == 0;
    session.mutex.unlock();
    // A force change queued while the lock was held is applied now, once the outermost
    // holder lets go: a setForce that found the lock taken left it for us.
    if (!outermost || session.pendingForce.load() < 0) return;
    // This guard releases in turn, so a change queued while this one is being applied is picked up
    // as well. The chain ends once `pendingForce` is back at -1.
    Guard again(session);
    session.applyPendingForceLocked(false);
}

void OfflineSession::applyPendingForceLocked(bool always) {
    // Reading and clearing in one step means a value stored by another thread just afterwards
    // stays queued instead of being wiped.
    const int pending = pendingForce.exchange(-1);
    if (pending < 0) return;
    // A queued value the session already has changes nothing: a pass's every block would
    // otherwise rebuild the visual while the window keeps asking.
    if (!always && (pending != 0) == force) return;
    // The flag is kept even without a result; only the visual and the message need one.
    force = pending != 0;
    if (!hasResult_) return;
    publishLocked(force);
    setMessageLocked(summaryMessageLocked());
}

// Builds the visual before taking `publishMutex`, so readers wait for no more than a pointer swap.
// A new object is published each time, with the next id, and a reader still holding the old one
// keeps it intact. Without a target nothing is published and the earlier visual remains.
void OfflineSession::publishLocked(bool forceFlag) {
    if (set.tracks.size() < 2) return;
    std::shared_ptr<OfflineVisual> v = makeVisual(set, result_, forceFlag);
    v->id = static_cast<std::uint64_t>(++publishCount);
    const std::lock_guard lock(publishMutex);
    visual_ = std::move(v);
}

// Returns an empty text when nothing needs saying. With three track results of which one is
// usable, the text starts with "2"; with none usable, the wording depends on whether there was a
// single target. A failure that still carries track results is counted like any other outcome.
std::string OfflineSession::summaryMessageLocked() const {
    if (result_.status == ResultStatus::Failed && result_.tracks.empty()) return result_.error;
    const size_t n = result_.tracks.size();
    size_t usable = 0;
    for (size_t i = 0; i < n; ++i)
        if (targetUsable(result_, i, force)) ++usable;
    if (usable == n) return {};
    if (usable > 0) return std::to_string(n - usable) + kSomeUnusable;
    return n == 1 ? kOnlyUnusable : kAllUnusable;
}

// Takes `publishMutex` itself, so the caller must not hold it: that mutex is not recursive.
void OfflineSession::setMessageLocked(std::string text) {
    const std::lock_guard lock(publishMutex);
    lastMessage_ = std::move(text);
}

AnalysisResult OfflineSession::endAnalysis(const Config& config, std::atomic<bool>* cancel) {
    const Guard lock(*this);
    force = config.forceLowConfidence;
    Channels input = std::move(analysisInput);
    // Leaves the member in a known empty state after the move, ready for another pass.
    analysisInput = {};
    AudioSet split;
    std::string error;
    if (splitInputs(input, keyChannel, split, error)) {
        set = std::move(split);
        result_ = analyzeLocked(set, config, cancel);
        // A failed analysis still counts as a result, so a render of the same material does not
        // repeat it. A cancelled one does not, and the next render analyses afresh.
        hasResult_ = result_.status != ResultStatus::Cancelled;
        analyzedInputVersion = result_.inputVersion;
        setMessageLocked(summaryMessageLocked());
        publishLocked(force);
    } else {
        result_ = AnalysisResult{};
        result_.status = ResultStatus::Failed;
        result_.error = error;
        hasResult_ = false;
        // Must come before the lock below, which setMessageLocked takes as well.
        setMessageLocked(error);
        const std::lock_guard publish(publishMutex);
        visual_.reset();
    }
    return result_;
}

// `index` counts targets, so it fits `result_.tracks` directly, while `set.tracks` needs one more
// for the reference at its front. An unusable target returns a copy of its source. The delay curve
// is followed only for a Ready target in Dynamic mode that has one; otherwise segments are
// rendered.
std::vector<float> OfflineSession::renderTargetLocked(size_t index) const {
    const std::vector<float>& source = set.tracks[index + 1].audio.channels.front();
    if (!targetUsable(result_, index, force)) return source;
    const TrackResult& t = result_.tracks[index];
    const long long length = static_cast<long long>(source.size());
    const ChannelSpan span{0, length, sampleRate};
    const RenderOptions options;
    if (result_.options.processMode != ProcessMode::Dynamic || t.status != ResultStatus::Ready ||
        t.delayCurve.empty()) {
        // A forced result is rendered as its static alignment over the whole clip.
        const std::vector<Segment> segments = forcedStatic(t, force)
                                                  ? std::vector<Segment>{Segment{0, length, t.params}}
                                                  : effectiveSegments(result_, index, force);
        return renderChannel(source, segments, span, options, nullptr);
    }
    return renderChannelCurve(source, t.delayCurve, t.params.polarity, t.params.phase, span, options, nullptr);
}

// Works in stages: pull the clip, split it, decide between the stored analysis and a new one, then
// render each target into `rendered`. A false return still leaves audio there where any was pulled
// for a target.
bool OfflineSession::prepareRender(int channels, int key, double rate, std::int64_t length, const Fetch& fetch,
                                   const Config& config, std::string* message) {
    const Guard lock(*this);

    // Pull the whole clip before anything here changes: a fetch that calls back in sees
    // the session as it was.
    const size_t count = static_cast<size_t>(std::max(channels, 0));
    Channels pulled(count);
    Channels scratch;
    // An empty `fetch` skips the loop. A length of 20000 asks for 8192, 8192 and then 3616
    // samples, provided each request is delivered in full.
    for (std::int64_t p = 0; p < length && fetch;) {
        const int n = static_cast<int>(std::min<std::int64_t>(length - p, kPullSamples));
        // Prepared anew each round, since the host may have resized the lists and must not leave
        // old samples behind.
        scratch.assign(count, std::vector<float>(static_cast<size_t>(n), 0.0f));
        // Caps a host that reports more than it was asked for.
        const int delivered = std::min(fetch(p, n, scratch), n);
        if (delivered < 1) break;
        for (size_t c = 0; c < count; ++c) {
            // A host that shrank the lists gets zeros for what it did not write.
            const std::vector<float>* from = c < scratch.size() ? &scratch[c] : nullptr;
            const size_t have = from ? std::min(from->size(), static_cast<size_t>(delivered)) : 0;
            std::vector<float>& to = pulled[c];
            if (have > 0) to.insert(to.end(), from->begin(), from->begin() + static_cast<std::ptrdiff_t>(have));
            // Pads what the host left short, so the channels all grow by `delivered` and stay
            // aligned with `p`.
            to.resize(to.size() + (static_cast<size_t>(delivered) - have), 0.0f);
        }
        p += delivered;
    }

    numChannels = channels;
    keyChannel = key;
    sampleRate = rate;
    rendered.clear();

    AudioSet local;
    std::string error;
    if (!splitInputs(pulled, key, local, error)) {
        // The host gets its audio back unchanged.
        const bool keyValid = key >= 0 && key < static_cast<int>(count);
        // With a valid key its channel is left out, so a lone key channel renders nothing. Without
        // one, no channel can be told apart as the key and they all go out.
        for (size_t c = 0; c < count; ++c)
            if (!keyValid || static_cast<int>(c) != key) rendered.push_back(std::move(pulled[c]));
        setMessageLocked(error);
        if (message != nullptr) *message = error;
        return false;
    }

    force = config.forceLowConfidence;
    // The versions are computed only when there is a result to compare with. The force flag lies
    // outside the analysis options, so changing it does not call for a new analysis.
    const bool reuse = hasResult_ && computeInputVersion(local) == analyzedInputVersion &&
                       computeOptionsDigest(sessionOptions(config, local)) == result_.optionsDigest;
    const bool empty = std::all_of(local.tracks.begin(), local.tracks.end(),
                                   [](const Track& t) { return t.audio.channels.front().empty(); });
    if (empty && goodResultLocked()) {
        // A host glitch (no clip, no fetch, nothing fetched) must not cost the user the analysis.
        passThroughLocked(local);
        // The reason goes to the caller alone; the message belonging to the kept analysis is not
        // replaced.
        if (message != nullptr) *message = kEmptyRender;
        return false;
    }
    if (reuse) {
        bool none;
        {
            const std::lock_guard publish(publishMutex);
            none = visual_ == nullptr;
        }
        if (none) publishLocked(force);
    } else {
        // Held in a local until it is judged, so that a failure cannot overwrite a good result.
        AnalysisResult fresh = analyzeLocked(local, config, nullptr);
        if (fresh.status == ResultStatus::Failed && goodResultLocked()) {
            // Material that cannot be analysed goes out unchanged; the good analysis stays.
            passThroughLocked(local);
            if (message != nullptr)
                *message = (fresh.error.empty() ? std::string(kAnalysisFailed) : fresh.error) + kFailedRender;
            return false;
        }
        // `set` and `result_` are replaced together, because rendering indexes them in parallel.
        set = std::move(local);
        result_ = std::move(fresh);
        hasResult_ = result_.status != ResultStatus::Cancelled;
        analyzedInputVersion = result_.inputVersion;
        publishLocked(force);
    }

    bool anyAligned = false;
    for (size_t j = 1; j < set.tracks.size(); ++j) {
        rendered.push_back(renderTargetLocked(j - 1));
        anyAligned = anyAligned || targetUsable(result_, j - 1, force);
    }
    setMessageLocked(summaryMessageLocked());
    return anyAligned;
}

// Moves the samples out, so the tracks must not be read afterwards.
void OfflineSession::passThroughLocked(AudioSet& tracks) {
    rendered.clear();
    for (size_t j = 1; j < tracks.tracks.size(); ++j)
        rendered.push_back(std::move(tracks.tracks[j].audio.channels.front()));
}

void OfflineSession::renderBlock(float* const* channels, int count, std::int64_t startSample, int numSamples) const {
    const Guard lock(*this);
    if (channels == nullptr || numSamples <= 0) return;
    for (int i = 0; i < count; ++i) {
        float* out = channels[i];
        if (out == nullptr) continue;
        // Silence comes first; outputs without a target and positions outside the rendering keep
        // it.
        std::fill(out, out + numSamples, 0.0f);
        if (static_cast<size_t>(i) >= rendered.size()) continue;
        const std::vector<float>& from = rendered[static_cast<size_t>(i)];
        const std::int64_t size = static_cast<std::int64_t>(from.size());
        // Only the part of [startSample, startSample + numSamples) inside the rendering.
        const std::int64_t lo = std::max<std::int64_t>(startSample, 0);
        // For 1000 rendered samples, a block of 512 from 900 copies 100 samples and leaves 412
        // silent. A block starting at -100 copies samples 0 to 411 into the output from position
        // 100. A start past the end never reaches the addition, which could overflow for a huge
        // position.
        const std::int64_t hi = startSample > size ? lo : std::min<std::int64_t>(size, startSample + numSamples);
        for (std::int64_t p = lo; p < hi; ++p) out[p - startSample] = from[static_cast<size_t>(p)];
    }
}

void OfflineSession::endRender() {
    const Guard lock(*this);
    // Swapping with a temporary gives the memory back, which clear() would not do.
    Channels().swap(rendered);
}

void OfflineSession::setForce(bool value) {
    // Never waits for a pass: the change is queued and applied when the lock is let go
    // (here at once when nobody holds it).
    pendingForce.store(value ? 1 : 0);
    // The value is stored before this try, and release() looks for it after unlocking. So if
    // another thread holds the lock here, that thread still finds the change.
    if (!mutex.try_lock()) return;
    Guard lock(*this, std::adopt_lock);
    applyPendingForceLocked(true);
}

std::shared_ptr<const OfflineVisual> OfflineSession::visual() const {
    const std::lock_guard lock(publishMutex);
    return visual_;
}

std::string OfflineSession::lastMessage() const {
    const std::lock_guard lock(publishMutex);
    return lastMessage_;
}

AnalysisResult OfflineSession::result() const {
    const Guard lock(*this);
    return result_;
}

bool OfflineSession::hasResult() const {
    const Guard lock(*this);
    return hasResult_;
}

int OfflineSession::analysisCount() const {
    const Guard lock(*this);
    return analysisCount_;
}

}  // namespace vt
