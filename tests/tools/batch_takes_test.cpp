// Reading a batch manifest: what RFC 4180 allows is read field by field, and a manifest that
// cannot be read whole (an open or stray quote, a NUL byte, a value of the wrong kind) is
// refused whole, naming where, instead of losing or changing takes.
#include "batch_takes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace vtcli {
namespace {

using namespace std::string_literals;

// Each awkward thing the reader must cope with stands in one text: doubled quotes, a comma and a
// line break inside quotes, blanks around a quoted field, a comment with an unpaired quote, a CRLF
// ending, and a last row with no line ending.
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
    // The outer quotes go, the comma inside them does not split the field, and each doubled quote
    // becomes one.
    EXPECT_EQ(takes[0].name, "A, \"first\"");
    // Blanks outside the quotes are dropped while the one inside "a/lav 1.wav" stays. The row has
    // four fields under a three-column header, and the fourth still counts as a target.
    EXPECT_EQ(takes[0].targets, (std::vector<std::string>{"a/lav 1.wav", "a/lav2.wav"}));
    EXPECT_EQ(takes[1].name, "B\nsecond");
    // Had the open quote in the comment line been taken for a real one, it would have swallowed
    // the start of this row and the reference would be wrong.
    EXPECT_EQ(takes[1].reference, "b/boom.wav");
    EXPECT_EQ(takes[2].origin, "清单第 6 行");  // the line break inside B's name counts
    EXPECT_EQ(takes[2].targets, (std::vector<std::string>{"c/lav.wav"}));
}

// Most rows hold a good take beside the bad one, so the check for an empty list shows that takes
// already read are dropped too, not just the faulty one.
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
        // Only a part of the message is compared, so the wording around it may change, but the
        // line or entry number and the kind received may not.
        EXPECT_NE(error.find(row.message), std::string::npos) << error;
        EXPECT_TRUE(takes.empty());
    }
}

}  // namespace
}  // namespace vtcli

namespace vtcli {
namespace {

// A take's own mode and search range: named header columns in CSV (the other columns keep
// their places, so manifests without them read as before), keys in JSON.
TEST(Manifest, TakesMaySetTheirOwnModeAndSearchRange) {
    struct Row {
        const char* what;
        std::string text;
        // An empty optional means the take sets nothing itself, which is different from setting a
        // default: the batch's options then apply.
        std::optional<std::string> mode;
        std::optional<double> maxDelayMs;
        std::vector<std::string> targets;
        const char* error;  // of the take, or "" for none
    };
    // Header names match in any case, but the mode value does not: "Dynamic" is an error. A cell
    // holding the word "mode" under a target column is simply a path. When option columns stand
    // between the others, the remaining columns keep their roles, so A, b.wav and l1.wav are still
    // found.
    const std::vector<Row> rows = {
        {"no header: positions as before", "A,b.wav,l1.wav,l2.wav\n", {}, {}, {"l1.wav", "l2.wav"}, ""},
        {"header without option columns",
         "take,reference,target,target\nA,b.wav,mode,l2.wav\n",
         {},
         {},
         {"mode", "l2.wav"},
         ""},
        {"both columns after the targets",
         "take,reference,target,mode,max_delay_ms\nA,b.wav,l1.wav,dynamic,40\n",
         "dynamic",
         40.0,
         {"l1.wav"},
         ""},
        {"columns between, any case",
         "Take,MODE,reference,Max_Delay_Ms,target\nA,static,b.wav,12.5,l1.wav\n",
         "static",
         12.5,
         {"l1.wav"},
         ""},
        {"empty cells: the batch's options",
         "take,reference,target,mode,max_delay_ms\nA,b.wav,l1.wav,,\n",
         {},
         {},
         {"l1.wav"},
         ""},
        {"a mode that does not exist",
         "take,reference,target,mode\nA,b.wav,l1.wav,Dynamic\n",
         {},
         {},
         {"l1.wav"},
         "的 mode 须为 static 或 dynamic"},
        {"a range out of bounds",
         "take,reference,target,max_delay_ms\nA,b.wav,l1.wav,20000\n",
         {},
         {},
         {"l1.wav"},
         "的 max_delay_ms 须为正数"},
        {"a range that is not a number",
         "take,reference,target,max_delay_ms\nA,b.wav,l1.wav,40ms\n",
         {},
         {},
         {"l1.wav"},
         "的 max_delay_ms 须为正数"},
        {"JSON keys",
         R"([{"take": "A", "reference": "b.wav", "targets": ["l1.wav"], "mode": "dynamic", "max_delay_ms": 40}])",
         "dynamic",
         40.0,
         {"l1.wav"},
         ""},
        {"JSON range out of bounds",
         R"([{"take": "A", "reference": "b.wav", "targets": ["l1.wav"], "max_delay_ms": -1}])",
         {},
         {},
         {"l1.wav"},
         "的 max_delay_ms 须为正数"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<Take> takes;
        std::string error;
        // A bad mode or range does not stop the manifest: parsing succeeds, the take is kept with
        // its name, reference and targets, and the error is stored in the take itself.
        ASSERT_TRUE(parseManifest(row.text, "", takes, error)) << error;
        ASSERT_EQ(takes.size(), 1u);
        EXPECT_EQ(takes[0].name, "A");
        EXPECT_EQ(takes[0].reference, "b.wav");
        EXPECT_EQ(takes[0].targets, row.targets);
        // Mode and range are compared only for takes without an error, so the rows for bad values
        // leave those two fields unchecked.
        if (*row.error == '\0') {
            EXPECT_EQ(takes[0].error, "");
            EXPECT_EQ(takes[0].mode, row.mode);
            EXPECT_EQ(takes[0].maxDelayMs, row.maxDelayMs);
        } else {
            EXPECT_NE(takes[0].error.find(row.error), std::string::npos) << takes[0].error;
        }
    }
    // A value of the wrong kind in JSON stops the manifest, as for the other keys.
    std::vector<Take> takes;
    std::string error;
    // The number 1 as a mode is the wrong kind of value and refuses the whole manifest, whereas a
    // string that names no mode, like "Dynamic" above, only marks its own take.
    EXPECT_FALSE(
        parseManifest(R"([{"take": "A", "reference": "b.wav", "targets": ["l.wav"], "mode": 1}])", "", takes, error));
    EXPECT_NE(error.find("\"mode\" 须为字符串"), std::string::npos) << error;
    // The string "40" is not converted to a number in JSON, although a CSV cell with the same text
    // is read as 40.
    EXPECT_FALSE(parseManifest(R"([{"take": "A", "reference": "b.wav", "targets": ["l.wav"], "max_delay_ms": "40"}])",
                               "", takes, error));
    EXPECT_NE(error.find("\"max_delay_ms\" 须为数字"), std::string::npos) << error;
}

// Recorders write names in upper case; a pattern that matches nothing names what it saw.
TEST(TakesFromFolders, PatternsIgnoreCaseAndAMissNamesTheFiles) {
    namespace fs = std::filesystem;
    // The process id keeps test processes running at the same time out of each other's folders;
    // the removal that follows clears what an earlier process with the same id may have left.
    const fs::path root = fs::temp_directory_path() / ("vt-takes-" + std::to_string(::getpid()));
    fs::remove_all(root);
    // Only 12A has a file that matches *boom*, so 12B is the folder that must report a miss.
    for (const char* f : {"12A/12A_T1_BOOM.WAV", "12A/12A_T1_LAV1.WAV", "12B/12B_T1_MIX.WAV", "12B/12B_T1_LAV1.WAV"}) {
        fs::create_directories((root / f).parent_path());
        std::ofstream(root / f) << "x";
    }
    // Creates extra10.wav to extra21.wav. With the MIX and LAV1 files, 12B then holds 14 files,
    // and two-digit numbers make name order equal to numeric order.
    for (int i = 0; i < 12; ++i) std::ofstream(root / "12B" / ("extra" + std::to_string(10 + i) + ".wav")) << "x";
    std::vector<Take> takes;
    std::string error;
    // The pattern is in lower case and the files in upper case. The call succeeds although 12B has
    // no reference, because the miss is recorded in that take alone.
    ASSERT_TRUE(takesFromFolders(root.string(), "*boom*", "", "", takes, error)) << error;
    ASSERT_EQ(takes.size(), 2u);
    EXPECT_EQ(takes[0].error, "");
    EXPECT_EQ(fs::path(takes[0].reference).filename(), "12A_T1_BOOM.WAV");
    ASSERT_EQ(takes[0].targets.size(), 1u);
    // The files are listed in name order, LAV1 before MIX, although MIX was created first.
    EXPECT_NE(takes[1].error.find("其中的音频文件：12B_T1_LAV1.WAV、12B_T1_MIX.WAV、extra10.wav"), std::string::npos)
        << takes[1].error;
    // Many files are shortened, with their count.
    EXPECT_NE(takes[1].error.find(" 等 14 个）"), std::string::npos) << takes[1].error;
    // extra21.wav is the last of the 14 in name order, so its absence shows that the list was
    // really cut short.
    EXPECT_EQ(takes[1].error.find("extra21.wav"), std::string::npos) << takes[1].error;
    fs::remove_all(root);
}

}  // namespace
}  // namespace vtcli
