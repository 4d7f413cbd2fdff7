/*
 * Decides whether a block of bytes has the shape of a saved state before an XML parser sees it.
 * The entry function checks the header, the length and the encoding, then hands the text to a
 * recursive-descent checker. That checker builds nothing: its methods share one read position and
 * move it forward as they recognise a piece. A false result ends the whole check, so no method
 * restores the position on failure.
 */
#include "StateCheck.h"

#include <cstdint>
#include <cstring>
#include <string_view>

#include "support/version.h"

namespace vtp {
namespace {

// The framework's binary XML wrapping: "VC2!" (little-endian), the text's byte count,
// the text, a terminating NUL.
constexpr std::uint32_t kXmlMagic = 0x21324356;
// Four bytes of magic and four of length, which puts the text at offset 8.
constexpr std::size_t kHeaderBytes = 8;
// Our state nests two levels; anything far deeper is not ours and would only feed the
// parser's recursion.
constexpr int kMaxDepth = 32;

// Assembled byte by byte, so neither the alignment of the data nor the machine's byte order
// matters. Bytes 56 43 32 21 (hex) give 0x21324356. The casts come before the shifts to keep the
// top byte out of a signed int's sign bit.
std::uint32_t readLittleEndian32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// A recursive-descent check of the XML subset the framework writes for a value tree.
class XmlShape {
public:
    // Keeps a view, not a copy, so the caller's bytes must outlive the checker.
    explicit XmlShape(std::string_view text) : s_(text) {}

    bool document() {
        skipSpace();
        if (startsWith("<?xml")) {
            const auto end = s_.find("?>", pos_);
            if (end == std::string_view::npos) return false;
            // Angle brackets inside the declaration are refused, so markup cannot hide in front of
            // the "?>" that was found.
            for (std::size_t i = pos_ + 5; i < end; ++i)
                if (s_[i] == '<' || s_[i] == '>') return false;
            pos_ = end + 2;
            skipSpace();
        }
        if (!element(0)) return false;
        skipSpace();
        // Anything but white space after the root element fails the check.
        return pos_ == s_.size();
    }

private:
    bool atEnd() const { return pos_ >= s_.size(); }
    // The NUL at the end matches no expected character, so callers need no bounds test of their
    // own. It cannot be confused with content, since the entry function has already refused text
    // containing one.
    char peek() const { return atEnd() ? '\0' : s_[pos_]; }
    // Near the end substr returns a shorter view, which compares unequal. The position may equal
    // the size but must not pass it, or substr throws.
    bool startsWith(std::string_view w) const { return s_.substr(pos_, w.size()) == w; }
    static bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
    void skipSpace() {
        while (!atEnd() && isSpace(s_[pos_])) ++pos_;
    }
    static bool nameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':'; }
    static bool nameChar(char c) { return nameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

    bool name(std::string_view& out) {
        const std::size_t start = pos_;
        if (!nameStart(peek())) return false;
        while (!atEnd() && nameChar(s_[pos_])) ++pos_;
        out = s_.substr(start, pos_ - start);
        return true;
    }

    // One of the five named entities or a character reference to a valid scalar value.
    bool entity() {
        ++pos_;  // '&'
        // The semicolon is part of each name, so "&ampx;" does not pass as "&amp;".
        for (const std::string_view named : {"amp;", "lt;", "gt;", "quot;", "apos;"})
            if (startsWith(named)) return pos_ += named.size(), true;
        if (peek() != '#') return false;
        ++pos_;
        const bool hex = peek() == 'x';
        if (hex) ++pos_;
        std::uint32_t value = 0;
        int digits = 0;
        for (; !atEnd() && s_[pos_] != ';'; ++pos_, ++digits) {
            const char c = s_[pos_];
            int d = -1;
            if (c >= '0' && c <= '9') d = c - '0';
            else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
            else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
            // Eight digits at most keep the sum within 32 bits: even FFFFFFFF fits. Leading zeros
            // count as digits too.
            if (d < 0 || digits >= 8) return false;
            value = value * (hex ? 16u : 10u) + static_cast<std::uint32_t>(d);
        }
        if (atEnd() || digits == 0) return false;
        ++pos_;  // ';'
        // Refuses NUL, surrogates and values beyond Unicode: "&#x41;" gives 4 * 16 + 1 = 65 and
        // passes, "&#xD800;" does not.
        return value != 0 && value <= 0x10FFFF && !(value >= 0xD800 && value <= 0xDFFF);
    }

    bool attributeValue() {
        const char quote = peek();
        if (quote != '"' && quote != '\'') return false;
        ++pos_;
        // Only the opening kind of quote ends the value, so the other kind may appear inside it.
        while (!atEnd() && s_[pos_] != quote) {
            const char c = s_[pos_];
            if (c == '<') return false;
            if (c == '&') {
                if (!entity()) return false;
            } else {
                ++pos_;
            }
        }
        if (atEnd()) return false;
        ++pos_;
        return true;
    }

    // The root has depth 0 and depth 32 still passes, so 33 nested levels are the limit. This
    // bounds the recursion here as well as the parser's.
    bool element(int depth) {
        if (depth > kMaxDepth || peek() != '<') return false;
        ++pos_;
        std::string_view tag;
        if (!name(tag)) return false;
        for (;;) {
            // Noted before skipping, because an attribute needs white space in front of it, while
            // "/>" and ">" do not: a="1"b="2" is refused.
            const bool spaced = !atEnd() && isSpace(s_[pos_]);
            skipSpace();
            if (startsWith("/>")) return pos_ += 2, true;
            if (peek() == '>') break;
            std::string_view attribute;
            if (!spaced || !name(attribute)) return false;
            skipSpace();
            if (peek() != '=') return false;
            ++pos_;
            skipSpace();
            if (!attributeValue()) return false;
        }
        ++pos_;  // '>'
        for (;;) {
            skipSpace();
            if (startsWith("</")) break;
            // Only child elements may stand here. Text fails on the missing "<", a comment or
            // CDATA on the "!" after it, and the end of the input on peek's NUL.
            if (!element(depth + 1)) return false;
        }
        pos_ += 2;
        std::string_view closing;
        if (!name(closing) || closing != tag) return false;
        skipSpace();
        if (peek() != '>') return false;
        ++pos_;
        return true;
    }

    std::string_view s_;
    std::size_t pos_ = 0;
};

}  // namespace

bool isWellFormedStateBlob(const void* data, int sizeInBytes) {
    // Also turns away negative sizes before the conversion to an unsigned type, and leaves at
    // least one byte after the header.
    if (data == nullptr || sizeInBytes <= static_cast<int>(kHeaderBytes)) return false;
    const auto* bytes = static_cast<const unsigned char*>(data);
    const auto size = static_cast<std::size_t>(sizeInBytes);
    if (readLittleEndian32(bytes) != kXmlMagic) return false;
    const std::uint32_t length = readLittleEndian32(bytes + 4);
    // The subtraction cannot wrap, as size is above 8 by now. A blob of 100 bytes admits a length
    // of up to 92.
    if (length == 0 || length > size - kHeaderBytes) return false;
    const std::string_view text(reinterpret_cast<const char*>(bytes + kHeaderBytes), length);
    // The parser reads up to a NUL; one inside the text would hide the rest from this check.
    if (text.find('\0') != std::string_view::npos || !vtl::isValidUtf8(text)) return false;
    return XmlShape(text).document();
}

}  // namespace vtp
