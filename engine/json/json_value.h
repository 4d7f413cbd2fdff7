// A parsed JSON document as plain values, for the readers of the result document
// and of other small JSON inputs. Parsing never throws: a malformed text is refused
// with a short reason and its byte offset.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vt::json {

struct Member;

struct Value {
    enum class Kind { Null, Bool, Number, String, Array, Object };
    Kind kind = Kind::Null;
    bool boolean = false;
    double number = 0.0;
    std::string text;
    std::vector<Value> items;
    std::vector<Member> members;  // in document order, duplicates kept

    // First member named `key`, or null (also for non-objects).
    const Value* find(std::string_view key) const;
};

struct Member {
    std::string key;
    Value value;
};

// The whole text as one value; false with `error` set (reason and byte offset) when
// it is not JSON or nests deeper than any document of ours.
bool parse(std::string_view text, Value& out, std::string& error);

}  // namespace vt::json
