// A small JSON value: null, boolean, number, string (UTF-8 bytes), array or object
// (members ordered by byte-wise key). `dump` writes compactly with no whitespace;
// `parse` is strict, reports the first error with its byte position and never throws.
// Reading a missing member or item yields a shared null value. Values are plain data:
// not synchronised, safe to share read-only between threads.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vtl {

class Json {
public:
    enum class Kind : std::int32_t { Null = 0, Boolean = 1, Number = 2, String = 3, Array = 4, Object = 5 };

    // Deepest nesting `parse` accepts, counting the top value: deep enough for any document
    // we read, shallow enough that the recursive parser cannot exhaust a thread's stack.
    static constexpr int kMaxDepth = 64;

    Json() = default;

    static Json boolean(bool value);
    static Json number(double value);
    static Json string(std::string value);
    static Json array();
    static Json object();

    // Readable directly; only the field that matches `kind` is meaningful.
    Kind kind = Kind::Null;
    bool booleanValue = false;
    double numberValue = 0.0;

    bool isNull() const { return kind == Kind::Null; }
    bool isBoolean() const { return kind == Kind::Boolean; }
    bool isNumber() const { return kind == Kind::Number; }
    bool isString() const { return kind == Kind::String; }
    bool isArray() const { return kind == Kind::Array; }
    bool isObject() const { return kind == Kind::Object; }

    // The string, or a shared empty string for any other kind.
    const std::string& asString() const;
    // The member, or the shared null when this is not an object or has no such key.
    const Json& operator[](const std::string& key) const;
    bool has(const std::string& key) const;
    // The item, or the shared null when this is not an array or the index is past the end.
    const Json& at(std::size_t index) const;
    // Number of items of an array or members of an object; 0 for every other kind.
    std::size_t size() const;
    const std::vector<Json>& items() const { return arrayItems; }
    const std::map<std::string, Json>& members() const { return objectMembers; }

    // Turns a non-object into an empty object first, then inserts or replaces the member.
    void set(const std::string& key, Json value);
    // Turns a non-array into an empty array first, then appends.
    void push(Json value);

    std::string dump() const;

    // Parses the whole text. On failure `out` is untouched and `*error` (when given) holds
    // "<message> at <byte position>".
    static bool parse(const std::string& text, Json& out, std::string* error = nullptr);

private:
    std::string stringValue;
    std::vector<Json> arrayItems;
    std::map<std::string, Json> objectMembers;

    void dumpTo(std::string& out) const;
};

}  // namespace vtl
