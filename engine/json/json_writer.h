// Writes compact JSON text (no spaces, no line breaks) member by member, for the
// result document and other small JSON outputs. Numbers are written like "%.17g" in
// the C locale whatever locale the host process has set, so they read back bit-exact;
// a number that is not finite is written as 0. Strings are written byte for byte, with
// only '"', '\\' and control characters escaped; a string that is not UTF-8 has each
// invalid byte written as the text `\xNN` (json/utf8_text.h), so the output is always
// UTF-8. The caller opens and closes the containers in order; nothing is checked. Not
// for use by two threads at once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vt::json {

class Writer {
public:
    // An object as an element (or the whole text) / as a member named `key`.
    void beginObject();
    void beginObject(std::string_view key);
    void beginArray(std::string_view key);
    void endObject();
    void endArray();

    // Members.
    void number(std::string_view key, double v);
    void integer(std::string_view key, long long v);
    void boolean(std::string_view key, bool v);
    void string(std::string_view key, std::string_view v);
    // A string as an element of the array open now.
    void stringElement(std::string_view v);

    // The text so far; the writer is empty afterwards.
    std::string take();

private:
    void prefix();
    void writeKey(std::string_view key);
    void open(char c);
    void close(char c);
    void quoted(std::string_view text);
    void quotedUtf8(std::string_view s);

    std::string out_;
    std::vector<bool> first_;  // per open container: no member written yet
};

}  // namespace vt::json
