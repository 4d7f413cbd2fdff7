// What the tool writes, end to end: no output is written over another one it writes (a target
// named result.json or like the report is refused before any work), names that are not UTF-8
// leave every JSON output valid and still render and resume, and --quiet never hides why the
// exit status is not 0.
#include <set>

#include "cli_fixture.h"
#include "document/result_document.h"
#include "json/utf8_text.h"

namespace vt::clitest {
namespace {

// A shell word for a path that may hold any byte but a single quote.
std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

class CliOutputs : public Cli {
protected:
    void SetUp() override {
        Cli::SetUp();
        writePair();
    }
    std::string pairWith(const std::string& target) const {
        return "--reference " + q(path("boom.wav")) + " --target " + q(path(target)) + " --max-delay-ms 5";
    }
    // Every name inside `folder`, to see that a refused run added nothing.
    std::set<std::string> names(const fs::path& folder) const {
        std::set<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(folder)) out.insert(e.path().string());
        out.erase(path("stderr.txt"));
        return out;
    }
};

TEST_F(CliOutputs, OutputsThatWouldReplaceEachOtherAreRefusedBeforeAnyWork) {
    fs::copy_file(path("lav.wav"), path("result.json"));
    fs::copy_file(path("lav.wav"), path("r.svg"));
    struct Row {
        std::string args, message;
    };
    const Row rows[] = {
        {"align " + pairWith("result.json") + " -o " + path("al"),
         "目标轨 result.json 的对齐文件与结果文档都要写入 " + path("al") + "/result.json"},
        {"align " + pairWith("r.svg") + " -o " + path("al") + " --report " + path("al/r.svg"),
         "目标轨 r.svg 的对齐文件与报告都要写入"},
        {"align " + pairWith("lav.wav") + " -o " + path("al") + " --report " + path("al/./result.svg") + " -o " +
             path("al"),
         ""},  // distinct files: runs
        {"analyze " + pairWith("lav.wav") + " -o " + path("same.svg") + " --report " + path("same.svg"),
         "结果文档与报告都要写入"},
        {"analyze " + pairWith("lav.wav") + " --report " + path("r.svg") + " --target " + path("r.svg"),
         "就是输入文件，拒绝覆盖输入"},
        {"align " + pairWith("lav.wav") + " -o " + path("al2") + " --report " + path("r.svg") + " --target " +
             path("r.svg"),
         "就是输入文件，拒绝覆盖输入"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.args);
        const auto before = names(dir);
        const std::string input = slurp(path("result.json")), svg = slurp(path("r.svg"));
        const CliRun r = run(row.args);
        if (row.message.empty()) {
            EXPECT_EQ(r.status, 0) << r.err;
            continue;
        }
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(row.message), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("正在分析"), std::string::npos) << r.err;
        EXPECT_EQ(names(dir), before);
        EXPECT_EQ(slurp(path("result.json")), input);
        EXPECT_EQ(slurp(path("r.svg")), svg);
    }
}

// A file or folder name is bytes: one that is not UTF-8 is written as UTF-8 with each invalid
// byte as the text \xNN, and the document still names the file well enough to render it again.
TEST_F(CliOutputs, NamesThatAreNotUtf8KeepEveryJsonOutputValidAndStillRender) {
    const std::string bad = "lav\xff.wav";
    fs::copy_file(path("lav.wav"), path(bad));
    CliRun r = run("analyze " + pairWith(bad) + " -o " + path("doc.json"));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string doc = slurp(path("doc.json"));
    EXPECT_TRUE(json::isValidUtf8(doc));
    EXPECT_NE(doc.find(R"("target_ids":["lav\\xff.wav"])"), std::string::npos) << doc;

    r = run("render " + pairWith(bad) + " --result " + path("doc.json") + " -o " + path("out"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::is_regular_file(dir / "out" / bad));  // under its own bytes

    r = run("align " + pairWith(bad) + " -o " + path("al"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(json::isValidUtf8(slurp(dir / "al" / "result.json")));
    EXPECT_TRUE(fs::is_regular_file(dir / "al" / bad));

    // The name \xNN stands for is another file: both in one run would be one track twice.
    fs::copy_file(path("lav.wav"), path("lav\\xff.wav"));
    r = run("analyze " + pairWith(bad) + " --target " + q(path("lav\\xff.wav")));
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("轨道名重复"), std::string::npos) << r.err;

    // A take folder named so: the summaries stay UTF-8 and a second run resumes it.
    const fs::path take = dir / "takes" / "day\xfe";
    fs::create_directories(take);
    fs::copy_file(path("boom.wav"), take / "boom.wav");
    fs::copy_file(path(bad), take / bad);
    const std::string batch = "batch --takes-dir " + q(dir / "takes") + " --reference-pattern boom.wav -o " +
                              q(dir / "batch") + " --max-delay-ms 5";
    r = run(batch);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string summary = slurp(dir / "batch" / "summary.json");
    EXPECT_TRUE(json::isValidUtf8(summary)) << summary;
    EXPECT_NE(summary.find(R"("take": "day\\xfe", "target": "lav\\xff.wav")"), std::string::npos) << summary;
    EXPECT_TRUE(json::isValidUtf8(slurp(dir / "batch" / "summary.csv")));
    EXPECT_TRUE(fs::is_regular_file(dir / "batch" / "day\xfe" / bad));
    r = run(batch);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("已是最新，跳过"), std::string::npos) << r.err;
}

// --quiet drops progress and notes, never the reason for a nonzero exit.
TEST_F(CliOutputs, QuietStillShowsEveryErrorAndEveryRefusal) {
    writeWav("other.wav", {testing::whiteNoise(96000, 6, 0.2f)}, 48000);
    std::ofstream(path("m.csv")) << "take,reference,target\nshort," << path("boom.wav") << "," << path("lav.wav")
                                 << "\nnoise," << path("boom.wav") << "," << path("other.wav") << "\n";
    ASSERT_EQ(run("analyze " + pairWith("other.wav") + " -o " + path("other.json")).status, 1);
    struct Row {
        std::string args;
        int status;
        std::vector<std::string> messages;
    };
    const Row rows[] = {
        {"analyze " + pairWith("lav.wav") + " --region 0:100", 1, {"分析失败：分析区域太短（至少 0.1 s）"}},
        {"align " + pairWith("lav.wav") + " --region 0:100 -o " + path("al"), 1, {"分析区域太短"}},
        {"analyze " + pairWith("other.wav"), 1, {"目标轨 other.wav：低置信度"}},
        {"render " + pairWith("other.wav") + " --result " + path("other.json") + " -o " + path("r"),
         1,
         {"目标轨 other.wav：未应用对齐"}},
        {"batch --manifest " + path("m.csv") + " -o " + path("b") + " --max-delay-ms 5 --region 0:100",
         1,
         {"short：完成，分析失败", "noise：完成，分析失败"}},
        {"batch --manifest " + path("m.csv") + " -o " + path("b2") + " --max-delay-ms 5",
         1,
         {"noise：完成，0/1 条目标轨可应用"}},
        {"analyze " + pairWith("missing.wav"), 2, {"文件不存在或不是普通文件"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.args);
        const CliRun r = run(row.args + " --quiet");
        EXPECT_EQ(r.status, row.status) << r.err;
        for (const auto& m : row.messages) EXPECT_NE(r.err.find(m), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("正在"), std::string::npos) << r.err;  // still no progress notes
    }
    // A ready run stays silent.
    EXPECT_EQ(run("analyze " + pairWith("lav.wav") + " --quiet -o " + path("ok.json")).err, "");
}

}  // namespace
}  // namespace vt::clitest
