// The names a recorder gives its channels, and inputs that choose channels.
#include "channels.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace vtcli {
namespace {

namespace fs = std::filesystem;

// One case of the naming rule. The expected names hold one entry for each channel of the file,
// with an empty string for a channel that has no name.
struct NamesCase {
    const char* what;
    std::string ixml, bext;
    int channels;
    std::vector<std::string> names;
};

TEST(ChannelNames, FromIxmlElseBext) {
    const std::string track =
        "<TRACK><CHANNEL_INDEX>%C</CHANNEL_INDEX><INTERLEAVE_INDEX>%I</INTERLEAVE_INDEX>"
        "<NAME>%N</NAME></TRACK>";
    // Fills in one TRACK element. The name goes in last, so nothing in it can be taken for one of
    // the other placeholders.
    auto t = [&](const std::string& c, const std::string& i, const std::string& n) {
        std::string s = track;
        s.replace(s.find("%C"), 2, c);
        s.replace(s.find("%I"), 2, i);
        s.replace(s.find("%N"), 2, n);
        return s;
    };
    // In the first case LAV1 has channel index 5 but interleave index 2, so it names the second of
    // three channels; the channel index counts only when the interleave index is absent. Names
    // lose the blanks around them and XML escapes are decoded.
    const std::vector<NamesCase> cases = {
        {"interleave index places the track",
         "<TRACK_LIST>" + t("5", "2", "LAV1") + t("1", "1", "BOOM") + "</TRACK_LIST>",
         "",
         3,
         {"BOOM", "LAV1", ""}},
        {"channel index without interleave index",
         "<TRACK_LIST><TRACK><CHANNEL_INDEX>2</CHANNEL_INDEX><NAME> Lav &amp; Co </NAME></TRACK></TRACK_LIST>",
         "",
         2,
         {"", "Lav & Co"}},
        {"index beyond the file is ignored", "<TRACK_LIST>" + t("9", "9", "X") + "</TRACK_LIST>", "", 2, {"", ""}},
        {"bext when iXML names nothing",
         "<TRACK_LIST></TRACK_LIST>",
         "sTRK1=BOOM\r\nsTRK3=LAV2\r\nsNOTE=x\r\n",
         3,
         {"BOOM", "", "LAV2"}},
        {"iXML wins over bext", "<TRACK_LIST>" + t("1", "1", "BOOM") + "</TRACK_LIST>", "sTRK1=OTHER\r\n", 1, {"BOOM"}},
        {"nothing named", "", "", 2, {"", ""}},
    };
    for (const auto& c : cases) EXPECT_EQ(channelNamesFrom(c.ixml, c.bext, c.channels), c.names) << c.what;
}

TEST(ChannelSelection, ResolvesNumbersAndNamesAndRefusesTheRest) {
    // "LAV" and "lav" are the same name when case is ignored, so neither can be chosen by name.
    // The fifth channel has no name and can be reached only by number.
    const std::vector<std::string> names{"BOOM", "LAV1", "LAV", "lav", ""};
    struct Row {
        const char* selection;
        std::vector<int> channels;  // empty: refused
        const char* message;
    };
    // Selections count from 1 and results from 0, in the order written: "5,Lav1, 1" gives 4, 1, 0,
    // with the blank after the comma ignored. "2,Lav1" is refused because both items lead to index
    // 1.
    const std::vector<Row> rows = {
        {"1", {0}, ""},
        {"boom", {0}, ""},
        {"5,Lav1, 1", {4, 1, 0}, ""},
        {"6", {}, "没有声道 6"},
        {"0", {}, "没有声道 0"},
        {"LAV9", {}, "中没有名为 LAV9 的轨道"},
        {"LAV", {}, "中有多个声道名为 LAV 的轨道"},
        {"2,Lav1", {}, "被选择了两次"},
        {"1,", {}, "空项"},
    };
    for (const auto& row : rows) {
        std::vector<int> channels;
        std::string error;
        const bool ok = resolveSelection("take.wav", row.selection, names, channels, error);
        if (row.channels.empty()) {
            EXPECT_FALSE(ok) << row.selection;
            EXPECT_NE(error.find(row.message), std::string::npos) << row.selection << ": " << error;
        } else {
            EXPECT_TRUE(ok) << row.selection << ": " << error;
            EXPECT_EQ(channels, row.channels) << row.selection;
        }
    }
}

// A label must lead back to the same channel when typed as a selection, so a name that is shared
// or made only of digits gives way to the channel's number, counted from 1.
TEST(ChannelSelection, LabelsAreUniqueNamesElseNumbers) {
    const std::vector<std::string> names{"BOOM", "LAV", "lav", "", "7"};
    EXPECT_EQ(channelLabel(names, 0), "BOOM");
    EXPECT_EQ(channelLabel(names, 1), "2");
    EXPECT_EQ(channelLabel(names, 3), "4");
    EXPECT_EQ(channelLabel(names, 4), "5");  // a name of digits would read as channel 7
    EXPECT_TRUE(matchesPattern("*boom*", "12A_T1_BOOM"));
    // The pattern has to cover the whole name; without a star, "boom" does not match a name that
    // merely begins with it.
    EXPECT_FALSE(matchesPattern("boom", "BOOM2"));
}

// A name that exists as given is a whole file, even with a colon in it.
TEST(ChannelSelection, ColonInAFileNameThatExists) {
    const fs::path dir = fs::temp_directory_path() / ("vt-channels-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string plain = (dir / "take.wav").string(), colon = (dir / "take.wav:2").string();
    std::ofstream(plain) << "x";
    // Only take.wav exists at this point, so the text after the colon is read as a selection.
    EXPECT_EQ(splitInputSpec(plain + ":2").path, plain);
    EXPECT_EQ(splitInputSpec(plain + ":2").selection, "2");
    EXPECT_EQ(splitInputSpec(plain + ":BOOM").selection, "BOOM");
    std::ofstream(colon) << "x";
    // This is the same string that was split above. Now that a file with exactly this name exists,
    // it is taken whole and selects nothing.
    EXPECT_EQ(splitInputSpec(colon).path, colon);
    EXPECT_EQ(splitInputSpec(colon).selection, "");
    EXPECT_EQ(splitInputSpec(colon + ":1").path, colon);
    // Neither form exists here, so the string stays whole as the path.
    EXPECT_EQ(splitInputSpec((dir / "missing.wav:1").string()).path, (dir / "missing.wav:1").string());
    EXPECT_EQ(splitInputSpec(plain + ":").selection, "");
    fs::remove_all(dir);
}

}  // namespace
}  // namespace vtcli
