// A long track's fold kept in a temporary file rather than in memory: written once, in
// order, while the track is read, then read back a span at a time. The long signals the
// analysis makes from the folds live in such files too, written in any order. The file
// is made in $TMPDIR (else /tmp) and unlinked as soon as it is open, so that it goes with
// the process whatever way it ends; the space it takes is returned when this is
// destroyed. Reads are safe from any number of threads at once; writing is for one
// thread, while nothing reads. Errors throw std::runtime_error with a user-facing text.
#pragma once

#include <string>

#include "model/sample_source.h"

namespace vt::analysis {

class FoldFile final : public SampleStore {
public:
    FoldFile();
    ~FoldFile() override;
    FoldFile(const FoldFile&) = delete;
    FoldFile& operator=(const FoldFile&) = delete;

    // Samples [first, first + count) of the signal, which then is at least first + count long.
    void write(long long first, const float* samples, long long count) override;

    long long length() const override { return length_; }
    void read(long long first, long long count, float* out) const override;

private:
    int fd_ = -1;
    long long length_ = 0;
};

}  // namespace vt::analysis
