/*
 * Pins down the text form of Json in both directions. Two tables drive the bulk of it, one from
 * values to their dump and one from faulty texts to the exact error message with its byte offset.
 * Single tests then cover nesting, lenient reading, lookups that miss, changes of kind and a round
 * trip. Several of them check a parsed or modified value through dump(), so a change in the writer
 * can make tests of the parser fail too.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "comma_decimals.h"
#include "support/json.h"

namespace {

using vtl::Json;

// The name becomes part of the generated test's name, so it has to be unique within the table and
// made of letters and digits.
struct DumpCase {
    const char* name;
    Json value;
    const char* text;
};

class JsonDump : public testing::TestWithParam<DumpCase> {};

TEST_P(JsonDump, WritesCompactText) { EXPECT_EQ(GetParam().value.dump(), GetParam().text); }

Json sample() {
    Json o;
    // The keys go in as z, a, m and are expected back as a, m, z, so the output order does not
    // depend on insertion.
    o.set("z", Json::number(1));
    o.set("a", Json::boolean(false));
    Json arr;
    arr.push(Json());
    arr.push(Json::string("x"));
    o.set("m", arr);
    return o;
}

INSTANTIATE_TEST_SUITE_P(
    Values, JsonDump,
    testing::Values(DumpCase{"integral", Json::number(3.0), "3"}, DumpCase{"negativeZero", Json::number(-0.0), "0"},
                    DumpCase{"twoPow53", Json::number(9007199254740992.0), "9007199254740992"},
                    DumpCase{"belowTwoPow53", Json::number(-9007199254740991.0), "-9007199254740991"},
                    DumpCase{"tenth", Json::number(0.1), "0.10000000000000001"},
                    DumpCase{"tiny", Json::number(5e-324), "4.9406564584124654e-324"},
                    DumpCase{"infinity", Json::number(std::numeric_limits<double>::infinity()), "null"},
                    DumpCase{"nan", Json::number(std::nan("")), "null"},
                    DumpCase{"escapes", Json::string("\t\n\r\"\\/\b\f\x01\x1f\x7f"),
                             "\"\\t\\n\\r\\\"\\\\/\\u0008\\u000c\\u0001\\u001f\x7f\""},
                    DumpCase{"utf8PassesThrough", Json::string("中文"), "\"中文\""},
                    DumpCase{"sortedKeysNoBlanks", sample(), "{\"a\":false,\"m\":[null,\"x\"],\"z\":1}"},
                    DumpCase{"emptyContainers", Json::array(), "[]"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JsonDump, IsLocaleIndependent) {
    // Must stay alive through the whole test, because its destructor switches the numeric locale
    // back to "C".
    const vt::testing::CommaDecimals comma;
    if (!comma.active()) GTEST_SKIP() << "no locale with a decimal comma can be had here";
    EXPECT_EQ(Json::number(0.5).dump(), "0.5");
    Json v;
    // A reader that followed the locale would stop at the point and see 2 instead of 2.25.
    ASSERT_TRUE(Json::parse("2.25", v));
    EXPECT_EQ(v.numberValue, 2.25);
}

struct ErrorCase {
    const char* name;
    std::string text;
    const char* error;
};

class JsonParseError : public testing::TestWithParam<ErrorCase> {};

TEST_P(JsonParseError, ReportsFirstFailureAndKeepsOutput) {
    // Starts with a value of its own, so a parser that stored a partial result before failing
    // would be noticed.
    Json out = Json::string("kept");
    std::string error;
    EXPECT_FALSE(Json::parse(GetParam().text, out, &error));
    EXPECT_EQ(error, GetParam().error);
    EXPECT_EQ(out.dump(), "\"kept\"");
}

INSTANTIATE_TEST_SUITE_P(Texts, JsonParseError,
                         testing::Values(ErrorCase{"empty", "", "unexpected end at 0"},
                                         ErrorCase{"blanksOnly", "  \n", "unexpected end at 3"},
                                         ErrorCase{"trailing", "[1, 2] x", "trailing characters at 7"},
                                         ErrorCase{"twoValues", "1 2", "trailing characters at 2"},
                                         ErrorCase{"badNumberDash", "1-2", "bad number at 0"},
                                         ErrorCase{"badNumberDots", "[1.2.3]", "bad number at 1"},
                                         ErrorCase{"loneMinus", "-", "bad number at 0"},
                                         ErrorCase{"exponentWithoutDigits", "1e", "bad number at 0"},
                                         ErrorCase{"plusLeading", "+1", "unexpected character at 0"},
                                         ErrorCase{"badLiteral", "[tru]", "bad literal at 1"},
                                         ErrorCase{"literalPrefixOnlyChecked", "nullx", "trailing characters at 4"},
                                         ErrorCase{"trailingCommaArray", "[1,]", "unexpected character at 3"},
                                         ErrorCase{"arraySeparator", "[1 2]", "expected ',' or ']' at 3"},
                                         ErrorCase{"unclosedArray", "[1", "expected ',' or ']' at 2"},
                                         ErrorCase{"objectSeparator", "{\"a\":1 \"b\":2}", "expected ',' or '}' at 7"},
                                         ErrorCase{"missingKey", "{\"a\":1,", "expected key at 7"},
                                         ErrorCase{"keyNotString", "{a:1}", "expected string at 1"},
                                         ErrorCase{"missingColon", "{\"a\" 1}", "expected ':' at 5"},
                                         ErrorCase{"unterminated", "\"abc", "unterminated string at 4"},
                                         ErrorCase{"backslashAtEnd", "\"ab\\", "unterminated string at 4"},
                                         ErrorCase{"rawTab", "\"a\tb\"", "control character in string at 2"},
                                         ErrorCase{"badEscape", "\"\\x\"", "bad escape at 2"},
                                         ErrorCase{"shortU", "\"\\u12\"", "short \\u escape at 3"},
                                         ErrorCase{"badHex", "\"\\u12g4\"", "bad hex digit at 5"},
                                         ErrorCase{"loneHighSurrogate", "\"\\ud83d\"", "lone surrogate at 7"},
                                         ErrorCase{"badLowSurrogate", "\"\\ud83d\\u0041\"", "bad surrogate at 9"},
                                         ErrorCase{"unexpected", "]", "unexpected character at 0"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(JsonParse, NestingLimitCountsTheTopValue) {
    // Builds n arrays inside one another: 3 gives "[[[]]]".
    const auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
    Json v;
    EXPECT_TRUE(Json::parse(nested(Json::kMaxDepth), v));
    std::string error;
    // The brackets at offsets 0 to 63 are accepted, and the 65th, at offset 64, is the one
    // refused.
    EXPECT_FALSE(Json::parse(nested(Json::kMaxDepth + 1), v, &error));
    EXPECT_EQ(error, "nesting too deep at 64");
    // A scalar inside the deepest array is one value too many as well.
    EXPECT_FALSE(Json::parse(std::string(64, '[') + "1" + std::string(64, ']'), v, &error));
    // Deep input far beyond the limit fails cleanly instead of exhausting the stack.
    EXPECT_FALSE(Json::parse(std::string(1000000, '['), v, &error));
    EXPECT_EQ(error, "nesting too deep at 64");
}

TEST(JsonParse, ReadsDocumentWithEveryKind) {
    Json v;
    // The reader accepts more than the JSON grammar does: -.5 has no digit before the point and 01
    // has a leading zero, yet both are read as numbers.
    ASSERT_TRUE(
        Json::parse(" {\"s\":\"a\\u00e9\\ud83d\\ude00\\/\", \"n\":[-.5, 01, 1e5, true, false, null],"
                    " \"a\":1, \"a\":2, \"lo\":\"\\udc00\"} ",
                    v));
    EXPECT_EQ(v["s"].asString(), "a\xc3\xa9\xf0\x9f\x98\x80/");
    EXPECT_EQ(v["n"].at(0).numberValue, -0.5);
    EXPECT_EQ(v["n"].at(1).numberValue, 1.0);
    EXPECT_EQ(v["n"].at(2).numberValue, 100000.0);
    EXPECT_TRUE(v["n"].at(3).booleanValue);
    EXPECT_TRUE(v["n"].at(5).isNull());
    EXPECT_EQ(v["a"].numberValue, 2.0);  // a repeated key replaces the earlier value
    // The keys are s, n, a and lo, with the repeated a counted once.
    EXPECT_EQ(v.size(), 4u);
    EXPECT_EQ(v["lo"].asString(), "\xed\xb0\x80");  // a lone low surrogate is encoded as is
}

TEST(JsonParse, HugeExponentReadsAsInfinityAndWritesNull) {
    Json v;
    // The exponent is beyond the range of a double, but that is not a parse error. Such a number
    // does not survive a round trip, since it is written as null.
    ASSERT_TRUE(Json::parse("[1e999]", v));
    EXPECT_TRUE(std::isinf(v.at(0).numberValue));
    EXPECT_EQ(v.dump(), "[null]");
}

TEST(JsonRead, MissingOrMistypedReadsAsNullOrEmpty) {
    Json v;
    ASSERT_TRUE(Json::parse("{\"k\":[1],\"s\":5}", v));
    EXPECT_TRUE(v["missing"].isNull());
    // Looking up a key in an array gives null, just as an index past the end or an index into an
    // object does below. Lookups can therefore be chained without checking the kind at each step.
    EXPECT_TRUE(v["k"]["x"].isNull());
    EXPECT_TRUE(v["k"].at(1).isNull());
    EXPECT_TRUE(v.at(0).isNull());
    // A number is not converted to text: the result is empty, not "5".
    EXPECT_EQ(v["s"].asString(), "");
    EXPECT_FALSE(v["k"].has("x"));
    EXPECT_TRUE(v.has("k"));
}

TEST(JsonWrite, SetAndPushReplaceOtherKinds) {
    Json v = Json::number(4);
    // Pushing to a number drops the 4 and starts an array. The set below likewise drops that array
    // and starts an object.
    v.push(Json::number(1));
    EXPECT_EQ(v.dump(), "[1]");
    v.set("k", Json::string("a"));
    v.set("k", Json::string("b"));
    EXPECT_EQ(v.dump(), "{\"k\":\"b\"}");
    Json copy = v;
    copy.set("k", Json());
    EXPECT_EQ(v.dump(), "{\"k\":\"b\"}");  // copies are deep
}

TEST(JsonRoundTrip, DumpParsesBackToTheSameText) {
    // Already in the form dump() writes, with sorted keys, no blanks and 17-digit numbers, or the
    // comparison could not hold. It also carries the largest finite double, an escaped NUL, an
    // empty key and the byte 0xff, which is not valid UTF-8 and passes through unchanged.
    const std::string text =
        "{\"a\":[0.10000000000000001,-3,1.7976931348623157e+308,\"\\u0000\\u001f\\\"\xff\"],\"b\":{\"\":{}}}";
    Json v;
    ASSERT_TRUE(Json::parse(text, v));
    EXPECT_EQ(v.dump(), text);
}

}  // namespace
