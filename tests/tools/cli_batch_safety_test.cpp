// What batch may touch: it replaces only take folders it wrote itself, never an input of
// any take; files and folders get the modes the umask gives; a take that runs out of
// memory is that take's error; a resume redoes takes whose render options or input format
// changed; temporary folders of killed batches are cleared, never a live one's; a busy
// output folder is refused; names that would collide with the batch's own files are refused.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "cli_fixture.h"

// Runs the command-line tool as a separate process on small synthetic recordings, then judges it
// by exit status, standard error, the summary and what is left on disk. The fixture builds takes,
// composes the batch arguments and reads back one summary row; a test that guards existing files
// also takes a byte snapshot before the run and compares it afterwards. Exit status 1 means that
// some take failed while the others went on, and 2 that the whole batch was refused. The process
// environment declared here goes to the one batch that is spawned directly so that it can be
// killed.
extern char** environ;

namespace vt::clitest {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC announces sanitizers through macros and Clang through __has_feature. That test sits in a
// nested #if because a preprocessor without __has_feature could not parse the call within the same
// condition.
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Folders are named relative to dir, so a test can pass "." as output and make the batch write
// right among its own inputs.
class BatchSafety : public Cli {
protected:
    // `folder`/boom.wav and `folder`/lav.wav, the lav `delay` samples late.
    void writeTake(const std::string& folder, double delay, double seconds = 1.0,
                   int lavFormat = SF_FORMAT_WAV | SF_FORMAT_PCM_24) {
        fs::create_directories(dir / folder);
        // The seed is fixed, so takes of equal length share the same boom and differ just in how
        // late the lav is.
        const auto boom = testing::whiteNoise(static_cast<long long>(48000 * seconds), 31, 0.2f);
        writeWav(folder + "/boom.wav", {boom}, 48000);
        writeWav(folder + "/lav.wav", {testing::scaled(testing::delayed(boom, delay), 0.7f)}, 48000, lavFormat);
    }
    std::string batch(const std::string& manifest, const std::string& extra = "",
                      const std::string& out = "out") const {
        // At 48 kHz the 20 ms limit is 960 samples, far above the delays of 5 to 10 samples used
        // here. The extra options come last, so a test can append to them freely.
        return "batch --manifest " + path(manifest) + " -o " + path(out) + " --max-delay-ms 20 " + extra;
    }
    // The summary line of `take` (its first target), or "" when there is none.
    std::string row(const std::string& take, const std::string& out = "out") const {
        // The summary is read afresh on each call, so a row belongs to the latest run into that
        // folder.
        std::istringstream in(slurp(dir / out / "summary.csv"));
        // The comma is part of the match, so "r" does not find a row that starts with "rec".
        // Searching backwards from position 0 tests the start of the line alone.
        for (std::string line; std::getline(in, line);)
            if (line.rfind(take + ",", 0) == 0) return line;
        return {};
    }
    // Every file below `root` with its bytes.
    std::map<fs::path, std::string> snapshot(const fs::path& root) const {
        // The recursive iterator does not descend into linked directories by default, so files
        // behind a folder link are recorded under their real folder alone.
        std::map<fs::path, std::string> files;
        for (const auto& e : fs::recursive_directory_iterator(root))
            if (e.is_regular_file() && e.path().filename() != "stderr.txt") files[e.path()] = slurp(e.path());
        return files;
    }
    // The comparison goes one way: a file that was changed or removed fails, while files added
    // since the snapshot pass. A batch may therefore write new takes beside the guarded ones.
    void expectUnchanged(const std::map<fs::path, std::string>& before) const {
        for (const auto& [file, bytes] : before) EXPECT_TRUE(fs::exists(file) && slurp(file) == bytes) << file;
    }
    // Staging folders and the lock file start with a dot, so an empty list means the batch tidied
    // up after itself. Only the top level is read, so the dot-named marker inside each take folder
    // does not count.
    std::vector<std::string> hidden(const fs::path& folder) const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(folder))
            if (e.path().filename().string()[0] == '.') names.push_back(e.path().filename().string());
        return names;
    }
};

TEST_F(BatchSafety, OverwriteNeverReplacesWhatTheBatchDidNotWrite) {
    writeTake("rec", 10.0);
    writeTake("other", 7.0);
    // The stream is a temporary that closes at the end of the statement, so the text is on disk
    // before the tool starts.
    std::ofstream(path("notes.txt")) << "precious\n";
    fs::create_directory_symlink(dir / "rec", dir / "linked");
    // B and C are take folders of ours; the user adds a file to B, and C's aligned file
    // becomes an input of take D.
    std::ofstream(path("first.csv")) << "B,other/boom.wav,other/lav.wav\nC,other/boom.wav,other/lav.wav\n";
    ASSERT_EQ(run(batch("first.csv", "", ".")).status, 0);
    std::ofstream(dir / "B" / "mine.txt") << "mine\n";
    // The next batch writes these files again. Were they still here, they would enter the snapshot
    // and then be reported as changed.
    for (const std::string summary : {"summary.csv", "summary.json", "index.html"}) fs::remove(dir / summary);
    // Each refused name meets a different obstacle in the output folder: a folder of inputs, a
    // plain file, a link, a folder with a foreign file, and a folder that D reads from. A and D
    // have nothing in their way.
    std::ofstream(path("m.csv")) << "A,rec/boom.wav,rec/lav.wav\n"
                                    "rec,other/boom.wav,other/lav.wav\n"
                                    "notes.txt,other/boom.wav,other/lav.wav\n"
                                    "linked,other/boom.wav,other/lav.wav\n"
                                    "B,other/boom.wav,other/lav.wav\n"
                                    "C,other/boom.wav,other/lav.wav\n"
                                    "D,other/boom.wav,C/lav.wav\n";
    const auto before = snapshot(dir);
    // With one job C comes up before D; with four they may overlap. C has to be refused either
    // way, or D could lose its input before or while reading it.
    for (const std::string jobs : {"1", "4"}) {
        SCOPED_TRACE(jobs);
        const CliRun r = run(batch("m.csv", "--overwrite --jobs " + jobs, "."));
        EXPECT_EQ(r.status, 1) << r.err;
        expectUnchanged(before);
        EXPECT_TRUE(fs::is_regular_file(dir / "notes.txt"));
        EXPECT_TRUE(fs::is_symlink(dir / "linked"));
        // Each take is paired with a piece of the reason expected in its error column, on top of
        // the general message that the folder is not one batch wrote for this take.
        const std::vector<std::pair<std::string, std::string>> refused = {
            {"rec", "其中有本批录音的输入文件"},
            {"notes.txt", "它不是目录"},
            {"linked", "它是一个链接"},
            {"B", "其中有不是本工具写的 mine.txt"},
            {"C", "本批录音的输入文件 " + (dir / "C" / "lav.wav").string()},
        };
        for (const auto& [take, why] : refused) {
            SCOPED_TRACE(take);
            EXPECT_NE(row(take, ".").find(",error,error,"), std::string::npos) << row(take, ".");
            EXPECT_NE(row(take, ".").find("不是 batch 为这条录音写的目录"), std::string::npos);
            EXPECT_NE(row(take, ".").find(why), std::string::npos) << row(take, ".");
        }
        EXPECT_NE(row("A", ".").find(",done,ready,"), std::string::npos) << r.err;
        // D's lav was already aligned by the first batch. The check asks that the take was
        // processed and leaves its status column open.
        EXPECT_NE(row("D", ".").find(",done,"), std::string::npos) << r.err;
        EXPECT_TRUE(hidden(dir).empty());
    }
}

TEST_F(BatchSafety, ParallelTakesMakeFilesAndFoldersWithTheUmasksModes) {
    // Many short takes on many threads, so that files are made by several threads at once.
    const auto boom = testing::whiteNoise(4000, 41, 0.2f);
    // At 8 kHz these are half-second files, and 16 samples are 2 ms, inside the 5 ms limit given
    // below.
    writeWav("boom.wav", {boom}, 8000);
    writeWav("lav.wav", {testing::delayed(boom, 16.0)}, 8000);
    for (int i = 0; i < 200; ++i) {
        const fs::path take = dir / "takes" / std::to_string(i);
        fs::create_directories(take);
        // Hard links give 200 takes their own file names while the audio is stored once.
        fs::create_hard_link(dir / "boom.wav", take / "boom.wav");
        fs::create_hard_link(dir / "lav.wav", take / "lav.wav");
    }
    struct Mask {
        std::string umask;
        fs::perms folder, file;
    };
    // New folders start from 0777 and files from 0666, less the mask: 022 leaves 0755 and 0644,
    // 077 leaves 0700 and 0600.
    for (const Mask& m :
         {Mask{"022", fs::perms(0755), fs::perms(0644)}, Mask{"077", fs::perms(0700), fs::perms(0600)}}) {
        SCOPED_TRACE(m.umask);
        // With --overwrite each round makes the takes again, which gives threads more chances to
        // disturb each other's file modes.
        for (int round = 0; round < 3; ++round) {
            const CliRun r = run("batch --takes-dir " + path("takes") + " --reference-pattern 'boom*' -o " +
                                     path("out") + " --max-delay-ms 5 --jobs 8 --overwrite",
                                 "umask " + m.umask + "; ");
            ASSERT_EQ(r.status, 0) << r.err;
            std::size_t wrong = 0;
            for (const auto& e : fs::recursive_directory_iterator(dir / "out")) {
                const fs::perms mode = e.symlink_status().permissions() & fs::perms::all;
                // The counter moves only on a mismatch. It counts them all, but just the first
                // four paths are printed, so a general failure does not flood the log.
                if (mode != (e.is_directory() ? m.folder : m.file) && ++wrong < 5) ADD_FAILURE() << e.path();
            }
            EXPECT_EQ(wrong, 0u);
            // The recursive walk yields what is below the output folder, not the folder itself, so
            // its mode is checked separately.
            EXPECT_EQ(fs::status(dir / "out").permissions() & fs::perms::all, m.folder);
        }
        // A folder that already exists would keep the mode of the earlier mask, so the next mask
        // needs a new one.
        fs::remove_all(dir / "out");
    }
}

// A WAV whose data is a hole in the file: as long as its header says, without the disk.
void writeSparseWav(const fs::path& file, std::uint32_t frames) {
    // The size has to fit in 32 bits together with the 36 header bytes added below. 400,000,000
    // frames give 800,000,000 bytes, which does.
    const std::uint32_t bytes = frames * 2;
    std::string header;
    // Appends the low n bytes, lowest first, as RIFF wants them: 48000 is 0xBB80, so four bytes
    // come out as 80 BB 00 00.
    auto put = [&](std::uint32_t v, int n) {
        for (int i = 0; i < n; ++i) header += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    header += "RIFF";
    put(36 + bytes, 4);
    header += "WAVEfmt ";
    // A 16-byte format chunk: PCM, one channel, 48000 frames per second, 96000 bytes per second, 2
    // bytes per frame, 16 bits per sample.
    put(16, 4), put(1, 2), put(1, 2), put(48000, 4), put(96000, 4), put(2, 2), put(16, 2);
    header += "data";
    put(bytes, 4);
    std::ofstream(file, std::ios::binary) << header;
    // The header must be written and its stream closed before this. Growing the file then adds
    // bytes that read as zero, so the audio is silence.
    fs::resize_file(file, header.size() + bytes);
}

TEST_F(BatchSafety, ATakeThatRunsOutOfMemoryIsItsOwnErrorAndTheOthersRun) {
    if (kSanitized) GTEST_SKIP() << "sanitizers reserve more address space than the limit allows";
    writeTake("small", 9.0);
    // 400 M frames: 1.6 GB as float samples, against an address space of 400 MB.
    writeSparseWav(dir / "huge.wav", 400'000'000u);
    // The huge take stands between two small ones, so with one job small2 shows that work goes on
    // after the failure.
    std::ofstream(path("m.csv")) << "small1,small/boom.wav,small/lav.wav\n"
                                    "huge,small/boom.wav,huge.wav\n"
                                    "small2,small/boom.wav,small/lav.wav\n";
    for (const std::string jobs : {"1", "3"}) {
        SCOPED_TRACE(jobs);
        // Takes finished in the first pass would be reported as skipped in the second, not as
        // done.
        fs::remove_all(dir / "out");
        // The limit counts KiB and is set in the command's own shell, so the test process keeps
        // its memory.
        const CliRun r = run(batch("m.csv", "--jobs " + jobs), "ulimit -v 400000; ");
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(row("huge").find(",error,error,"), std::string::npos) << r.err;
        EXPECT_NE(row("huge").find("内存不足"), std::string::npos) << row("huge");
        EXPECT_NE(row("small1").find(",done,ready,"), std::string::npos) << r.err;
        EXPECT_NE(row("small2").find(",done,ready,"), std::string::npos) << r.err;
        EXPECT_TRUE(fs::exists(dir / "out" / "summary.json"));
        EXPECT_FALSE(fs::exists(dir / "out" / "huge"));
        EXPECT_TRUE(hidden(dir / "out").empty());
    }
}

// A single take too big for the memory at hand is refused with the reason, not ended by
// an uncaught exception, and leaves no output behind.
TEST_F(BatchSafety, AnalyzeAndAlignOfATakeTooBigForMemorySayWhy) {
    if (kSanitized) GTEST_SKIP() << "sanitizers reserve more address space than the limit allows";
    writeTake("small", 9.0);
    writeSparseWav(dir / "huge.wav", 400'000'000u);
    const std::string inputs = " --reference " + path("small/boom.wav") + " --target " + path("huge.wav");
    for (const std::string& command :
         {"analyze" + inputs + " -o " + path("r.json"), "align" + inputs + " -o " + path("out")}) {
        SCOPED_TRACE(command);
        const CliRun r = run(command, "ulimit -v 400000; ");
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("内存不足"), std::string::npos) << r.err;
        // Neither command may leave its output, so both paths are checked after each one.
        EXPECT_FALSE(fs::exists(dir / "r.json"));
        EXPECT_FALSE(fs::exists(dir / "out"));
    }
}

TEST_F(BatchSafety, AResumeRedoesTakesWhoseRenderOptionsOrInputFormatChanged) {
    struct Change {
        std::string name, extra;
        bool reencode = false;
    };
    const std::vector<Change> changes = {
        {"force", "--force"},
        {"edge", "--edge zero"},
        {"report", "--report r.svg"},
        {"16 to 24 bit, same samples", "", true},
    };
    for (const Change& c : changes) {
        SCOPED_TRACE(c.name);
        // Each change starts from nothing, so no earlier result can cause a skip or a refusal.
        fs::remove_all(dir);
        fs::create_directories(dir);
        writeTake("r", 9.0, 1.0, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
        std::ofstream(path("m.csv")) << "r,r/boom.wav,r/lav.wav\n";
        ASSERT_EQ(run(batch("m.csv")).status, 0);
        if (c.reencode) {
            // libsndfile wants the format field to be zero when a file is opened for reading.
            SF_INFO info{};
            SNDFILE* in = sf_open(path("r/lav.wav").c_str(), SFM_READ, &info);
            ASSERT_NE(in, nullptr);
            // One float per frame is enough because writeTake makes mono files.
            std::vector<float> samples(static_cast<std::size_t>(info.frames));
            sf_readf_float(in, samples.data(), info.frames);
            sf_close(in);
            // 24 bits hold each 16-bit sample exactly, so the audio stays the same while the
            // file's format and bytes change.
            writeWav("r/lav.wav", {samples}, 48000, SF_FORMAT_WAV | SF_FORMAT_PCM_24);
        }
        const auto before = snapshot(dir / "out" / "r");
        CliRun r = run(batch("m.csv", c.extra));
        if (c.reencode) {
            // Other inputs: the folder made from the earlier files is kept until --overwrite.
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_NE(row("r").find("已存在且不是这些输入的结果"), std::string::npos) << row("r");
            expectUnchanged(before);
            r = run(batch("m.csv", c.extra + " --overwrite"));
        }
        // Other options on the same recordings: our folder is simply made again.
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(row("r").find(",done,"), std::string::npos) << row("r");
        // The same command once more has to skip, which shows that the redone folder now records
        // the changed options or inputs.
        r = run(batch("m.csv", c.extra));
        EXPECT_NE(row("r").find(",skipped,"), std::string::npos) << row("r");
        SF_INFO info{};
        SNDFILE* out = sf_open(path("out/r/lav.wav").c_str(), SFM_READ, &info);
        ASSERT_NE(out, nullptr);
        sf_close(out);
        // The aligned file keeps the sample format of its input: 16 bit as first written, 24 bit
        // after the lav was re-encoded.
        EXPECT_EQ(info.format & SF_FORMAT_SUBMASK, c.reencode ? SF_FORMAT_PCM_24 : SF_FORMAT_PCM_16);
        EXPECT_EQ(fs::exists(dir / "out" / "r" / "r.svg"), c.extra == "--report r.svg");
    }
}

TEST_F(BatchSafety, TemporaryFoldersOfKilledBatchesGoButALiveBatchsStay) {
    // Takes of 20 seconds keep the batch writing long enough for a staging folder to be seen.
    for (const std::string take : {"k1", "k2"}) writeTake(take, 6.0, 20.0);
    std::ofstream(path("m.csv")) << "k1,k1/boom.wav,k1/lav.wav\nk2,k2/boom.wav,k2/lav.wav\n";
    // Killed while a take is being written: its staging folder stays behind.
    std::string left;
    // A batch can finish an install between the sighting and the kill, so the attempt is repeated
    // up to five times.
    for (int attempt = 0; attempt < 5 && left.empty(); ++attempt) {
        fs::remove_all(dir / "out");
        // The batch is spawned directly because the test needs its process id while it is still
        // running. These strings must outlive the spawn, as argv only points into them.
        const std::vector<std::string> words = {VT_CLI_PATH, "batch", "--manifest", path("m.csv"),    "-o", path("out"),
                                                "--jobs",    "2",     "--quiet",    "--max-delay-ms", "20"};
        std::vector<char*> argv;
        for (const auto& w : words) argv.push_back(const_cast<char*>(w.c_str()));
        argv.push_back(nullptr);
        pid_t pid = 0;
        ASSERT_EQ(posix_spawn(&pid, VT_CLI_PATH, nullptr, nullptr, argv.data(), environ), 0);
        // Looks every 200 microseconds, for at least 4 seconds in all. The error code covers the
        // time before the output folder exists, when the loop simply has no entries.
        for (int i = 0; i < 20000 && left.empty(); ++i) {
            std::error_code ec;
            for (const auto& e : fs::directory_iterator(dir / "out", ec))
                if (e.path().filename().string().rfind(".staging-", 0) == 0) left = e.path().filename().string();
            if (left.empty()) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        ::kill(pid, SIGKILL);
        // The killed child must be reaped: until then its process id still exists, and the next
        // batch could take its owner for alive.
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (!left.empty() && !fs::exists(dir / "out" / left)) left.clear();  // installed just before the kill
    }
    ASSERT_FALSE(left.empty()) << "no batch was caught writing a take";
    // The same name with a live process (this test) and with another host's tag.
    const std::string stem = left.substr(0, left.rfind('-'));
    // The name ends in a host tag and a process id. For example, ".staging-x-12ab-700" has the
    // stem ".staging-x-12ab", and this test's own id is put in place of 700.
    const std::string live = stem + "-" + std::to_string(::getpid());
    // In the same example this gives ".staging-x-0000abcd-700". The id is that of the dead batch,
    // but the tag names another machine, where this one cannot tell whether the process lives, so
    // the folder has to stay.
    const std::string otherHost = stem.substr(0, stem.rfind('-')) + "-0000abcd-" + left.substr(left.rfind('-') + 1);
    fs::create_directories(dir / "out" / live);
    fs::create_directories(dir / "out" / otherHost);

    const CliRun r = run(batch("m.csv"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(fs::exists(dir / "out" / left));
    EXPECT_TRUE(fs::exists(dir / "out" / live));
    EXPECT_TRUE(fs::exists(dir / "out" / otherHost));
    EXPECT_NE(row("k1").find(",done,"), std::string::npos) << r.err;
    EXPECT_NE(row("k2").find(",done,"), std::string::npos) << r.err;
}

// An open-file-description lock on part of the output folder's lock file, as a running
// batch (the whole file) or shard I (byte I) holds it.
int holdLock(const fs::path& file, off_t start, off_t length) {
    // Close-on-exec keeps the descriptor out of the tool started next. The lock belongs to the
    // open file, so it lasts until the caller closes the returned descriptor.
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = start;
    // A length of 0 reaches to the end of the file however far it grows, which is how the whole
    // file is held. Locked bytes need not exist, so an empty lock file will do.
    lock.l_len = length;
    EXPECT_EQ(::fcntl(fd, F_OFD_SETLK, &lock), 0);
    return fd;
}

TEST_F(BatchSafety, AnOutputFolderInUseIsRefusedExceptByAnotherShard) {
    writeTake("s1", 5.0);
    writeTake("s2", 6.0);
    std::ofstream(path("m.csv")) << "s1,s1/boom.wav,s1/lav.wav\ns2,s2/boom.wav,s2/lav.wav\n";
    fs::create_directories(dir / "out");
    const fs::path lockFile = dir / "out" / ".veltrane-align.lock";
    struct Case {
        std::string name;
        off_t start, length;  // held by "another batch"
        std::string args;
        bool runs;
    };
    // Conflicts follow from overlapping bytes: shard 1 holds byte 1, which collides with a
    // whole-file lock and with a second shard 1, but not with byte 2 of shard 2.
    const std::vector<Case> cases = {
        {"whole batch running, a batch", 0, 0, "", false},
        {"whole batch running, a shard", 0, 0, "--shard 1/2", false},
        {"shard 1 running, a batch", 1, 1, "", false},
        {"shard 1 running, shard 1 again", 1, 1, "--shard 1/2", false},
        {"shard 1 running, shard 2", 1, 1, "--shard 2/2", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The folder is emptied before the lock is taken. Removing the lock file afterwards would
        // let the batch create a new one that nobody holds.
        for (const auto& e : fs::directory_iterator(dir / "out")) fs::remove_all(e.path());
        const int fd = holdLock(lockFile, c.start, c.length);
        const CliRun r = run(batch("m.csv", c.args));
        ::close(fd);
        if (c.runs) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(fs::exists(dir / "out" / "s2"));
        } else {
            // The refusal concerns the whole command, hence 2 instead of the 1 of a failed take,
            // and no take folder may appear.
            EXPECT_EQ(r.status, 2) << r.err;
            EXPECT_NE(r.err.find("另一个 batch 正在写入输出目录"), std::string::npos) << r.err;
            EXPECT_FALSE(fs::exists(dir / "out" / "s1"));
            EXPECT_FALSE(fs::exists(dir / "out" / "s2"));
        }
    }
    // Unheld, the lock file goes with the batch that made it.
    fs::remove(lockFile);
    ASSERT_EQ(run(batch("m.csv")).status, 0);
    EXPECT_TRUE(hidden(dir / "out").empty());
}

TEST_F(BatchSafety, NamesThatCollideWithTheBatchsOwnFilesOrOutgrowTheFolderNameAreRefused) {
    writeTake("t", 8.0);
    // Aligned files carry the name of their target, so a target called result.json would land on
    // the take's own result document. The content is ordinary audio; only the name is at issue.
    fs::copy_file(dir / "t" / "lav.wav", dir / "t" / "result.json");
    fs::copy_file(dir / "t" / "lav.wav", dir / "t" / "r.svg");
    // The limit counts bytes, not characters: 200 pass and 201 do not.
    const std::string longest(200, 'L'), tooLong(201, 'L');
    const std::string chinese = "第" + std::string(197, 'x');  // 200 bytes with a 3-byte character
    std::ofstream(path("m.csv")) << "summary.csv,t/boom.wav,t/lav.wav\n"
                                    "summary.json,t/boom.wav,t/lav.wav\n"
                                    "summary-2-of-3.csv,t/boom.wav,t/lav.wav\n"
                                    "summary-x.csv,t/boom.wav,t/lav.wav\n"
                                    "index.html,t/boom.wav,t/lav.wav\n"
                                    "index-1-of-2.html,t/boom.wav,t/lav.wav\n"
                                    "doc,t/boom.wav,t/result.json\n"
                                    "picture,t/boom.wav,t/r.svg\n"
                                 << longest << ",t/boom.wav,t/lav.wav\n"
                                 << chinese << ",t/boom.wav,t/lav.wav\n"
                                 << tooLong << ",t/boom.wav,t/lav.wav\n";
    // The report option makes r.svg a file of the batch's own, and so brings the take "picture"
    // into conflict.
    const CliRun r = run(batch("m.csv", "--report r.svg"));
    EXPECT_EQ(r.status, 1) << r.err;
    // summary-x.csv goes through because only the plain summary names and the I-of-N names of
    // shards are reserved.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"summary.json", "与批量汇总文件同名"},
        {"summary-2-of-3.csv", "与批量汇总文件同名"},
        {"summary-x.csv", ",done,"},
        {"index.html", "与批量汇总文件同名"},
        {"index-1-of-2.html", "与批量汇总文件同名"},
        {"doc", "与 batch 写入录音目录的 result.json 同名"},
        {"picture", "与 batch 写入录音目录的 r.svg 同名"},
        {longest, ",done,"},
        {chinese, ",done,"},
        {tooLong, "录音名过长（201 字节，最多 200 字节）"},
    };
    for (const auto& [take, text] : expected) {
        SCOPED_TRACE(take);
        EXPECT_NE(row(take).find(text), std::string::npos) << row(take);
    }
    // The summary is the batch's own, whatever a take was called.
    EXPECT_NE(slurp(dir / "out" / "summary.csv").find("summary.csv,lav.wav,error,error,"), std::string::npos);
    // A take accepted under such a name would have left a directory here instead of a file.
    EXPECT_TRUE(fs::is_regular_file(dir / "out" / "summary.json"));
    EXPECT_TRUE(fs::is_regular_file(dir / "out" / "index.html"));
    for (const std::string take : {"doc", "picture", "summary-2-of-3.csv", "index-1-of-2.html"})
        EXPECT_FALSE(fs::exists(dir / "out" / take));
    // A name of exactly 200 bytes is not just accepted but also becomes the folder name uncut.
    EXPECT_TRUE(fs::is_directory(dir / "out" / longest));
    EXPECT_TRUE(hidden(dir / "out").empty());
}

}  // namespace
}  // namespace vt::clitest
