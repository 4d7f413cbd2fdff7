// The batch command end to end: takes from a manifest or from a folder per take,
// per-take output folders and the summary, resuming, per-take failures that leave
// nothing behind while the others complete, shards, and the progress bar, which only
// a terminal sees. Also: --jobs never changes a result document.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <sstream>

#include "cli_fixture.h"

namespace vt::clitest {
namespace {

class Batch : public Cli {
protected:
    // A take folder with a boom and two lavaliers, the first `delay` samples late, the
    // second 12 samples late and inverted.
    void writeTake(const std::string& take, double delay, double seconds = 2.0, int lavRate = 48000) {
        fs::create_directories(dir / take);
        const auto n = static_cast<long long>(48000 * seconds);
        auto boom = testing::whiteNoise(n, static_cast<std::uint32_t>(21 + static_cast<long long>(delay)), 0.2f);
        writeWav(take + "/boom.wav", {boom}, 48000);
        writeWav(take + "/lav1.wav", {testing::scaled(testing::delayed(boom, delay), 0.7f)}, lavRate);
        writeWav(take + "/lav2.wav", {testing::scaled(testing::delayed(boom, 12.0), -0.6f)}, 48000);
    }
    std::string batch(const std::string& source, const std::string& extra = "") const {
        return "batch " + source + " -o " + path("out") + " --max-delay-ms 20 " + extra;
    }
    // The summary's rows as take/target -> the rest of the line.
    std::map<std::string, std::vector<std::string>> summaryRows(const std::string& name = "summary.csv") const {
        std::map<std::string, std::vector<std::string>> rows;
        std::istringstream in(slurp(dir / "out" / name));
        std::string line;
        std::getline(in, line);
        EXPECT_EQ(line, "take,target,outcome,status,delay_ms,delay_samples,polarity,confidence,warnings,error,written");
        while (std::getline(in, line)) {
            // Quoted fields may hold commas and doubled quotes.
            std::vector<std::string> fields(1);
            bool quoted = false;
            for (std::size_t i = 0; i < line.size(); ++i) {
                const char c = line[i];
                if (c == '"' && quoted && i + 1 < line.size() && line[i + 1] == '"') fields.back() += line[++i];
                else if (c == '"') quoted = !quoted;
                else if (c == ',' && !quoted) fields.emplace_back();
                else fields.back() += c;
            }
            rows[fields.at(0) + "/" + fields.at(1)] = fields;
        }
        return rows;
    }
    std::set<std::string> entries(const fs::path& folder) const {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
        return names;
    }
};

TEST_F(Batch, ManifestTakesGetFoldersLikeAlignAndOneSummary) {
    writeTake("a", 30.4);
    writeTake("b", -17.0);
    std::ofstream(path("takes.csv")) << "take,reference,targets\n"
                                        "# the first day\n"
                                        "A,a/boom.wav,a/lav1.wav,a/lav2.wav\n"
                                        "\"B, second\",b/boom.wav,b/lav1.wav,b/lav2.wav\r\n";
    std::ofstream(path("takes.json")) << R"({"takes": [
        {"take": "A", "reference": "a/boom.wav", "targets": ["a/lav1.wav", "a/lav2.wav"]},
        {"take": "B, second", "reference": ")"
                                      << path("b/boom.wav") << R"(", "targets": ["b/lav1.wav", "b/lav2.wav"]}]})";

    std::string firstSummary;
    for (const std::string manifest : {"takes.csv", "takes.json"}) {
        SCOPED_TRACE(manifest);
        fs::remove_all(dir / "out");
        const CliRun r = run(batch("--manifest " + path(manifest), "--jobs 3"));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(entries(dir / "out"),
                  (std::set<std::string>{"A", "B, second", "index.html", "summary.csv", "summary.json"}));
        EXPECT_EQ(entries(dir / "out" / "A"),
                  (std::set<std::string>{".veltrane-align-take", "lav1.wav", "lav2.wav", "result.json"}));
        const auto rows = summaryRows();
        ASSERT_EQ(rows.size(), 4u);
        struct Expect {
            std::string key;
            double samples;
            int polarity;
        };
        for (const Expect& e :
             {Expect{"A/lav1.wav", 30.4, 1}, Expect{"A/lav2.wav", 12.0, -1}, Expect{"B, second/lav1.wav", -17.0, 1}}) {
            const auto& row = rows.at(e.key);
            EXPECT_EQ(row[2], "done");
            EXPECT_EQ(row[3], "ready");
            EXPECT_NEAR(std::stod(row[5]), e.samples, 0.1) << e.key;
            EXPECT_NEAR(std::stod(row[4]), e.samples / 48.0, 0.1 / 48.0);
            EXPECT_EQ(std::stoi(row[6]), e.polarity);
        }
        const std::string json = slurp(dir / "out" / "summary.json");
        EXPECT_NE(json.find("\"all_ready\": true"), std::string::npos);
        EXPECT_NE(json.find("\"take\": \"B, second\", \"target\": \"lav1.wav\", \"outcome\": \"done\", "
                            "\"status\": \"ready\", \"delay_ms\": -0.354"),
                  std::string::npos)
            << json;
        if (firstSummary.empty()) firstSummary = json;
        EXPECT_EQ(json, firstSummary);
    }
}

TEST_F(Batch, FinishedTakesAreSkippedAndChangedOnesNeedOverwrite) {
    writeTake("t1", 8.0);
    writeTake("t2", 9.0);
    const std::string args = batch("--takes-dir " + dir.string() + " --reference-pattern 'boom*'");
    ASSERT_EQ(run(args).status, 0);
    const auto stamp = fs::last_write_time(dir / "out" / "t1" / "result.json");

    CliRun r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(fs::last_write_time(dir / "out" / "t1" / "result.json"), stamp);
    EXPECT_EQ(summaryRows().at("t1/lav1.wav")[2], "skipped");
    EXPECT_NEAR(std::stod(summaryRows().at("t1/lav1.wav")[5]), 8.0, 0.1);

    // An interrupted take: its folder lacks a file, and it is made again without --overwrite.
    fs::remove(dir / "out" / "t2" / "lav2.wav");
    r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(summaryRows().at("t2/lav2.wav")[2], "done");
    EXPECT_TRUE(fs::exists(dir / "out" / "t2" / "lav2.wav"));

    // New audio for t1: its old folder is not these inputs' result and is kept without --overwrite.
    writeTake("t1", 5.0);
    r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("已存在且不是这些输入的结果；使用 --overwrite 允许替换"), std::string::npos) << r.err;
    EXPECT_EQ(fs::last_write_time(dir / "out" / "t1" / "result.json"), stamp);
    EXPECT_EQ(summaryRows().at("t2/lav1.wav")[2], "skipped");

    r = run(args + " --overwrite");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(summaryRows().at("t1/lav1.wav")[2], "done");
    EXPECT_NEAR(std::stod(summaryRows().at("t1/lav1.wav")[5]), 5.0, 0.1);
    EXPECT_EQ(summaryRows().at("t2/lav1.wav")[2], "done");
}

TEST_F(Batch, BadTakesAreReportedAndLeaveNothingWhileTheOthersComplete) {
    writeTake("good", 14.0);
    writeTake("rates", 14.0, 2.0, 44100);
    writeTake("long", 14.0, 12.0);  // its aligned files exceed the file-size limit below
    std::ofstream(path("takes.csv")) << "good,good/boom.wav,good/lav1.wav,good/lav2.wav\n"
                                        "missing,good/boom.wav,good/nowhere.wav\n"
                                        "rates,rates/boom.wav,rates/lav1.wav\n"
                                        "short,good/boom.wav\n"
                                        "good,good/boom.wav,good/lav2.wav\n"
                                        "long,long/boom.wav,long/lav1.wav\n"
                                        "../escape,good/boom.wav,good/lav1.wav\n";
    // 1000 KiB: the 2 s takes (about 290 kB per file) fit, the 12 s one does not.
    const CliRun r = run(batch("--manifest " + path("takes.csv")), "ulimit -f 1000; ");
    EXPECT_EQ(r.status, 1) << r.err;

    EXPECT_EQ(entries(dir / "out"), (std::set<std::string>{"good", "index.html", "summary.csv", "summary.json"}));
    EXPECT_EQ(entries(dir / "out" / "good"),
              (std::set<std::string>{".veltrane-align-take", "lav1.wav", "lav2.wav", "result.json"}));
    const std::string csv = slurp(dir / "out" / "summary.csv");
    struct Expect {
        std::string row, text;
    };
    const std::vector<Expect> expected = {
        {"good,lav1.wav,done,ready,", ""},
        {"missing,nowhere.wav,error,error,", "无法读取音频文件"},
        {"rates,lav1.wav,error,error,", "采样率不一致"},
        {"short,,error,error,", "清单第 4 行只有 2 列，至少需要 3 列"},
        {"good,lav2.wav,error,error,", "录音名重复：good（已见于清单第 1 行）"},
        {"long,lav1.wav,error,error,", "long"},
        {"../escape,lav1.wav,error,error,", "不能用作目录名"},
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(e.row);
        const auto at = csv.find(e.row);
        ASSERT_NE(at, std::string::npos) << csv;
        EXPECT_NE(csv.substr(at, csv.find('\n', at) - at).find(e.text), std::string::npos) << csv;
        if (!e.text.empty()) {
            EXPECT_NE(r.err.find(e.text), std::string::npos) << r.err;
        }
    }
    EXPECT_FALSE(fs::exists(dir / "escape"));
}

TEST_F(Batch, FolderRuleFindsTheReferenceAndShardsSplitTheTakes) {
    for (const std::string take : {"s1", "s2", "s3"}) writeTake(take, 10.0);
    fs::create_directories(dir / "twoRefs");
    fs::copy_file(dir / "s1" / "boom.wav", dir / "twoRefs" / "boom.wav");
    fs::copy_file(dir / "s1" / "boom.wav", dir / "twoRefs" / "boom2.wav");
    fs::copy_file(dir / "s1" / "lav1.wav", dir / "twoRefs" / "lav1.wav");
    std::ofstream(dir / "s1" / "notes.txt") << "not audio";
    // The output folder sits among the takes; it must not be taken for one.
    const std::string source = "--takes-dir " + dir.string() + " --reference-pattern 'boom*'";

    const CliRun first = run(batch(source, "--shard 1/2"));
    const CliRun second = run(batch(source, "--shard 2/2"));
    EXPECT_EQ(first.status, 0) << first.err;    // s1, s3
    EXPECT_EQ(second.status, 1) << second.err;  // s2, twoRefs
    EXPECT_EQ(entries(dir / "out"),
              (std::set<std::string>{"s1", "s2", "s3", "index-1-of-2.html", "index-2-of-2.html", "summary-1-of-2.csv",
                                     "summary-1-of-2.json", "summary-2-of-2.csv", "summary-2-of-2.json"}));
    const auto one = summaryRows("summary-1-of-2.csv");
    const auto two = summaryRows("summary-2-of-2.csv");
    EXPECT_EQ(one.size(), 4u);
    EXPECT_TRUE(one.count("s1/lav2.wav") && one.count("s3/lav1.wav"));
    EXPECT_TRUE(two.count("s2/lav1.wav"));
    EXPECT_NE(slurp(dir / "out" / "summary-2-of-2.csv").find("有 2 个文件匹配"), std::string::npos);
    EXPECT_EQ(entries(dir / "out" / "s1"),
              (std::set<std::string>{".veltrane-align-take", "lav1.wav", "lav2.wav", "result.json"}));
}

TEST_F(Batch, UsageErrorsExitWithTwo) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"batch -o " + path("out"), "batch 需要 --manifest 清单文件或 --takes-dir 录音目录"},
        {"batch --manifest m.csv --takes-dir d --reference-pattern x -o o", "二者选一"},
        {"batch --takes-dir d -o o", "--takes-dir 需要 --reference-pattern"},
        {"batch --manifest m.csv", "batch 需要 -o 输出目录"},
        {"batch --manifest m.csv -o o --reference a.wav", "batch 不接受 --reference"},
        {"batch --manifest m.csv -o o --shard 0/2", "--shard 须为 I/N"},
        {"batch --manifest m.csv -o o --shard 3/2", "--shard 须为 I/N"},
        {"batch --manifest m.csv -o o --shard 2", "--shard 须为 I/N"},
        {"batch --manifest m.csv -o o --jobs 0", "--jobs 须为 1 至 1024 的整数"},
        {"analyze --reference a --target b --jobs many", "--jobs 须为"},
        {"batch --manifest " + path("nothing.csv") + " -o " + path("out"), "nothing.csv"},
    };
    for (const auto& [args, message] : cases) {
        SCOPED_TRACE(args);
        const CliRun r = run(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
    }
    std::ofstream(path("bad.json")) << "[{\"take\": ";
    const CliRun r = run("batch --manifest " + path("bad.json") + " -o " + path("out"));
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("清单不是有效的 JSON"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir / "out"));
}

TEST_F(Batch, ProgressBarOnlyOnATerminalAndNeverWhenQuiet) {
    writeTake("p", 10.0);
    const std::string args = batch("--takes-dir " + dir.string() + " --reference-pattern 'boom*'", "--overwrite");
    // Standard error to a file: no bar, no carriage returns.
    const CliRun plain = run(args);
    EXPECT_EQ(plain.status, 0);
    EXPECT_EQ(plain.err.find('\r'), std::string::npos);

    // Under a pseudo-terminal the bar is drawn, and --quiet keeps it away.
    auto onTerminal = [&](const std::string& extra) {
        const std::string cmd =
            "script -qec \"" + std::string(VT_CLI_PATH) + " " + args + " " + extra + "\" /dev/null 2>/dev/null";
        std::string out;
        FILE* pipe = popen(cmd.c_str(), "r");
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
        pclose(pipe);
        return out;
    };
    const std::string shown = onTerminal("");
    EXPECT_NE(shown.find("%"), std::string::npos) << shown;
    EXPECT_NE(shown.find("录音 1/1：p"), std::string::npos) << shown;
    const std::string quiet = onTerminal("--quiet");
    EXPECT_EQ(quiet.find('%'), std::string::npos) << quiet;
    EXPECT_EQ(quiet.find("批量对齐"), std::string::npos) << quiet;
}

TEST_F(Batch, ThreadCountNeverChangesTheDocument) {
    writeTake("j", 23.7, 6.0);
    std::string first;
    for (const std::string jobs : {"1", "2", "8"}) {
        const std::string out = path("j" + jobs + ".json");
        const CliRun r = run("analyze --reference " + path("j/boom.wav") + " --target " + path("j/lav1.wav") +
                             " --target " + path("j/lav2.wav") + " --mode dynamic --jobs " + jobs + " -o " + out);
        ASSERT_EQ(r.status, 0) << r.err;
        // --quiet keeps standard error for errors alone.
        if (jobs == "2") {
            EXPECT_EQ(run("analyze --reference " + path("j/boom.wav") + " --target " + path("j/lav1.wav") +
                          " --quiet -o " + path("quiet.json"))
                          .err,
                      "");
        }
        if (first.empty()) first = slurp(out);
        EXPECT_EQ(slurp(out), first) << jobs << " jobs";
    }
}

// A take whose second lav is from another scene: what was not aligned is kept apart (or
// left out), the summary says where each target went, and a resume with other options
// redoes our folders without --overwrite.
TEST_F(Batch, UnalignedTargetsAreKeptApartAndOtherOptionsRedoTheTake) {
    writeTake("good", 8.0);
    // Long enough for its windows to show that the other lav's delays follow no pattern.
    writeTake("mixed", 9.0, 6.0);
    writeWav("mixed/lav2.wav", {testing::whiteNoise(6 * 48000, 77, 0.2f)}, 48000);
    // Recorders write upper case: the pattern matches without regard to it.
    const std::string args = batch("--takes-dir " + dir.string() + " --reference-pattern 'BOOM*'");
    constexpr std::size_t kWritten = 10;
    CliRun r = run(args);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(summaryRows().at("good/lav1.wav").at(kWritten), "aligned");
    EXPECT_EQ(summaryRows().at("mixed/lav1.wav").at(kWritten), "aligned");
    EXPECT_EQ(summaryRows().at("mixed/lav2.wav").at(kWritten), "not-aligned");
    EXPECT_TRUE(fs::exists(dir / "out" / "mixed" / "lav1.wav"));
    EXPECT_FALSE(fs::exists(dir / "out" / "mixed" / "lav2.wav"));
    EXPECT_TRUE(fs::exists(dir / "out" / "mixed" / "not-aligned" / "lav2.wav"));
    EXPECT_NE(slurp(dir / "out" / "summary.json").find("\"written\": \"not-aligned\""), std::string::npos);
    // Advice for the command line, on standard error and in the summary alike: another scene's lav
    // calls for a look at the pairing, not for a click or a wider range.
    const std::string advice = summaryRows().at("mixed/lav2.wav").at(8);
    EXPECT_NE(advice.find("配对"), std::string::npos) << advice;
    EXPECT_EQ(advice.find("点击"), std::string::npos) << advice;
    EXPECT_NE(r.err.find("配对"), std::string::npos) << r.err;

    // Resumed: skipped, and still said where the files are.
    r = run(args);
    EXPECT_EQ(summaryRows().at("mixed/lav2.wav")[2], "skipped") << r.err;
    EXPECT_EQ(summaryRows().at("mixed/lav2.wav").at(kWritten), "not-aligned");

    // Other options on the same recordings: redone in place, no --overwrite needed.
    r = run(args + " --skip-unaligned");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(summaryRows().at("mixed/lav2.wav")[2], "done") << r.err;
    EXPECT_EQ(summaryRows().at("mixed/lav2.wav").at(kWritten), "skipped");
    EXPECT_FALSE(fs::exists(dir / "out" / "mixed" / "not-aligned"));
    r = run(args + " --mode dynamic");
    EXPECT_EQ(summaryRows().at("good/lav1.wav")[2], "done") << r.err;
    EXPECT_EQ(r.err.find("--overwrite"), std::string::npos) << r.err;
    EXPECT_NE(slurp(dir / "out" / "good" / "result.json").find("\"process_mode\":\"dynamic\""), std::string::npos);
    r = run(args + " --mode dynamic");
    EXPECT_EQ(summaryRows().at("good/lav1.wav")[2], "skipped") << r.err;
}

// A manifest's mode column sets each take's own mode; a resume compares each take with its own.
TEST_F(Batch, AManifestSetsTheModePerTake) {
    writeTake("walk", 8.0);
    writeTake("still", 9.0);
    std::ofstream(path("m.csv")) << "take,reference,target,target,mode\n"
                                 << "walk,walk/boom.wav,walk/lav1.wav,walk/lav2.wav,dynamic\n"
                                 << "still,still/boom.wav,still/lav1.wav,still/lav2.wav,\n";
    CliRun r = run(batch("--manifest " + path("m.csv")));
    EXPECT_EQ(r.status, 0) << r.err;
    const auto mode = [&](const std::string& take) {
        const std::string doc = slurp(dir / "out" / take / "result.json");
        return doc.find("\"process_mode\":\"dynamic\"") != std::string::npos ? "dynamic" : "static";
    };
    EXPECT_STREQ(mode("walk"), "dynamic");
    EXPECT_STREQ(mode("still"), "static");
    r = run(batch("--manifest " + path("m.csv")));
    EXPECT_EQ(summaryRows().at("walk/lav1.wav")[2], "skipped") << r.err;
    EXPECT_EQ(summaryRows().at("still/lav1.wav")[2], "skipped") << r.err;
}

}  // namespace
}  // namespace vt::clitest
