// The README's table of bad inputs, row by row: each row's input is made here, the tool is
// run on it, and its exit status and message must be the ones the table promises; every
// file that existed before the run must be there unchanged after it.
#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

#include <functional>
#include <limits>
#include <map>
#include <set>
#include <sstream>

#include "cli_fixture.h"

namespace vt::clitest {
namespace {

// Drives the command-line tool with bad input and odd output paths, and checks exit status,
// messages and what is left on disk. readmeRows supplies the cases, setup turns a row's first
// column into files and arguments, and the main test runs the tool between two looks at the
// folder. The first column is the key, so rewording it in the README needs the same change in
// setup. The two tests at the end make their own inputs and do not use the table.
struct Row {
    std::string input, exitStatus, message;
};

// The rows of the table whose header starts with "| Bad input |".
std::vector<Row> readmeRows() {
    std::istringstream in(slurp(VT_README_PATH));
    std::vector<Row> rows;
    bool inTable = false;
    for (std::string line; std::getline(in, line);) {
        // rfind with position 0 can match only at the start of the line, so it serves as a prefix
        // test.
        if (line.rfind("| Bad input |", 0) == 0) {
            inTable = true;
            continue;
        }
        if (!inTable) continue;
        if (line.rfind("|---", 0) == 0) continue;
        // The first line that is not a row ends the table, so later tables in the README are not
        // read. The separator line has to be skipped before this, as it has no space after its
        // bar.
        if (line.rfind("| ", 0) != 0) break;
        std::vector<std::string> cells;
        // Dropping the leading "| " makes cells[0] the first column. Nothing follows the closing
        // bar, so getline yields no extra empty cell.
        std::istringstream cellsIn(line.substr(2));
        for (std::string cell; std::getline(cellsIn, cell, '|');) {
            while (!cell.empty() && cell.back() == ' ') cell.pop_back();
            while (!cell.empty() && cell.front() == ' ') cell.erase(0, 1);
            cells.push_back(cell);
        }
        if (cells.size() < 4) continue;
        // Only the text between the first two backticks is the message to look for; a cell without
        // backticks is taken whole. With backticks at 4 and 10, substr(5, 5) gives the five
        // characters between them.
        const auto a = cells[3].find('`');
        const auto b = cells[3].find('`', a + 1);
        rows.push_back({cells[0], cells[2], a == std::string::npos ? cells[3] : cells[3].substr(a + 1, b - a - 1)});
    }
    return rows;
}

// Every file below `dir` with its bytes.
std::map<fs::path, std::string> snapshot(const fs::path& dir) {
    // Only regular files are recorded; the main test tracks folders separately.
    std::map<fs::path, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) files[e.path()] = slurp(e.path());
    return files;
}

// Adds the makers of bad input to the Cli fixture. setup may leave a lock open in heldLock, which
// must stay open until the tool has run and be closed before the next row.
class CliBadInput : public Cli {
protected:
    std::string pair() const { return "--reference " + path("boom.wav") + " --target " + path("lav.wav"); }

    // A FLAC whose STREAMINFO claims `frames` frames although it holds 0.2 s.
    void writeLyingFlac(const std::string& name, std::uint64_t frames) {
        writeWav(name, {testing::whiteNoise(9600, 3, 0.2f)}, 48000, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
        std::string bytes = slurp(path(name));
        // "fLaC", a 4-byte block header, then STREAMINFO: the 36-bit total sits in bytes 21..25.
        bytes[21] = static_cast<char>((static_cast<unsigned char>(bytes[21]) & 0xF0) | ((frames >> 32) & 0x0F));
        // The lower 32 bits go in big-endian order, with shifts of 24, 16, 8 and 0 for bytes 22 to
        // 25.
        for (int i = 0; i < 4; ++i) bytes[22 + i] = static_cast<char>((frames >> (24 - 8 * i)) & 0xFF);
        // The temporary stream closes at the end of the statement, so the bytes are on file before
        // the tool starts.
        std::ofstream(path(name), std::ios::binary) << bytes;
    }

    // args follows the tool's name; shellPrefix goes before the command, for a row that needs a
    // shell limit. Most rows return args alone and leave the prefix empty.
    struct Setup {
        std::string args;
        std::string shellPrefix = "";
    };

    // A batch over a manifest of these rows, into `out/`.
    Setup batchOf(const std::string& rows) {
        std::ofstream(path("m.csv")) << rows;
        return {"batch --manifest " + path("m.csv") + " -o " + path("out") + " --max-delay-ms 10"};
    }

    void TearDown() override {
        // The row loop closes the lock itself; this covers a test that ends before getting there.
        // The value -1 marks it closed, so no descriptor is closed twice.
        if (heldLock >= 0) ::close(heldLock);
        heldLock = -1;
        Cli::TearDown();
    }

    int heldLock = -1;  // a lock the row's setup holds while the tool runs

    // How each row's input is made; the key is the row's first column.
    Setup setup(const std::string& input) {
        // Each row starts with a good boom.wav and lav.wav, so the snapshot has files that the
        // tool must leave alone.
        writePair();
        // The bad file comes as a second --target beside the good one, so a usable target must not
        // hide the bad one.
        if (input == "missing file") return {"analyze " + pair() + " --target " + path("missing.wav")};
        if (input == "empty file") {
            std::ofstream(path("empty.wav")).close();
            return {"analyze " + pair() + " --target " + path("empty.wav")};
        }
        if (input == "not audio") {
            std::ofstream(path("notes.wav")) << "this is not audio\n";
            return {"analyze " + pair() + " --target " + path("notes.wav")};
        }
        if (input == "NaN samples") {
            // One NaN among 48000 samples is enough. The file has to be float, since integer PCM
            // cannot hold a NaN.
            std::vector<float> withNan(48000, 0.1f);
            withNan[100] = std::numeric_limits<float>::quiet_NaN();
            writeWav("nan.wav", {withNan}, 48000, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
            return {"analyze " + pair() + " --target " + path("nan.wav")};
        }
        if (input == "mismatched sample rates") {
            writeWav("lav44.wav", {testing::whiteNoise(44100, 4, 0.2f)}, 44100);
            return {"analyze " + pair() + " --target " + path("lav44.wav")};
        }
        if (input == "1-sample file") {
            writeWav("one.wav", {{0.5f}}, 48000);
            return {"analyze --reference " + path("boom.wav") + " --target " + path("one.wav")};
        }
        if (input == "truncated file") {
            // Keeping the first third leaves the header at the front, which still states the
            // length of the whole file.
            const std::string whole = slurp(path("lav.wav"));
            std::ofstream(path("cut.wav"), std::ios::binary) << whole.substr(0, whole.size() / 3);
            return {"analyze --reference " + path("boom.wav") + " --target " + path("cut.wav")};
        }
        if (input == "header claiming more frames than there are") {
            // The largest count that 36 bits can hold, 68719476735 frames, so a reader that
            // reserves memory by the header alone would ask for far too much.
            writeLyingFlac("claims.flac", (1ULL << 36) - 1);
            return {"analyze --reference " + path("claims.flac") + " --target " + path("lav.wav")};
        }
        if (input == "very low sample rate") {
            // 900 samples at 100 Hz last 9 s, and the 20 ms search range is only 2 samples wide.
            const auto ref = testing::whiteNoise(900, 7, 0.3f);
            writeWav("low-ref.wav", {ref}, 100);
            writeWav("low-tgt.wav", {testing::delayed(ref, 1.0)}, 100);
            return {"analyze --reference " + path("low-ref.wav") + " --target " + path("low-tgt.wav") +
                    " --max-delay-ms 20"};
        }
        // 1e300 is a valid finite double, but as a sample count it is beyond any integer type.
        if (input == "absurd search range") return {"analyze " + pair() + " --max-delay-ms 1e300"};
        if (input == "reversed region") return {"analyze " + pair() + " --region 5:3"};
        if (input == "region beyond the end") return {"analyze " + pair() + " --region 999999:"};
        if (input == "output = input") return {"analyze " + pair() + " -o " + path("lav.wav")};
        if (input == "output folder = input folder") {
            const std::string doc = path("r.json");
            // EXPECT is used because setup returns a value, and gtest's ASSERT macros work only in
            // functions returning void. The render below needs this document to be a valid one.
            EXPECT_EQ(run("analyze " + pair() + " --max-delay-ms 10 -o " + doc).status, 0);
            return {"render " + pair() + " --result " + doc + " --overwrite -o " + dir.string()};
        }
        if (input == "unwritable output") {
            // No path below a regular file can be created, whatever the permissions, so this also
            // holds when the tests run as root.
            std::ofstream(path("notes.txt")) << "a file, not a folder\n";
            return {"analyze " + pair() + " -o " + path("notes.txt/result.json")};
        }
        if (input == "full output") {
            // The analysis runs without a limit; only the render is held to the small file size,
            // so it is the one that fails while writing.
            const std::string doc = path("r.json");
            EXPECT_EQ(run("analyze " + pair() + " --max-delay-ms 10 -o " + doc).status, 0);
            // No trap for SIGXFSZ here: the tool must survive the limit by itself.
            return {"render " + pair() + " --result " + doc + " -o " + path("out"), "ulimit -f 64; exec "};
        }
        if (input == "batch: a take folder that batch did not write") {
            fs::create_directories(dir / "rec");
            fs::copy_file(path("boom.wav"), path("rec/boom.wav"));
            fs::copy_file(path("lav.wav"), path("rec/lav.wav"));
            // With the test folder as output, the take named rec would go into the folder rec,
            // which already holds the recordings that take A reads. --overwrite is given so that
            // the row covers that case too.
            std::ofstream(path("m.csv")) << "A,rec/boom.wav,rec/lav.wav\nrec,boom.wav,lav.wav\n";
            return {"batch --manifest " + path("m.csv") + " -o " + dir.string() + " --overwrite --max-delay-ms 10"};
        }
        if (input == "batch: a take named like the summary") return batchOf("summary.csv,boom.wav,lav.wav\n");
        // 201 bytes is still under the usual 255-byte limit for a file name, so the file system
        // would not be the one to refuse it.
        if (input == "batch: an over-long take name") return batchOf(std::string(201, 'n') + ",boom.wav,lav.wav\n");
        if (input == "batch: a target named like batch's own file") {
            fs::copy_file(path("lav.wav"), path("result.json"));
            return batchOf("t,boom.wav,result.json\n");
        }
        if (input == "batch: an output folder in use") {
            // Another batch holds the folder's lock for the length of the run.
            fs::create_directories(dir / "out");
            // The descriptor stays open in heldLock after setup returns, since closing it would
            // drop the lock. O_CLOEXEC keeps a copy of it out of the tool's process.
            heldLock = ::open(path("out/.veltrane-align.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
            // Zeroed fields matter here: a start and length of 0 cover the whole file, and
            // F_OFD_SETLK requires l_pid to be 0.
            struct flock lock {};
            lock.l_type = F_WRLCK;
            lock.l_whence = SEEK_SET;
            EXPECT_EQ(::fcntl(heldLock, F_OFD_SETLK, &lock), 0);
            return batchOf("t,boom.wav,lav.wav\n");
        }
        if (input == "batch: a take's mode that does not exist")
            return batchOf("take,reference,target,mode\nt,boom.wav,lav.wav,walking\n");
        if (input == "batch: a take's search range out of bounds")
            return batchOf("take,reference,target,max_delay_ms\nt,boom.wav,lav.wav,0\n");
        if (input == "batch: no file matches the reference pattern") {
            fs::create_directories(dir / "day" / "A");
            fs::copy_file(path("boom.wav"), path("day/A/a.wav"));
            fs::copy_file(path("lav.wav"), path("day/A/b.wav"));
            // The quotes keep the shell from expanding the asterisks. Neither a.wav nor b.wav
            // contains "boom".
            return {"batch --takes-dir " + path("day") + " --reference-pattern '*boom*' -o " + path("out")};
        }
        if (input == "target named like the not-aligned folder") {
            // The content is good audio, so only the name can be the reason for a refusal.
            fs::copy_file(path("lav.wav"), path("not-aligned"));
            return {"align --reference " + path("boom.wav") + " --target " + path("not-aligned") + " -o " + path("al")};
        }
        if (input == "target named like an output") {
            fs::copy_file(path("lav.wav"), path("result.json"));
            return {"align --reference " + path("boom.wav") + " --target " + path("result.json") + " -o " + path("al")};
        }
        if (input == "batch: both kinds of report") {
            Setup s = batchOf("A,boom.wav,lav.wav\n");
            s.args += " --report r.svg --report-dir " + path("reports");
            return s;
        }
        if (input == "report folder outside batch") return {"analyze " + pair() + " --report-dir " + path("reports")};
        if (input == "report named like an input") {
            fs::copy_file(path("lav.wav"), path("take.svg"));
            return {"analyze " + pair() + " --report " + path("take.svg") + " --target " + path("take.svg")};
        }
        // These rows share one three-channel file. A README row that fits a prefix but none of the
        // inner cases falls through to the failure at the end.
        if (input.rfind("channel ", 0) == 0 || input.rfind("track name ", 0) == 0 ||
            input.rfind("channel used twice", 0) == 0) {
            const auto noise = testing::whiteNoise(48000, 9, 0.2f);
            // The last two names differ only in case, so asking for LAV is ambiguous only when
            // names are matched without regard to case.
            writePolyWav("take.wav", {noise, noise, noise}, {"BOOM", "LAV", "lav"});
            const std::string take = path("take.wav");
            if (input == "channel that does not exist")
                return {"analyze --reference " + take + ":1 --target " + take + ":9"};
            if (input == "track name that matches nothing")
                return {"analyze --reference " + take + ":BOOM --target " + take + ":LAV9"};
            if (input == "track name that matches two channels")
                return {"analyze --reference " + take + ":BOOM --target " + take + ":LAV"};
            // The reference names the whole file, which already includes channel 2.
            if (input == "channel used twice")
                return {"align --reference " + take + " --target " + take + ":2 -o " + path("al")};
        }
        if (input == "batch: no channel named like --reference-track") {
            const auto noise = testing::whiteNoise(48000, 9, 0.2f);
            fs::create_directories(dir / "takes/12A");
            writePolyWav("takes/12A/12A.WAV", {noise, noise}, {"LAV1", "LAV2"});
            return {"batch --takes-dir " + path("takes") + " --reference-track 'boom*' -o " + path("out")};
        }
        const std::string takes = "A," + path("boom.wav") + "," + path("lav.wav");
        // Unlike batchOf, this lets the row choose the manifest's name, so that both CSV and JSON
        // manifests can be written.
        const auto batch = [&](const std::string& manifest, const std::string& text) {
            std::ofstream(path(manifest), std::ios::binary) << text;
            return Setup{"batch --manifest " + path(manifest) + " -o " + path("out")};
        };
        if (input == "open quote in a manifest")
            return batch("m.csv", "A," + path("boom.wav") + ",\"" + path("lav.wav") + "\n" + takes + "\n");
        if (input == "take name that is not a string")
            return batch("m.json", R"([{"take": 12, "reference": "boom.wav", "targets": ["lav.wav"]}])");
        if (input == "target that is not a string")
            return batch("m.json", R"([{"take": "A", "reference": "boom.wav", "targets": ["lav.wav", 5]}])");
        if (input == "NUL byte in a manifest")
            return batch("m.json", R"([{"take": "A", "reference": "boom.wav", "targets": ["lav\u0000.wav"]}])");
        // A row added to the README without a case here must fail, not pass unnoticed.
        ADD_FAILURE() << "no setup for the README row \"" << input << "\"";
        return {};
    }
};

TEST_F(CliBadInput, EveryReadmeRowBehavesAsDocumented) {
    const std::vector<Row> rows = readmeRows();
    // Without this floor, a changed table header would give no rows and the loop would pass
    // without testing anything.
    ASSERT_GE(rows.size(), 10u) << "the README's table of bad inputs was not found";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.input);
        // Each row gets an empty folder, so files from an earlier row cannot be taken for this
        // one's.
        fs::remove_all(dir);
        fs::create_directories(dir);
        const Setup s = setup(row.input);
        // Taken after setup, so documents that setup made by running the tool also have to survive
        // unchanged.
        const auto before = snapshot(dir);
        std::set<fs::path> existed;  // folders too: a row's setup may make one
        for (const auto& e : fs::recursive_directory_iterator(dir)) existed.insert(e.path());
        const CliRun r = run(s.args, s.shellPrefix);
        if (heldLock >= 0) ::close(heldLock);
        heldLock = -1;
        EXPECT_EQ(std::to_string(r.status), row.exitStatus) << r.err;
        EXPECT_NE(r.err.find(row.message), std::string::npos) << r.err;
        for (const auto& [file, bytes] : before) {
            // A setup that runs the tool itself can leave stderr.txt in the snapshot, and the run
            // under test may rewrite it.
            if (file.filename() == "stderr.txt") continue;
            EXPECT_TRUE(fs::exists(file) && slurp(file) == bytes) << file << " was changed";
        }
        // Refused input is refused before anything is written, not even a folder.
        if (row.exitStatus == "2") {
            for (const auto& e : fs::recursive_directory_iterator(dir))
                EXPECT_TRUE(e.path().filename() == "stderr.txt" || existed.count(e.path())) << e.path() << " was made";
        }
        // No partial file is left anywhere.
        for (const auto& e : fs::recursive_directory_iterator(dir))
            EXPECT_EQ(e.path().filename().string().find(".partial"), std::string::npos) << e.path();
    }
}

// Outputs that cannot be refused late: an unwritable one is named before the analysis runs.
TEST_F(CliBadInput, UnwritableOutputsAreFoundBeforeAnyWork) {
    writePair();
    std::ofstream(path("notes.txt")) << "a file, not a folder\n";
    // analyze gets a file below this path and align gets the path as its folder; both lead through
    // a regular file.
    const std::string bad = path("notes.txt/sub");
    for (const std::string& command :
         {"analyze " + pair() + " -o " + bad + "/r.json", "align " + pair() + " -o " + bad}) {
        SCOPED_TRACE(command);
        const CliRun r = run(command);
        EXPECT_EQ(r.status, 2) << r.err;
        // The progress text for the analysis must be missing, which shows that the refusal came
        // first.
        EXPECT_EQ(r.err.find("正在分析"), std::string::npos) << r.err;
    }
}

// A device or a pipe as analyze's output is written through, never replaced.
TEST_F(CliBadInput, DevicesAndPipesAreWrittenThrough) {
    writePair();
    CliRun r = run("analyze " + pair() + " --max-delay-ms 10 -o /dev/stdout");
    EXPECT_EQ(r.status, 0) << r.err;
    // The document has to arrive in the captured standard output, so exit status 0 alone is not
    // enough.
    EXPECT_NE(r.out.find("veltrane-align-result/1"), std::string::npos);
    r = run("analyze " + pair() + " --max-delay-ms 10 -o /dev/null");
    EXPECT_EQ(r.status, 0) << r.err;
    // Writing a temporary file and renaming it over the path would, when run as root, turn the
    // system's null device into a regular file.
    EXPECT_TRUE(fs::is_character_file("/dev/null"));

    // A link to a file: the file gets the document, the link stays a link.
    std::ofstream(path("real.json")) << "old";
    fs::create_symlink(path("real.json"), path("link.json"));
    r = run("analyze " + pair() + " --max-delay-ms 10 -o " + path("link.json"));
    EXPECT_EQ(r.status, 0) << r.err;
    // is_symlink looks at the link itself, so a rename over the link would fail here even if the
    // document's content were right.
    EXPECT_TRUE(fs::is_symlink(path("link.json")));
    EXPECT_NE(slurp(path("real.json")).find("veltrane-align-result/1"), std::string::npos);

    // A device node of our own (only root may make one): it must stay a device.
    if (::geteuid() == 0 && std::system(("mknod -m 666 " + path("null") + " c 1 3").c_str()) == 0) {
        // Major 1, minor 3 is Linux's null device. The node lies in the test's folder, so
        // replacing it would harm nothing else. Where mknod is not permitted, this part is
        // skipped.
        r = run("analyze " + pair() + " --max-delay-ms 10 -o " + path("null"));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(fs::is_character_file(path("null")));
    }
}

}  // namespace
}  // namespace vt::clitest
