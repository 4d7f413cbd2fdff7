// What every value the update readers return must satisfy, whatever they were fed.
#pragma once

#include <cstdlib>

#include "support/update_records.h"
#include "support/version.h"

inline void checkBoundedText(const std::string& text, std::size_t maxBytes) {
    if (text.size() > maxBytes || !vtl::isValidUtf8(text)) std::abort();
}

inline void checkNotes(const std::vector<std::string>& notes) {
    if (notes.size() > vtl::kMaxNotes) std::abort();
    for (const std::string& note : notes) {
        if (note.empty()) std::abort();
        checkBoundedText(note, vtl::kMaxNoteBytes);
    }
}
