// Text from file names made fit for JSON: UTF-8 stays as it is, every byte outside a
// well-formed sequence becomes `\xNN`, and the result is UTF-8 that escaping leaves alone.
#include "json/utf8_text.h"

#include <gtest/gtest.h>

namespace vt::json {
namespace {

TEST(Utf8Text, InvalidBytesAreEscapedAndValidTextIsKept) {
    struct Row {
        std::string raw, escaped;
    };
    const Row rows[] = {
        {"lav.wav", "lav.wav"},
        {"中文 é ok 𝄞", "中文 é ok 𝄞"},
        {"\\x41 stays", "\\x41 stays"},  // valid text is never touched
        {"lav\xff.wav", "lav\\xff.wav"},
        {"\x80", "\\x80"},                             // stray continuation byte
        {"a\xc3", "a\\xc3"},                           // truncated at the end
        {"\xe4\xb8z", "\\xe4\\xb8z"},                  // truncated before an ASCII byte
        {"\xc0\xaf", "\\xc0\\xaf"},                    // overlong '/'
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},           // surrogate
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},  // above U+10FFFF
        {"é\xfe中\xff", "é\\xfe中\\xff"},              // valid sequences around invalid bytes survive
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.escaped);
        EXPECT_EQ(isValidUtf8(row.raw), row.raw == row.escaped);
        const std::string escaped = escapedInvalidUtf8(row.raw);
        EXPECT_EQ(escaped, row.escaped);
        EXPECT_TRUE(isValidUtf8(escaped));
        EXPECT_EQ(escapedInvalidUtf8(escaped), escaped);
    }
}

}  // namespace
}  // namespace vt::json
