// Reading a batch manifest: what RFC 4180 allows is read field by field, and a manifest that
// cannot be read whole (an open or stray quote, a NUL byte, a value of the wrong kind) is
// refused whole, naming where, instead of losing or changing takes.
#include "batch_takes.h"

#include <gtest/gtest.h>

namespace vtcli {
namespace {

using namespace std::string_literals;

TEST(Manifest, QuotedCsvFieldsAreReadExactly) {
    std::vector<Take> takes;
    std::string error;
    const std::string text =
        "take,reference,target\n"
        "\"A, \"\"first\"\"\",a/boom.wav,  \"a/lav 1.wav\"  ,a/lav2.wav\n"
        "# a \"quoted\" comment, and an \"open one\n"
        "\"B\nsecond\",b/boom.wav,b/lav.wav\r\n"
        "C,c/boom.wav,c/lav.wav";
    ASSERT_TRUE(parseManifest(text, "", takes, error)) << error;
    ASSERT_EQ(takes.size(), 3u);
    EXPECT_EQ(takes[0].name, "A, \"first\"");
    EXPECT_EQ(takes[0].targets, (std::vector<std::string>{"a/lav 1.wav", "a/lav2.wav"}));
    EXPECT_EQ(takes[1].name, "B\nsecond");
    EXPECT_EQ(takes[1].reference, "b/boom.wav");
    EXPECT_EQ(takes[2].origin, "清单第 6 行");  // the line break inside B's name counts
    EXPECT_EQ(takes[2].targets, (std::vector<std::string>{"c/lav.wav"}));
}

TEST(Manifest, ManifestsThatCannotBeReadWholeAreRefusedWhole) {
    struct Row {
        std::string text, message;
    };
    const std::string head = "take,reference,target\n";
    const std::string ok = "A,a/boom.wav,a/lav.wav\n";
    const std::string json = R"({"take": "A", "reference": "a/boom.wav", "targets": ["a/lav.wav"]})";
    const Row rows[] = {
        // An open quote would swallow every later row into one field.
        {head + ok + "B,b/boom.wav,\"b/lav.wav\nC,c/boom.wav,c/lav.wav\n", "清单第 3 行的引号没有闭合"},
        {head + "B,b/boom.wav,b/l\"a\"v.wav\n" + ok, "清单第 2 行的引号不在字段两端"},
        {head + ok + "\"B\"x,b/boom.wav,b/lav.wav\n", "清单第 3 行的闭合引号之后只能是逗号或行尾"},
        {head + ok + "B,b/boom.wav,b/lav\0.wav\n"s, "清单第 3 行含有 NUL 字节"},
        {"\xff\xfet\0a\0k\0e\0"s, "清单第 1 行含有 NUL 字节"},  // a UTF-16 export
        {"[" + json + R"(, {"take": 12, "reference": "b/boom.wav", "targets": ["b/lav.wav"]}])",
         "清单第 2 条的 \"take\" 须为字符串，收到数字"},
        {R"([{"name": true, "reference": "b/boom.wav", "targets": ["b/lav.wav"]}])",
         "清单第 1 条的 \"name\" 须为字符串，收到布尔值"},
        {R"([{"take": "B", "reference": ["b/boom.wav"], "targets": ["b/lav.wav"]}])",
         "清单第 1 条的 \"reference\" 须为字符串，收到数组"},
        {R"([{"take": "B", "reference": "b/boom.wav", "targets": "b/lav.wav"}])",
         "清单第 1 条的 \"targets\" 须为字符串数组，收到字符串"},
        {R"([{"take": "B", "reference": "b/boom.wav", "targets": ["b/lav.wav", 5, null]}])",
         "清单第 1 条的 \"targets\" 第 2 项须为非空字符串，收到数字"},
        {R"([{"take": "B", "reference": "b/boom.wav", "targets": ["b/lav.wav", ""]}])",
         "第 2 项须为非空字符串，收到空字符串"},
        {R"([{"take": "B", "reference": "b/boom.wav", "targets": ["b/lav\u0000.wav"]}])",
         "清单第 1 条的 \"targets\" 第 1 项含有 NUL 字节"},
        {R"([{"take": "B\u0000C", "reference": "b/boom.wav", "targets": ["b/lav.wav"]}])",
         "清单第 1 条的 \"take\" 含有 NUL 字节"},
        {"[" + json + ", \"B\"]", "清单第 2 条须为对象，收到字符串"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.message);
        std::vector<Take> takes;
        std::string error;
        EXPECT_FALSE(parseManifest(row.text, "", takes, error));
        EXPECT_NE(error.find(row.message), std::string::npos) << error;
        EXPECT_TRUE(takes.empty());
    }
}

}  // namespace
}  // namespace vtcli
