// A mono signal read a span at a time, wherever it is kept: held in memory or kept out
// of it (a file). Long folds are kept out of memory, and whatever reads them reads
// spans; a held signal also hands over the whole vector, for readers that need it.
// Reads are safe from any number of threads at once; they may allocate and block (not
// for the audio thread). A store is a signal written a span at a time, by one thread,
// before it is read.
#pragma once

#include <algorithm>
#include <vector>

namespace vt {

class SampleSource {
public:
    virtual ~SampleSource() = default;
    virtual long long length() const = 0;
    // Samples [first, first + count) into `out`; the range lies within the signal.
    virtual void read(long long first, long long count, float* out) const = 0;
    // The whole signal when it is held in memory, else null.
    virtual const std::vector<float>* held() const { return nullptr; }

    // The whole signal: the held vector itself, else read into `storage`.
    const std::vector<float>& whole(std::vector<float>& storage) const {
        if (const std::vector<float>* h = held()) return *h;
        storage.resize(static_cast<std::size_t>(length()));
        if (length() > 0) read(0, length(), storage.data());
        return storage;
    }
};

// A borrowed signal, a vector or any source, which must outlive this; cheap to copy, so
// that a reader can take a vector or a source alike.
class SampleView final : public SampleSource {
public:
    SampleView(const std::vector<float>& samples) : vector_(&samples) {}
    SampleView(const SampleSource& source) : vector_(source.held()), source_(vector_ != nullptr ? nullptr : &source) {}

    long long length() const override {
        return vector_ != nullptr ? static_cast<long long>(vector_->size()) : source_->length();
    }
    void read(long long first, long long count, float* out) const override {
        if (vector_ != nullptr) std::copy_n(vector_->begin() + first, count, out);
        else source_->read(first, count, out);
    }
    const std::vector<float>* held() const override { return vector_; }

private:
    const std::vector<float>* vector_ = nullptr;
    const SampleSource* source_ = nullptr;
};

// A signal written a span at a time, in any order, then read.
class SampleStore : public SampleSource {
public:
    // Samples [first, first + count) of the signal, which then is at least first + count long;
    // a gap left before `first` reads as silence.
    virtual void write(long long first, const float* samples, long long count) = 0;
};

// A store held in memory.
class HeldSamples final : public SampleStore {
public:
    long long length() const override { return static_cast<long long>(samples_.size()); }
    void read(long long first, long long count, float* out) const override {
        std::copy_n(samples_.begin() + first, count, out);
    }
    const std::vector<float>* held() const override { return &samples_; }
    void write(long long first, const float* samples, long long count) override {
        if (first + count > length()) samples_.resize(static_cast<std::size_t>(first + count), 0.0f);
        std::copy_n(samples, count, samples_.begin() + first);
    }

private:
    std::vector<float> samples_;
};

}  // namespace vt
