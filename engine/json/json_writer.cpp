/*
 * Builds compact JSON text by appending to one string. Keyed calls go through writeKey() and
 * unkeyed ones through prefix(), which places the comma from the flag of the innermost open
 * container. Calls must nest properly, since nothing here checks that a closing bracket matches
 * its opener.
 */
#include "json/json_writer.h"

#include <charconv>
#include <cmath>
#include <utility>

#include "json/utf8_text.h"

namespace vt::json {

// A first-member flag per open container decides the commas.

void Writer::beginObject() {
    prefix();
    open('{');
}
void Writer::beginObject(std::string_view key) {
    writeKey(key);
    open('{');
}
void Writer::beginArray(std::string_view key) {
    writeKey(key);
    open('[');
}
void Writer::endObject() { close('}'); }
void Writer::endArray() { close(']'); }

void Writer::number(std::string_view key, double v) {
    writeKey(key);
    // JSON has no notation for infinity or NaN, so 0 is written to keep the document parsable.
    if (!std::isfinite(v)) {
        out_ += '0';
        return;
    }
    // to_chars with precision 17 formats like "%.17g" in the C locale.
    char buf[40];
    // Seventeen significant digits bring any finite double back exactly; 0.1 is written as
    // 0.10000000000000001. The longest result has 24 characters, so the buffer cannot run out.
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 17);
    out_.append(buf, r.ptr);
}

void Writer::integer(std::string_view key, long long v) {
    writeKey(key);
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
}

void Writer::boolean(std::string_view key, bool v) {
    writeKey(key);
    out_ += v ? "true" : "false";
}

void Writer::string(std::string_view key, std::string_view v) {
    writeKey(key);
    quoted(v);
}

void Writer::stringElement(std::string_view v) {
    prefix();
    quoted(v);
}

// Moves the text out, so call it last, once all containers are closed.
std::string Writer::take() { return std::move(out_); }

// Must run once per member or element, before its text. At the top level there is no flag and no
// comma.
void Writer::prefix() {
    if (first_.empty()) return;
    if (!first_.back()) out_ += ',';
    first_.back() = false;
}

void Writer::writeKey(std::string_view key) {
    prefix();
    quoted(key);
    out_ += ':';
}

void Writer::open(char c) {
    out_ += c;
    first_.push_back(true);
}

// Needs a matching open(), as popping an empty stack is undefined. The parent's flag was already
// cleared when this container began.
void Writer::close(char c) {
    first_.pop_back();
    out_ += c;
}

void Writer::quoted(std::string_view text) {
    // Names from the file system may be any bytes; the document stays UTF-8 all the same.
    if (!isValidUtf8(text)) {
        const std::string escaped = escapedInvalidUtf8(text);
        quotedUtf8(escaped);
        return;
    }
    quotedUtf8(text);
}

void Writer::quotedUtf8(std::string_view s) {
    static const char* hex = "0123456789abcdef";
    out_ += '"';
    for (const char ch : s) {
        // Plain char may be signed; without the cast, bytes from 0x80 up would be negative and
        // count as control characters.
        const auto b = static_cast<unsigned char>(ch);
        switch (b) {
            case '\t': out_ += "\\t"; break;
            case '\n': out_ += "\\n"; break;
            case '"': out_ += "\\\""; break;
            case '\\': out_ += "\\\\"; break;
            default:
                if (b < 0x20) {
                    out_ += "\\u00";
                    out_ += hex[b >> 4];
                    out_ += hex[b & 0xF];
                } else {
                    out_ += ch;
                }
        }
    }
    out_ += '"';
}

}  // namespace vt::json
