/*
 * Turns JSON text into a tree of Json values and back. Json::parse runs a recursive-descent Parser
 * over the text, and the Parser builds the tree through the same factories, `push` and `set` that
 * other callers use. Dumping walks the tree and appends to a single string. Reading is forgiving:
 * a lookup of the wrong kind, a missing key or an index out of range yields a shared immutable
 * null or empty string instead of an error. Numbers go through locale-independent conversions both
 * ways, because the host decides the process locale.
 */
#include "support/json.h"

#include <locale.h>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#if defined(__APPLE__)
#include <xlocale.h>
#endif

namespace vtl {

namespace {

// Never destroyed: a background thread may still read values while the process exits.
const Json& sharedNull() {
    static const Json* value = new Json();
    return *value;
}

const std::string& sharedEmptyString() {
    static const std::string* value = new std::string();
    return *value;
}

// Largest magnitude below which every integral double is exact and fits "%lld".
constexpr double kExactIntegerLimit = 9007199254740992.0;  // 2^53

void appendEscaped(std::string& out, const std::string& s) {
    out += '"';
    // Unsigned, since a signed char would make UTF-8 bytes negative and send them into the
    // control-character branch.
    for (unsigned char c : s) {
        switch (c) {
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
}

void appendNumber(std::string& out, double v) {
    // JSON has no notation for NaN or the infinities.
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    char buf[32];
    // Whole numbers print without exponent or fraction, so 3.0 gives "3". The magnitude test also
    // keeps the cast to long long within range. Everything else takes 17 significant digits,
    // enough to read the same double back: 0.1 gives "0.10000000000000001".
    if (v == std::floor(v) && std::fabs(v) < kExactIntegerLimit) {
        std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v));
        out += buf;
        return;
    }
    // Same digits as "%.17g", but independent of the host's LC_NUMERIC (a host may run
    // with a locale whose decimal separator is a comma).
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 17);
    out.append(buf, r.ptr);
}

// Packs a code point into one to four bytes, six bits in each continuation byte. U+20AC takes the
// three-byte branch: 0xE0 | 2, 0x80 | 2 and 0x80 | 0x2C give E2 82 AC.
void appendUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp <= 0xFFFF) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// strtod in the "C" locale whatever the process locale is.
double strtodC(const char* s, char** end) {
    // Created once, on first use, and kept for the life of the process; initialisation of a local
    // static is thread-safe.
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return strtod_l(s, end, cLocale);
}

// Collects the bytes a number may consist of, in whatever order; strtodC then judges the run.
// Letters such as "x", "i" or "n" are left out, so the hexadecimal, infinity and NaN forms that
// strtod knows never reach it.
bool isNumberByte(char c) { return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-'; }

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Single-use reader with one position shared by its methods. Each of them starts at `pos_`, moves
// it past what it consumed, and returns false once an error is recorded; callers then return at
// once. It refers to the text without copying it, so the string must outlive the parser.
class Parser {
public:
    explicit Parser(const std::string& text) : text_(text) {}

    bool parseDocument(Json& out) {
        if (!parseValue(out)) return false;
        skipWhitespace();
        // Only whitespace may follow the top-level value: "1 2" fails with "trailing characters at
        // 2".
        if (pos_ != text_.size()) return fail("trailing characters");
        return true;
    }

    const std::string& error() const { return error_; }

private:
    const std::string& text_;
    std::size_t pos_ = 0;
    int depth_ = 0;
    std::string error_;

    bool fail(const char* message) { return failAt(message, pos_); }

    bool failAt(const char* message, std::size_t at) {
        // The first message wins, so a caller that fails later cannot overwrite the real cause.
        // Positions are byte offsets from 0: "[1 2]" reports "expected ',' or ']' at 3".
        if (error_.empty()) error_ = std::string(message) + " at " + std::to_string(at);
        return false;
    }

    bool atEnd() const { return pos_ >= text_.size(); }

    void skipWhitespace() {
        while (!atEnd()) {
            const char c = text_[pos_];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
            ++pos_;
        }
    }

    // Arrays and objects recurse through here, so this one check bounds the stack that hostile or
    // broken input can use. Scalars count as a level too: with a limit of 3, [[[]]] would pass and
    // [[[1]]] would not.
    bool parseValue(Json& out) {
        if (depth_ >= Json::kMaxDepth) return fail("nesting too deep");
        ++depth_;
        const bool ok = parseValueBody(out);
        --depth_;
        return ok;
    }

    // The first byte after whitespace decides the kind, so no branch ever has to back up.
    bool parseValueBody(Json& out) {
        skipWhitespace();
        if (atEnd()) return fail("unexpected end");
        const char c = text_[pos_];
        if (c == '"') {
            std::string s;
            if (!parseString(s)) return false;
            out = Json::string(std::move(s));
            return true;
        }
        if (c == '-' || (c >= '0' && c <= '9')) return parseNumber(out);
        if (c == '[') return parseArray(out);
        if (c == '{') return parseObject(out);
        if (c == 't') return parseLiteral("true", Json::boolean(true), out);
        if (c == 'f') return parseLiteral("false", Json::boolean(false), out);
        if (c == 'n') return parseLiteral("null", Json(), out);
        return fail("unexpected character");
    }

    // Compares just the length of the word. In "truex" the "true" is consumed and the "x" is left
    // for the caller to reject.
    bool parseLiteral(const char* word, Json value, Json& out) {
        const std::string w(word);
        if (text_.compare(pos_, w.size(), w) != 0) return fail("bad literal");
        pos_ += w.size();
        out = std::move(value);
        return true;
    }

    bool parseNumber(Json& out) {
        const std::size_t start = pos_;
        std::size_t end = start;
        if (text_[end] == '-') ++end;
        while (end < text_.size() && isNumberByte(text_[end])) ++end;
        // The copy ends the text where the run ends, so strtod cannot read on past it.
        const std::string run = text_.substr(start, end - start);
        if (run == "-") return failAt("bad number", start);
        char* stop = nullptr;
        const double v = strtodC(run.c_str(), &stop);
        // The conversion has to use up the whole run: "1-2" stops after the "1" and is refused.
        if (stop != run.c_str() + run.size()) return failAt("bad number", start);
        pos_ = end;
        out = Json::number(v);
        return true;
    }

    bool parseArray(Json& out) {
        ++pos_;  // '['
        Json arr = Json::array();
        skipWhitespace();
        // The empty array is handled before the loop, which demands a value each time round. That
        // is also why a trailing comma fails: "[1,]" gives "unexpected character at 3".
        if (!atEnd() && text_[pos_] == ']') {
            ++pos_;
            out = std::move(arr);
            return true;
        }
        for (;;) {
            Json item;
            if (!parseValue(item)) return false;
            arr.push(std::move(item));
            skipWhitespace();
            if (!atEnd() && text_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (!atEnd() && text_[pos_] == ']') {
                ++pos_;
                out = std::move(arr);
                return true;
            }
            return fail("expected ',' or ']'");
        }
    }

    bool parseObject(Json& out) {
        ++pos_;  // '{'
        Json obj = Json::object();
        skipWhitespace();
        if (!atEnd() && text_[pos_] == '}') {
            ++pos_;
            out = std::move(obj);
            return true;
        }
        for (;;) {
            skipWhitespace();
            if (atEnd()) return fail("expected key");
            std::string key;
            // The key must be a quoted string; after a trailing comma the "}" is refused here with
            // "expected string".
            if (!parseString(key)) return false;
            skipWhitespace();
            if (atEnd() || text_[pos_] != ':') return fail("expected ':'");
            ++pos_;
            Json value;
            if (!parseValue(value)) return false;
            // A repeated key replaces the earlier value: {"a":1,"a":2} leaves 2.
            obj.set(key, std::move(value));
            skipWhitespace();
            if (!atEnd() && text_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (!atEnd() && text_[pos_] == '}') {
                ++pos_;
                out = std::move(obj);
                return true;
            }
            return fail("expected ',' or '}'");
        }
    }

    // Reads four hex digits after "\u" (the position is at the first digit).
    bool parseHex4(std::uint32_t& value) {
        // `pos_` never exceeds the size, so the subtraction cannot wrap.
        if (text_.size() - pos_ < 4) return fail("short \\u escape");
        value = 0;
        for (int i = 0; i < 4; ++i) {
            const int h = hexValue(text_[pos_]);
            if (h < 0) return fail("bad hex digit");
            value = (value << 4) | static_cast<std::uint32_t>(h);
            ++pos_;
        }
        return true;
    }

    // Appends the decoded text to `out`, which callers pass in empty. Unescaped bytes are copied
    // as they are, while a raw control character is an error and has to be written as an escape.
    bool parseString(std::string& out) {
        if (atEnd() || text_[pos_] != '"') return fail("expected string");
        ++pos_;
        for (;;) {
            if (atEnd()) return fail("unterminated string");
            // Unsigned for the comparison with 0x20 below; a signed char would reject bytes from
            // 0x80 up.
            const unsigned char c = static_cast<unsigned char>(text_[pos_]);
            if (c == '"') {
                ++pos_;
                return true;
            }
            if (c < 0x20) return fail("control character in string");
            if (c != '\\') {
                out += static_cast<char>(c);
                ++pos_;
                continue;
            }
            ++pos_;
            if (atEnd()) return fail("unterminated string");
            const char e = text_[pos_];
            switch (e) {
                case '"':
                case '\\':
                case '/':
                    out += e;
                    ++pos_;
                    break;
                case 'b':
                    out += '\b';
                    ++pos_;
                    break;
                case 'f':
                    out += '\f';
                    ++pos_;
                    break;
                case 'n':
                    out += '\n';
                    ++pos_;
                    break;
                case 'r':
                    out += '\r';
                    ++pos_;
                    break;
                case 't':
                    out += '\t';
                    ++pos_;
                    break;
                case 'u': {
                    ++pos_;
                    std::uint32_t cp = 0;
                    if (!parseHex4(cp)) return false;
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        if (text_.size() - pos_ < 2 || text_[pos_] != '\\' || text_[pos_ + 1] != 'u')
                            return fail("lone surrogate");
                        pos_ += 2;
                        std::uint32_t low = 0;
                        // Saved because parseHex4 moves the position, and the message should point
                        // at the digits of the second half.
                        const std::size_t lowAt = pos_;
                        if (!parseHex4(low)) return false;
                        if (low < 0xDC00 || low > 0xDFFF) return failAt("bad surrogate", lowAt);
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    }
                    appendUtf8(out, cp);
                    break;
                }
                default: return fail("bad escape");
            }
        }
    }
};

}  // namespace

// The factories set `kind` together with the one field that belongs to it; the readers below test
// `kind` before they touch a field.
Json Json::boolean(bool value) {
    Json j;
    j.kind = Kind::Boolean;
    j.booleanValue = value;
    return j;
}

Json Json::number(double value) {
    Json j;
    j.kind = Kind::Number;
    j.numberValue = value;
    return j;
}

Json Json::string(std::string value) {
    Json j;
    j.kind = Kind::String;
    j.stringValue = std::move(value);
    return j;
}

Json Json::array() {
    Json j;
    j.kind = Kind::Array;
    return j;
}

Json Json::object() {
    Json j;
    j.kind = Kind::Object;
    return j;
}

const std::string& Json::asString() const { return kind == Kind::String ? stringValue : sharedEmptyString(); }

// The result is always a valid reference, so lookups chain without checks: on a value lacking "a",
// `v["a"]["b"]` reads the shared null twice.
const Json& Json::operator[](const std::string& key) const {
    if (kind != Kind::Object) return sharedNull();
    const auto it = objectMembers.find(key);
    return it == objectMembers.end() ? sharedNull() : it->second;
}

// Tells a stored null from a missing key, which the subscript operator makes look alike.
bool Json::has(const std::string& key) const { return kind == Kind::Object && objectMembers.count(key) != 0; }

const Json& Json::at(std::size_t index) const {
    return kind == Kind::Array && index < arrayItems.size() ? arrayItems[index] : sharedNull();
}

std::size_t Json::size() const {
    if (kind == Kind::Array) return arrayItems.size();
    if (kind == Kind::Object) return objectMembers.size();
    return 0;
}

// A value of another kind is first replaced by an empty object, so its old content is lost. `push`
// does the same with an empty array.
void Json::set(const std::string& key, Json value) {
    if (kind != Kind::Object) *this = object();
    objectMembers.insert_or_assign(key, std::move(value));
}

void Json::push(Json value) {
    if (kind != Kind::Array) *this = array();
    arrayItems.push_back(std::move(value));
}

std::string Json::dump() const {
    std::string out;
    dumpTo(out);
    return out;
}

// Writes compact text without spaces, for example {"a":[1,true]}. Children append to the same
// string, which avoids building a temporary one at each level.
void Json::dumpTo(std::string& out) const {
    switch (kind) {
        case Kind::Null: out += "null"; break;
        case Kind::Boolean: out += booleanValue ? "true" : "false"; break;
        case Kind::Number: appendNumber(out, numberValue); break;
        case Kind::String: appendEscaped(out, stringValue); break;
        case Kind::Array: {
            out += '[';
            bool first = true;
            for (const Json& item : arrayItems) {
                if (!first) out += ',';
                first = false;
                item.dumpTo(out);
            }
            out += ']';
            break;
        }
        case Kind::Object: {
            out += '{';
            bool first = true;
            for (const auto& [key, value] : objectMembers) {
                if (!first) out += ',';
                first = false;
                appendEscaped(out, key);
                out += ':';
                value.dumpTo(out);
            }
            out += '}';
            break;
        }
    }
}

bool Json::parse(const std::string& text, Json& out, std::string* error) {
    Parser parser(text);
    // Parsed into a local first, so `out` keeps its old value on failure. `error` is written only
    // on failure and may be null.
    Json value;
    if (!parser.parseDocument(value)) {
        if (error != nullptr) *error = parser.error();
        return false;
    }
    out = std::move(value);
    return true;
}

}  // namespace vtl
