/*
 * Turns JSON text into a tree of plain values by recursive descent, and looks members up in it.
 * The first character of a value picks its reader, and arrays and objects recurse for their
 * children, so the tree is filled in place inside the caller's value. The readers share one
 * position and one error text: success leaves the position just past what was consumed, while a
 * failure returns false through every caller.
 */
#include "json/json_value.h"

#include <charconv>
#include <cmath>
#include <cstdint>

namespace vt::json {

// Linear scan that stops at the first match, so of duplicate keys the earliest wins. The pointer
// refers into `members` and holds only while that vector is left unchanged.
const Value* Value::find(std::string_view key) const {
    if (kind != Kind::Object) return nullptr;
    for (const auto& m : members)
        if (m.key == key) return &m.value;
    return nullptr;
}

namespace {

// Deeper documents are refused rather than risking the stack; ours nest 6 deep.
constexpr int kMaxDepth = 256;

// Serves one parse: the position only moves forward and is never reset. The text is borrowed and
// must outlive the parser.
class Parser {
public:
    explicit Parser(std::string_view text) : s_(text) {}

    bool parse(Value& out) { return parseValue(out, 0); }
    const std::string& error() const { return error_; }

private:
    // Returns false so that callers can report and leave in one statement. Only the first message
    // is kept, with its byte offset, as in "bad literal @3".
    bool fail(const char* message, std::size_t at) {
        if (error_.empty()) error_ = std::string(message) + " @" + std::to_string(at);
        return false;
    }
    bool atEnd() const { return pos_ >= s_.size(); }
    void skipWhitespace() {
        while (!atEnd()) {
            const char c = s_[pos_];
            if (c != ' ' && c != '\n' && c != '\r' && c != '\t') break;
            ++pos_;
        }
    }

    // `depth` counts the containers around this value, 0 at the top. The limit is tested only
    // where a bracket opens, so 256 nested containers pass, the 257th is refused, and a plain
    // value may still sit in the innermost one.
    bool parseValue(Value& out, int depth) {
        skipWhitespace();
        if (atEnd()) return fail("unexpected end", pos_);
        switch (s_[pos_]) {
            case 'n': return literal("null", out, Value::Kind::Null, false);
            case 't': return literal("true", out, Value::Kind::Bool, true);
            case 'f': return literal("false", out, Value::Kind::Bool, false);
            case '"': out.kind = Value::Kind::String; return parseString(out.text);
            case '[':
                if (depth >= kMaxDepth) return fail("too deep", pos_);
                return parseArray(out, depth);
            case '{':
                if (depth >= kMaxDepth) return fail("too deep", pos_);
                return parseObject(out, depth);
            default: return parseNumber(out);
        }
    }

    // substr shortens itself near the end of the text, so a cut-off word such as "tru" compares
    // unequal instead of reading past the end.
    bool literal(std::string_view word, Value& out, Value::Kind kind, bool value) {
        if (s_.substr(pos_, word.size()) != word) return fail("bad literal", pos_);
        pos_ += word.size();
        out.kind = kind;
        out.boolean = value;
        return true;
    }

    // Also receives whatever character no other case of parseValue() claims, so a stray symbol is
    // reported as a bad number. What follows the digits is left to the caller to judge.
    bool parseNumber(Value& out) {
        const char* const begin = s_.data() + pos_;
        const char* const end = s_.data() + s_.size();
        const char* first = begin;
        // strtod takes a leading '+', from_chars does not.
        if (end - first >= 2 && first[0] == '+' && first[1] != '+' && first[1] != '-') ++first;
        double v = 0.0;
        const auto r = std::from_chars(first, end, v, std::chars_format::general);
        if (r.ec == std::errc::invalid_argument || r.ptr == first) return fail("bad number", pos_);
        // On a range error from_chars still returns the end of the number, so the position
        // advances correctly and only the value has to be worked out.
        if (r.ec == std::errc::result_out_of_range) v = outOfRange(first, r.ptr);
        // Measured from `begin`, not `first`, so that a skipped '+' is counted as consumed.
        pos_ += static_cast<std::size_t>(r.ptr - begin);
        out.kind = Value::Kind::Number;
        out.number = v;
        return true;
    }

    // from_chars leaves the value unset on overflow or underflow; give what
    // strtod gives: +-HUGE_VAL for too large, +-0 for too small. The decimal
    // order of magnitude of the digits decides which one it was.
    static double outOfRange(const char* p, const char* end) {
        const bool negative = *p == '-';
        if (negative) ++p;
        long long intDigits = 0, fracZeros = 0;
        bool significant = false;
        auto digit = [&](const char* q) { return q < end && *q >= '0' && *q <= '9'; };
        for (; digit(p); ++p) {
            if (!significant && *p == '0') continue;
            significant = true;
            ++intDigits;
        }
        if (p < end && *p == '.')
            for (++p; digit(p); ++p) {
                // Once a nonzero digit has been seen, further fraction digits cannot change the
                // order of magnitude.
                if (significant) continue;
                if (*p == '0') ++fracZeros;
                else significant = true;
            }
        long long exponent = 0;
        if (p < end && (*p == 'e' || *p == 'E')) {
            ++p;
            bool negExp = false;
            if (p < end && (*p == '+' || *p == '-')) negExp = *p++ == '-';
            // The cap keeps a very long exponent from overflowing: growth stops once the value
            // reaches 1e9, so it stays below 1e10.
            for (; digit(p); ++p)
                if (exponent < 1'000'000'000) exponent = exponent * 10 + (*p - '0');
            if (negExp) exponent = -exponent;
        }
        // Power of ten of the number written as 0.d...: "1e400" has one integer digit, giving 1 +
        // 400 = 401 and infinity; "0.001e-400" has two zeros after the point, giving -400 - 2 =
        // -402 and zero. Values that are out of range lie far from order 0, so the sign alone
        // decides.
        const long long order = intDigits > 0 ? intDigits + exponent : exponent - fracZeros;
        const double magnitude = order > 0 ? std::numeric_limits<double>::infinity() : 0.0;
        return negative ? -magnitude : magnitude;
    }

    static int hexDigit(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // Three bytes are enough because the caller reads at most four hex digits, so `cp` never
    // exceeds 0xFFFF. For example 0x20AC becomes E2 82 AC.
    static void appendUtf8(std::string& out, unsigned cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    // Appends to `out` and expects the position on the opening quote. Bytes other than a backslash
    // or the closing quote are copied as they are.
    bool parseString(std::string& out) {
        ++pos_;  // opening quote
        for (;;) {
            if (atEnd()) return fail("unterminated string", pos_);
            const char c = s_[pos_++];
            if (c == '"') return true;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (atEnd()) return fail("bad escape", pos_);
            const char e = s_[pos_++];
            switch (e) {
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    // Up to four hex digits, one BMP code point; pairs are not combined.
                    unsigned cp = 0;
                    // The digit is tested before it is consumed, so the first character that is
                    // not hex stays in place and is read as ordinary string content.
                    for (int i = 0; i < 4 && !atEnd() && hexDigit(s_[pos_]) >= 0; ++i)
                        cp = cp * 16 + static_cast<unsigned>(hexDigit(s_[pos_++]));
                    appendUtf8(out, cp);
                    break;
                }
                // The quote, the backslash and the slash stand for themselves, as does any other
                // character without a case above.
                default: out += e;
            }
        }
    }

    bool parseArray(Value& out, int depth) {
        out.kind = Value::Kind::Array;
        ++pos_;
        skipWhitespace();
        if (!atEnd() && s_[pos_] == ']') {
            ++pos_;
            return true;
        }
        for (;;) {
            // The slot is added first and parsed in place, which avoids copying subtrees. The
            // reference stays valid because the recursion grows only the child's own vectors.
            // After a comma a value is required, so "[1,]" fails as a bad number.
            out.items.emplace_back();
            if (!parseValue(out.items.back(), depth + 1)) return false;
            skipWhitespace();
            if (!atEnd() && s_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (!atEnd() && s_[pos_] == ']') {
                ++pos_;
                return true;
            }
            return fail("expected , or ]", pos_);
        }
    }

    bool parseObject(Value& out, int depth) {
        out.kind = Value::Kind::Object;
        ++pos_;
        skipWhitespace();
        if (!atEnd() && s_[pos_] == '}') {
            ++pos_;
            return true;
        }
        for (;;) {
            skipWhitespace();
            // Also reached after a comma, so a trailing comma as in {"a":1,} is refused here.
            if (atEnd() || s_[pos_] != '"') return fail("expected string", pos_);
            out.members.emplace_back();
            Member& m = out.members.back();
            if (!parseString(m.key)) return false;
            skipWhitespace();
            if (atEnd() || s_[pos_] != ':') return fail("expected :", pos_);
            ++pos_;
            if (!parseValue(m.value, depth + 1)) return false;
            skipWhitespace();
            if (!atEnd() && s_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (!atEnd() && s_[pos_] == '}') {
                ++pos_;
                return true;
            }
            return fail("expected , or }", pos_);
        }
    }

    std::string_view s_;
    std::size_t pos_ = 0;
    std::string error_;
};

}  // namespace

// `out` should be a fresh value, since strings, items and members are appended to what it already
// holds. After a failure it keeps the part read so far; `error` is written only then.
bool parse(std::string_view text, Value& out, std::string& error) {
    Parser parser(text);
    if (parser.parse(out)) return true;
    error = parser.error();
    return false;
}

}  // namespace vt::json
