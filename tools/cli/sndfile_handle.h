// An open libsndfile handle that closes itself.
#pragma once

#include <sndfile.h>

#include <memory>

namespace vtcli {

struct SndfileCloser {
    void operator()(SNDFILE* f) const { sf_close(f); }
};
using SndfilePtr = std::unique_ptr<SNDFILE, SndfileCloser>;

}  // namespace vtcli
