// The LV2 bundle's entry points, around the framework's LV2 wrapper (compiled with its own
// entry points renamed, see CMakeLists.txt). The wrapper expects of a host a URID map, the
// options with a maximum block length, bounded block lengths and both of its message ports
// connected; a host that offers less (Debian's lv2apply offers none of it) would crash it or
// be refused. Here each instance gets what its host left out: a URID map of its own, a
// maximum block length, runs split to it, and message buffers for unconnected ports.
// Hosts that offer everything see the wrapper unchanged. run() allocates nothing and takes
// no lock; the URID map of our own locks, but the wrapper maps only while instantiating.
#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/instance-access/instance-access.h>
#include <lv2/options/options.h>
#include <lv2/state/state.h>
#include <lv2/ui/ui.h>
#include <lv2/urid/urid.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

extern "C" const LV2_Descriptor* juce_lv2_descriptor(uint32_t index);
extern "C" const LV2UI_Descriptor* juce_lv2ui_descriptor(uint32_t index);

namespace {

// The wrapper's ports: the audio ports of the buses ("Input" and "Reference" in, "Output"
// out, stereo each), then its message input and output (see the bundle's dsp.ttl).
constexpr uint32_t kAudioPorts = 6;
constexpr uint32_t kMessageIn = kAudioPorts;
constexpr uint32_t kMessageOut = kAudioPorts + 1;
// Block length promised to the wrapper when the host says nothing; longer runs are split.
constexpr int32_t kFallbackMaxBlock = 4096;
// Room for the wrapper's replies when nobody reads them (the size it asks hosts for).
constexpr std::size_t kMessageOutBytes = 8552;

const void* featureData(const LV2_Feature* const* features, const char* uri) {
    for (auto f = features; f != nullptr && *f != nullptr; ++f)
        if (std::strcmp((*f)->URI, uri) == 0) return (*f)->data;
    return nullptr;
}

// A URID map for a host without one.
class OwnMap {
public:
    OwnMap() : map{this, &OwnMap::mapUri} {}
    LV2_URID_Map map;

private:
    static LV2_URID mapUri(LV2_URID_Map_Handle handle, const char* uri) {
        auto& self = *static_cast<OwnMap*>(handle);
        const std::lock_guard<std::mutex> lock(self.mutex);
        const auto it = std::find(self.uris.begin(), self.uris.end(), uri);
        if (it != self.uris.end()) return static_cast<LV2_URID>(it - self.uris.begin() + 1);
        self.uris.emplace_back(uri);
        return static_cast<LV2_URID>(self.uris.size());
    }
    std::mutex mutex;
    std::vector<std::string> uris;
};

struct Instance {
    const LV2_Descriptor* inner = nullptr;
    LV2_Handle handle = nullptr;  // the wrapper's instance

    // What the host left out, kept for the instance's life.
    std::unique_ptr<OwnMap> ownMap;
    int32_t maxBlock = kFallbackMaxBlock;
    std::array<LV2_Options_Option, 2> options{};
    LV2_Feature mapFeature{}, optionsFeature{}, boundedFeature{};
    std::vector<const LV2_Feature*> features;
    bool splitRuns = false;  // the host did not promise bounded blocks

    std::array<float*, kAudioPorts> audio{};
    void* hostMessageIn = nullptr;
    bool messageInConnected = false;
    bool messageOutConnected = false;
    LV2_URID chunkType = 0;
    // 64-bit words: atoms are 8-byte aligned.
    std::array<uint64_t, 2> emptySequence{};
    std::vector<uint64_t> messageOut = std::vector<uint64_t>(kMessageOutBytes / 8);

    void resetMessageOut() {
        auto* atom = reinterpret_cast<LV2_Atom*>(messageOut.data());
        atom->size = static_cast<uint32_t>(kMessageOutBytes - sizeof(LV2_Atom));
        atom->type = chunkType;
    }
};

LV2_Handle instantiate(const LV2_Descriptor*, double rate, const char* bundle, const LV2_Feature* const* hostFeatures) {
    const LV2_Descriptor* inner = juce_lv2_descriptor(0);
    if (inner == nullptr) return nullptr;
    auto self = std::make_unique<Instance>();
    self->inner = inner;

    for (auto f = hostFeatures; f != nullptr && *f != nullptr; ++f) self->features.push_back(*f);
    const auto* map = static_cast<const LV2_URID_Map*>(featureData(hostFeatures, LV2_URID__map));
    if (map == nullptr) {
        self->ownMap = std::make_unique<OwnMap>();
        map = &self->ownMap->map;
        self->mapFeature = {LV2_URID__map, &self->ownMap->map};
        self->features.push_back(&self->mapFeature);
    }
    if (featureData(hostFeatures, LV2_BUF_SIZE__boundedBlockLength) == nullptr &&
        featureData(hostFeatures, LV2_BUF_SIZE__fixedBlockLength) == nullptr) {
        self->splitRuns = true;
        self->boundedFeature = {LV2_BUF_SIZE__boundedBlockLength, nullptr};
        self->features.push_back(&self->boundedFeature);
    }
    // Without options the wrapper cannot know the longest run: it is promised ours.
    if (featureData(hostFeatures, LV2_OPTIONS__options) == nullptr) {
        self->splitRuns = true;
        self->options[0] = {LV2_OPTIONS_INSTANCE,
                            0,
                            map->map(map->handle, LV2_BUF_SIZE__maxBlockLength),
                            sizeof(int32_t),
                            map->map(map->handle, LV2_ATOM__Int),
                            &self->maxBlock};
        self->optionsFeature = {LV2_OPTIONS__options, self->options.data()};
        self->features.push_back(&self->optionsFeature);
    }
    self->features.push_back(nullptr);
    self->chunkType = map->map(map->handle, LV2_ATOM__Chunk);

    auto* empty = reinterpret_cast<LV2_Atom_Sequence*>(self->emptySequence.data());
    empty->atom.size = sizeof(LV2_Atom_Sequence_Body);
    empty->atom.type = map->map(map->handle, LV2_ATOM__Sequence);

    self->handle = inner->instantiate(inner, rate, bundle, self->features.data());
    if (self->handle == nullptr) return nullptr;
    // Until the host connects its own (if it does).
    inner->connect_port(self->handle, kMessageIn, self->emptySequence.data());
    self->resetMessageOut();
    inner->connect_port(self->handle, kMessageOut, self->messageOut.data());
    return self.release();
}

void connectPort(LV2_Handle h, uint32_t port, void* data) {
    auto& self = *static_cast<Instance*>(h);
    if (port < kAudioPorts) self.audio[port] = static_cast<float*>(data);
    if (port == kMessageIn) {
        self.hostMessageIn = data;
        self.messageInConnected = data != nullptr;
        if (data == nullptr) data = self.emptySequence.data();
    }
    if (port == kMessageOut) {
        self.messageOutConnected = data != nullptr;
        if (data == nullptr) data = self.messageOut.data();
    }
    self.inner->connect_port(self.handle, port, data);
}

void activate(LV2_Handle h) {
    auto& self = *static_cast<Instance*>(h);
    if (self.inner->activate != nullptr) self.inner->activate(self.handle);
}

void run(LV2_Handle h, uint32_t frames) {
    auto& self = *static_cast<Instance*>(h);
    const auto maxBlock = static_cast<uint32_t>(self.maxBlock);
    if (!self.splitRuns || frames <= maxBlock) {
        if (!self.messageOutConnected) self.resetMessageOut();
        self.inner->run(self.handle, frames);
        return;
    }
    // Runs the wrapper was not promised: in pieces, the audio ports moved along. Messages
    // are taken with the first piece.
    for (uint32_t done = 0; done < frames;) {
        const uint32_t n = std::min(maxBlock, frames - done);
        for (uint32_t p = 0; p < kAudioPorts; ++p)
            if (self.audio[p] != nullptr) self.inner->connect_port(self.handle, p, self.audio[p] + done);
        if (!self.messageOutConnected) self.resetMessageOut();
        self.inner->run(self.handle, n);
        if (done == 0 && self.messageInConnected)
            self.inner->connect_port(self.handle, kMessageIn, self.emptySequence.data());
        done += n;
    }
    for (uint32_t p = 0; p < kAudioPorts; ++p)
        if (self.audio[p] != nullptr) self.inner->connect_port(self.handle, p, self.audio[p]);
    if (self.messageInConnected) self.inner->connect_port(self.handle, kMessageIn, self.hostMessageIn);
}

void deactivate(LV2_Handle h) {
    auto& self = *static_cast<Instance*>(h);
    if (self.inner->deactivate != nullptr) self.inner->deactivate(self.handle);
}

void cleanup(LV2_Handle h) {
    std::unique_ptr<Instance> self(static_cast<Instance*>(h));
    self->inner->cleanup(self->handle);
}

const LV2_State_Interface* innerState() {
    const LV2_Descriptor* inner = juce_lv2_descriptor(0);
    return inner != nullptr ? static_cast<const LV2_State_Interface*>(inner->extension_data(LV2_STATE__interface))
                            : nullptr;
}

LV2_State_Status saveState(LV2_Handle h, LV2_State_Store_Function store, LV2_State_Handle handle, uint32_t flags,
                           const LV2_Feature* const* features) {
    const auto* state = innerState();
    if (state == nullptr) return LV2_STATE_ERR_UNKNOWN;
    return state->save(static_cast<Instance*>(h)->handle, store, handle, flags, features);
}

LV2_State_Status restoreState(LV2_Handle h, LV2_State_Retrieve_Function retrieve, LV2_State_Handle handle,
                              uint32_t flags, const LV2_Feature* const* features) {
    const auto* state = innerState();
    if (state == nullptr) return LV2_STATE_ERR_UNKNOWN;
    return state->restore(static_cast<Instance*>(h)->handle, retrieve, handle, flags, features);
}

const void* extensionData(const char* uri) {
    // The state interface works on instances, so it is ours; the rest is the wrapper's.
    static const LV2_State_Interface state{&saveState, &restoreState};
    if (std::strcmp(uri, LV2_STATE__interface) == 0) return innerState() != nullptr ? &state : nullptr;
    const LV2_Descriptor* inner = juce_lv2_descriptor(0);
    return inner != nullptr ? inner->extension_data(uri) : nullptr;
}

// The window reaches the processor through the instance the host hands it: the wrapper's.
LV2UI_Handle instantiateUi(const LV2UI_Descriptor*, const char* pluginUri, const char* bundle,
                           LV2UI_Write_Function write, LV2UI_Controller controller, LV2UI_Widget* widget,
                           const LV2_Feature* const* hostFeatures) {
    const LV2UI_Descriptor* inner = juce_lv2ui_descriptor(0);
    if (inner == nullptr) return nullptr;
    std::vector<LV2_Feature> copies;
    for (auto f = hostFeatures; f != nullptr && *f != nullptr; ++f) copies.push_back(**f);
    for (auto& f : copies)
        if (std::strcmp(f.URI, LV2_INSTANCE_ACCESS_URI) == 0 && f.data != nullptr)
            f.data = static_cast<Instance*>(f.data)->handle;
    std::vector<const LV2_Feature*> features;
    for (const auto& f : copies) features.push_back(&f);
    features.push_back(nullptr);
    return inner->instantiate(inner, pluginUri, bundle, write, controller, widget, features.data());
}

}  // namespace

LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(uint32_t index) {
    const LV2_Descriptor* inner = juce_lv2_descriptor(index);
    if (inner == nullptr) return nullptr;
    static const LV2_Descriptor descriptor{inner->URI, &instantiate, &connectPort, &activate,
                                           &run,       &deactivate,  &cleanup,     &extensionData};
    return &descriptor;
}

LV2_SYMBOL_EXPORT const LV2UI_Descriptor* lv2ui_descriptor(uint32_t index) {
    const LV2UI_Descriptor* inner = juce_lv2ui_descriptor(index);
    if (inner == nullptr) return nullptr;
    static const LV2UI_Descriptor descriptor{inner->URI, &instantiateUi, inner->cleanup, inner->port_event,
                                             inner->extension_data};
    return &descriptor;
}
