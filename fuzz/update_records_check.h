// What every value the update readers return must satisfy, whatever they were fed.
#pragma once

#include <cstdlib>
#include <string_view>

#include "support/update_records.h"
#include "support/version.h"

inline void checkBoundedText(const std::string& text, std::size_t maxBytes) {
    if (text.size() > maxBytes || !vtl::isValidUtf8(text)) std::abort();
}

// A second opinion on the link check: nothing a shell or the URL grammar would read
// as more than a plain character, whatever isSafeVeltraneUrl says.
inline void checkInertLink(const std::string& link) {
    if (!vtl::isSafeVeltraneUrl(link)) std::abort();
    for (unsigned char c : link)
        if (c < 0x21 || c > 0x7E ||
            std::string_view("\"'`$\\;|&<>()[]{}^").find(static_cast<char>(c)) != std::string_view::npos)
            std::abort();
}

inline void checkNotes(const std::vector<std::string>& notes) {
    if (notes.size() > vtl::kMaxNotes) std::abort();
    for (const std::string& note : notes) {
        if (note.empty()) std::abort();
        checkBoundedText(note, vtl::kMaxNoteBytes);
    }
}
