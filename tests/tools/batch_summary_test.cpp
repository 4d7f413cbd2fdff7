// The batch summary as files for other programs: a spreadsheet never takes a name, a warning or
// an error for a formula, while the numbers we write stay numbers; and both files stay UTF-8
// whatever bytes a take's folder or a target's file is named with.
#include "batch_summary.h"

#include <gtest/gtest.h>

#include "json/utf8_text.h"

namespace vtcli {
namespace {

TakeReport measuredTake(const std::string& name, const std::string& target, const std::string& warning) {
    TakeReport take;
    take.name = name;
    take.outcome = TakeOutcome::Done;
    take.result.status = vt::ResultStatus::LowConfidence;
    take.result.sampleRate = 48000.0;
    vt::TrackResult track;
    track.trackId = target;
    track.status = vt::ResultStatus::LowConfidence;
    track.params.delaySamples = -139;
    track.params.fractionalDelay = 0.6;  // -138.4 samples, -2.883 ms
    track.params.polarity = -1;
    track.confidence = 0.25;
    track.warnings = {warning};
    take.result.tracks.push_back(track);
    return take;
}

TakeReport failedTake(const std::string& name, const std::string& target, const std::string& error) {
    TakeReport take;
    take.name = name;
    take.outcome = TakeOutcome::Error;
    take.error = error;
    take.targets = {target};
    return take;
}

TEST(BatchSummary, TextCellsThatASpreadsheetWouldRunAreNeutralised) {
    struct Row {
        std::string raw, cell;
    };
    const Row rows[] = {
        {"=1+2", "'=1+2"},
        {"+cmd", "'+cmd"},
        {"-x", "'-x"},
        {"@SUM(A1)", "'@SUM(A1)"},
        {"\tab", "'\tab"},
        {"\rcr", "\"'\rcr\""},
        {"12A", "12A"},
        {"a=b", "a=b"},
        {"中文 take", "中文 take"},
        {"=HYPERLINK(\"x\",1)", "\"'=HYPERLINK(\"\"x\"\",1)\""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.raw);
        const std::string csv =
            summaryCsv({measuredTake(row.raw, row.raw, row.raw), failedTake(row.raw, row.raw, row.raw)});
        // Our own numbers, negative delays included, are written as numbers.
        EXPECT_NE(csv.find("\n" + row.cell + "," + row.cell + ",done,low_confidence,-2.8833,-138.4000,-1,0.2500," +
                           row.cell + ",,none\n"),
                  std::string::npos)
            << csv;
        EXPECT_NE(csv.find("\n" + row.cell + "," + row.cell + ",error,error,,,,,," + row.cell + ",none\n"),
                  std::string::npos)
            << csv;
    }
}

TEST(BatchSummary, NamesThatAreNotUtf8AreWrittenAsUtf8) {
    const std::vector<TakeReport> takes = {measuredTake("day\xff", "lav\xfe.wav", "lav\xfe.wav：a warning"),
                                           failedTake("t\xc3", "=x\x80.wav", "cannot read /x/\xff")};
    const std::string csv = summaryCsv(takes);
    const std::string json = summaryJson(takes);
    EXPECT_TRUE(vt::json::isValidUtf8(csv)) << csv;
    EXPECT_TRUE(vt::json::isValidUtf8(json)) << json;
    EXPECT_NE(csv.find("\nday\\xff,lav\\xfe.wav,"), std::string::npos) << csv;
    EXPECT_NE(csv.find("\nt\\xc3,'=x\\x80.wav,error,error,,,,,,cannot read /x/\\xff,none\n"), std::string::npos) << csv;
    // In JSON the backslash of the text \xNN is itself escaped.
    EXPECT_NE(json.find(R"("take": "day\\xff", "target": "lav\\xfe.wav")"), std::string::npos) << json;
    EXPECT_NE(json.find(R"("error": "cannot read /x/\\xff")"), std::string::npos) << json;
}

}  // namespace
}  // namespace vtcli
