/*
 * Checks the rotating log file writer on real files in temporary folders. A test opens a writer
 * for a folder and a base name and hands it lines with write(); these are queued, so flush() or
 * shutdown() has to come before the files are read. Lines go to <base>_rCURRENT.log, which a
 * rotation renames to <base>_r00000.log and onwards. Trouble reaches the test through the Notices
 * sink, and several tests bring it about with a full device, a stalled pipe, a folder taken away
 * or a name that is too long. They then check that each outage is told once and that lost lines
 * are counted.
 */
#include "file_writer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "test_support.hpp"

namespace dvk_logger::detail {
namespace {

using test::Notices;
using test::read_file;
using test::TempDir;

// The length includes the line end, so 300 gives 299 fill characters and "\n". It has to be at
// least 1, as 0 would wrap around in the subtraction.
std::string line_of(std::size_t length, char fill) {
    return std::string(length - 1, fill) + "\n";
}

// Lines of 1000 bytes that begin with "line <n> ", each written as a batch of its own.
struct NumberedLines {
    RotatingFileWriter& writer;
    // Both the number of the next line and the count of lines handed over so far; it runs on over
    // several calls of write().
    int written = 0;

    void write(int count) {
        for (int i = 0; i < count; ++i) {
            auto line = "line " + std::to_string(written++) + " ";
            writer.write(line + std::string(1000 - line.size() - 1, '.') + "\n");
            writer.flush();
        }
    }
};

// A rotation in `folder` fails with this base name, for root as for anyone,
// until the blocker goes away: the next rotated number after 9999999 has one
// digit more, one character beyond the longest file name.
struct RotationBlocker {
    // The path is built from base, which is initialized first only because it is declared first.
    // Swapping the two members would read a string that does not exist yet.
    explicit RotationBlocker(const std::filesystem::path& folder)
        : path(folder / (base + "_r9999999.log")) {
        std::ofstream(path) << "x";
    }
    // "_r9999999.log" has 13 characters, and 242 + 13 = 255 is the longest file name.
    // "_rCURRENT.log" also has 13, so the current file can still be opened while the next rotated
    // name, with 256, cannot be made.
    std::string base = std::string(242, 'p');
    std::filesystem::path path;
};

std::vector<std::string> names_in(const std::filesystem::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        names.push_back(entry.path().filename().string());
    }
    // A directory is listed in no particular order. Once sorted, rotated files come before the
    // current one, as digits sort before capital letters.
    std::sort(names.begin(), names.end());
    return names;
}

TEST(FileWriterTest, RotatesBeforeALineWhenTheFileIsLargerThanTheLimit) {
    TempDir dir;
    // The values are the folder, the base name, the size limit in bytes, the number of rotated
    // files to keep and the sink for notices, here none.
    auto writer = RotatingFileWriter::open({dir.path(), "prog", 1000, 5, {}});
    ASSERT_TRUE(writer);
    for (char fill : {'a', 'b', 'c', 'd', 'e'}) {
        (*writer)->write(line_of(300, fill));
    }
    (*writer)->flush();
    // 900 bytes do not exceed the limit, so the fourth line still goes into
    // the first file; 1200 do, so the fifth starts a new one.
    EXPECT_EQ(names_in(dir.path()),
              (std::vector<std::string>{"prog_r00000.log", "prog_rCURRENT.log"}));
    EXPECT_EQ(read_file(dir.path() / "prog_r00000.log"),
              line_of(300, 'a') + line_of(300, 'b') + line_of(300, 'c') + line_of(300, 'd'));
    EXPECT_EQ(read_file(dir.path() / "prog_rCURRENT.log"), line_of(300, 'e'));
}

TEST(FileWriterTest, KeepsOnlyTheNewestRotatedFiles) {
    TempDir dir;
    auto writer = RotatingFileWriter::open({dir.path(), "prog", 100, 2, {}});
    ASSERT_TRUE(writer);
    // Each line fills a file beyond the limit: five lines give four rotations.
    for (char fill : {'a', 'b', 'c', 'd', 'e'}) {
        (*writer)->write(line_of(150, fill));
    }
    (*writer)->shutdown();
    // The four rotations got the numbers 0 to 3 and the two highest remain. The numbers of deleted
    // files are not used again.
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"prog_r00002.log", "prog_r00003.log",
                                                              "prog_rCURRENT.log"}));
    EXPECT_EQ(read_file(dir.path() / "prog_r00003.log"), line_of(150, 'd'));
    EXPECT_EQ(read_file(dir.path() / "prog_rCURRENT.log"), line_of(150, 'e'));
}

TEST(FileWriterTest, AppendsAcrossRestartsAndNumbersOnFromTheExistingFiles) {
    TempDir dir;
    {
        // This writer ends with its block, without flush() or shutdown(), so its destructor has to
        // write what is still queued; the second writer expects to find the line of b.
        auto first = RotatingFileWriter::open({dir.path(), "prog", 100, 5, {}});
        ASSERT_TRUE(first);
        (*first)->write(line_of(150, 'a'));
        (*first)->write(line_of(20, 'b'));  // rotates the first line away
    }
    {
        // The 20 bytes already in the current file count towards the limit: 20 + 20 + 100 = 140,
        // so the last line goes into a new file.
        auto second = RotatingFileWriter::open({dir.path(), "prog", 100, 5, {}});
        ASSERT_TRUE(second);
        (*second)->write(line_of(20, 'c'));
        (*second)->flush();
        EXPECT_EQ(read_file(dir.path() / "prog_rCURRENT.log"), line_of(20, 'b') + line_of(20, 'c'));
        (*second)->write(line_of(100, 'd'));
        (*second)->write(line_of(20, 'e'));  // 140 bytes exceed the limit
    }
    // The second writer found number 0 in the folder and went on with 1 instead of overwriting it.
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"prog_r00000.log", "prog_r00001.log",
                                                              "prog_rCURRENT.log"}));
    EXPECT_EQ(read_file(dir.path() / "prog_r00001.log"),
              line_of(20, 'b') + line_of(20, 'c') + line_of(100, 'd'));
    EXPECT_EQ(read_file(dir.path() / "prog_rCURRENT.log"), line_of(20, 'e'));
}

TEST(FileWriterTest, CreatesTheFolderAndTheFileForItsOwnerAndGroupOnly) {
    TempDir dir;
    // The mask belongs to the whole process, so it is set to a known value and put back right
    // after open(), which creates the folders and the file. A mask of 022 alone would leave others
    // their read permission, so the modes checked below must come from the writer.
    const auto previous = ::umask(022);
    auto writer = RotatingFileWriter::open({dir.path() / "a" / "b", "prog", 100, 5, {}});
    ::umask(previous);
    ASSERT_TRUE(writer);
    struct stat folder {};
    struct stat file {};
    ASSERT_EQ(::stat((dir.path() / "a").c_str(), &folder), 0);
    ASSERT_EQ(::stat((dir.path() / "a" / "b" / "prog_rCURRENT.log").c_str(), &file), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0750U);
    EXPECT_EQ(file.st_mode & 0777, 0640U);
}

TEST(FileWriterTest, RefusesAPathThatIsAFileOrCannotBeCreated) {
    TempDir dir;
    std::ofstream(dir.path() / "plain") << "x";
    auto not_a_folder = RotatingFileWriter::open({dir.path() / "plain", "prog", 100, 5, {}});
    ASSERT_FALSE(not_a_folder);
    EXPECT_EQ(to_string(not_a_folder.error()),
              "Log file cannot be written because the specified path is not a directory");
    // Here a parent is a plain file, not the path itself, and the error is the same.
    auto below_a_file =
        RotatingFileWriter::open({dir.path() / "plain" / "sub", "prog", 100, 5, {}});
    ASSERT_FALSE(below_a_file);
    EXPECT_EQ(below_a_file.error(), FileWriterError::NotADirectory);
    // Nobody can create a folder in /proc, not even root, so this case does not depend on who runs
    // the test.
    auto not_accessible = RotatingFileWriter::open({"/proc/dvk-logger-test", "prog", 100, 5, {}});
    ASSERT_FALSE(not_accessible);
    EXPECT_EQ(to_string(not_accessible.error()),
              "Log cannot be written, e.g. because the configured output directory is not "
              "accessible");
}

TEST(FileWriterTest, AFullDiskDropsLinesWithOneNoticeUntilWritingWorksAgain) {
    TempDir dir;
    // A current file that is the full device: every write fails with ENOSPC.
    std::filesystem::create_symlink("/dev/full", dir.path() / "prog_rCURRENT.log");
    Notices notices;
    auto writer = RotatingFileWriter::open({dir.path(), "prog", 1'000'000, 5, notices.sink()});
    ASSERT_TRUE(writer);
    // Flushing after each line makes three separate writes that fail, and only the first may be
    // told.
    for (int i = 0; i < 3; ++i) {
        (*writer)->write("lost\n");
        (*writer)->flush();
    }
    const auto told = notices.lines();
    ASSERT_EQ(told.size(), 1U);
    EXPECT_NE(told[0].find("Failed to write to log file"), std::string::npos) << told[0];
    EXPECT_NE(told[0].find("No space left on device"), std::string::npos) << told[0];
    (*writer)->shutdown();
}

TEST(FileWriterTest, ACurrentFileTakenAwayFromOutsideIsOpenedAgain) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path& folder)> take_away;
        // The whole content expected in the current file once the second line is written.
        std::string current_after;
    };
    const Case cases[] = {
        {"deleted",
         [](const auto& folder) { std::filesystem::remove(folder / "prog_rCURRENT.log"); },
         "after\n"},
        {"moved away",
         [](const auto& folder) {
             // A rename leaves the open file as it is, so a writer that did not look at the path
             // again would go on writing into moved.log.
             std::filesystem::rename(folder / "prog_rCURRENT.log", folder / "moved.log");
         },
         "after\n"},
        {"replaced by another file",
         [](const auto& folder) {
             // The new file has the same name but is another file. It is opened to append, so its
             // own line stays in front.
             std::filesystem::remove(folder / "prog_rCURRENT.log");
             std::ofstream(folder / "prog_rCURRENT.log") << "other\n";
         },
         "other\nafter\n"},
        {"deleted with its folder", [](const auto& folder) { std::filesystem::remove_all(folder); },
         "after\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // A folder below the temporary one, so that a case can remove it whole.
        const auto folder = dir.path() / "logs";
        Notices notices;
        auto writer = RotatingFileWriter::open({folder, "prog", 1'000'000, 5, notices.sink()});
        ASSERT_TRUE(writer);
        (*writer)->write("before\n");
        (*writer)->flush();
        // The flush before this puts the first line into the old file; otherwise it might still be
        // queued and land in the new one.
        c.take_away(folder);
        (*writer)->write("after\n");
        (*writer)->flush();
        EXPECT_EQ(read_file(folder / "prog_rCURRENT.log"), c.current_after);
        if (std::filesystem::exists(folder / "moved.log")) {
            EXPECT_EQ(read_file(folder / "moved.log"), "before\n");
        }
        // Opening the file again at the first attempt loses nothing, so it is not worth a notice.
        EXPECT_TRUE(notices.lines().empty()) << ::testing::PrintToString(notices.lines());
    }
}

TEST(FileWriterTest, ARotationThatFailsIsToldOnceAndTriedAgainOnlyAfterMoreBytes) {
    TempDir dir;
    const RotationBlocker blocker(dir.path());
    const std::string& base = blocker.base;
    Notices notices;
    // Each line is larger than the limit of 100 bytes, so every line after the first calls for a
    // rotation. Keeping 1000 files makes sure that no rotated file is deleted before the lines are
    // counted.
    auto writer = RotatingFileWriter::open({dir.path(), base, 100, 1000, notices.sink()});
    ASSERT_TRUE(writer);
    NumberedLines numbered{**writer};
    const auto current = dir.path() / (base + "_rCURRENT.log");
    const auto first_rotated = dir.path() / (base + "_r00000.log");

    // The first line goes into an empty file; the others find it too large, cannot rotate it and
    // are appended to it all the same.
    numbered.write(20);
    auto told = notices.lines();
    ASSERT_EQ(told.size(), 1U) << ::testing::PrintToString(told);
    EXPECT_NE(told[0].find("Failed to rotate log file"), std::string::npos) << told[0];
    EXPECT_NE(told[0].find("File name too long"), std::string::npos) << told[0];
    EXPECT_EQ(test::lines_of(read_file(current)).size(), 20U);  // nothing lost

    // With the blocker gone there is no rotated file left to number on from, so the next rotation
    // gets 00000.
    std::filesystem::remove(blocker.path);
    numbered.write(1);
    EXPECT_FALSE(std::filesystem::exists(first_rotated)) << "tried again at once";

    // The division rounds down, and one line more makes sure that the bytes needed for the next
    // attempt are reached.
    numbered.write(static_cast<int>(rotation_retry_bytes(100) / 1000) + 1);
    ASSERT_TRUE(std::filesystem::exists(first_rotated));
    const auto rotated = test::lines_of(read_file(first_rotated));
    // The 20 lines of the outage and the one after it were all in the current file when it was
    // finally rotated.
    ASSERT_GE(rotated.size(), 21U);
    EXPECT_TRUE(rotated.front().starts_with("line 0 ")) << rotated.front();
    // The count over all files finds lines that were lost as well as lines written twice by a
    // failed attempt.
    std::size_t lines = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        lines += test::lines_of(read_file(entry.path())).size();
    }
    EXPECT_EQ(lines, static_cast<std::size_t>(numbered.written));
    // The failed rotation lost no line, so its end brings no notice of its own.
    EXPECT_EQ(notices.lines().size(), 1U) << ::testing::PrintToString(notices.lines());
}

TEST(FileWriterTest, ACurrentFileThatCannotBeMadeAgainIsToldOnceAndTriedAgainLater) {
    TempDir dir;
    const auto folder = dir.path() / "logs";
    Notices notices;
    auto writer = RotatingFileWriter::open({folder, "prog", 1'000'000, 5, notices.sink()});
    ASSERT_TRUE(writer);
    (*writer)->write("before\n");
    (*writer)->flush();
    // The folder is gone and a plain file holds its name.
    std::filesystem::remove_all(folder);
    std::ofstream(folder) << "x";
    const std::string line = std::string(999, '.') + "\n";
    // All 20 lines are dropped, but only the first failure is told.
    for (int i = 0; i < 20; ++i) {
        (*writer)->write(line);
        (*writer)->flush();
    }
    auto told = notices.lines();
    ASSERT_EQ(told.size(), 1U) << ::testing::PrintToString(told);
    EXPECT_NE(told[0].find("Failed to open log file"), std::string::npos) << told[0];
    EXPECT_NE(told[0].find("Not a directory"), std::string::npos) << told[0];

    std::filesystem::remove(folder);
    (*writer)->write(line);
    (*writer)->flush();
    EXPECT_FALSE(std::filesystem::exists(folder)) << "tried again at once";

    // Enough whole lines to pass the bytes after which the writer tries again, rounded up by the
    // extra one. They are not flushed one by one, so which of them opens the file is not fixed,
    // and the count of lost lines is worked out from the file below.
    const std::uint64_t more = rotation_retry_bytes(1'000'000) / line.size() + 1;
    for (std::uint64_t i = 0; i < more; ++i) {
        (*writer)->write(line);
    }
    (*writer)->write("last\n");
    (*writer)->flush();
    const auto current = test::lines_of(read_file(folder / "prog_rCURRENT.log"));
    ASSERT_FALSE(current.empty());
    EXPECT_EQ(current.back(), "last");
    told = notices.lines();
    ASSERT_EQ(told.size(), 2U) << ::testing::PrintToString(told);
    // Each line since the folder went is in the new file or counted as lost.
    const std::uint64_t handed = 20 + 1 + more + 1;
    // Handed over were the 20 lines, the single one, those of the loop and "last". The line
    // "before" is not among them, as it was written before the folder went.
    EXPECT_EQ(told[1], "Opened log file " + (folder / "prog_rCURRENT.log").string() +
                           " again; lost log lines: " + std::to_string(handed - current.size()));
}

// After a rotation has failed, the current file goes with its folder and
// cannot be made again: its end and the lines dropped since are told on
// their own, not taken for the rotation's.
TEST(FileWriterTest, AReOpenThatFailsAfterAFailedRotationIsToldWithTheLinesItLost) {
    TempDir dir;
    const auto folder = dir.path() / "logs";
    // The folder has to exist before the writer is opened, because the blocker is placed in it
    // first.
    std::filesystem::create_directory(folder);
    const RotationBlocker blocker(folder);
    const auto current = folder / (blocker.base + "_rCURRENT.log");
    Notices notices;
    auto writer = RotatingFileWriter::open({folder, blocker.base, 100, 1000, notices.sink()});
    ASSERT_TRUE(writer);
    NumberedLines numbered{**writer};
    numbered.write(20);
    ASSERT_EQ(notices.lines().size(), 1U) << ::testing::PrintToString(notices.lines());

    std::filesystem::remove_all(folder);
    std::ofstream(folder) << "x";
    // Lines until the `count`-th notice; the number of the line it came with.
    const auto line_of_notice = [&](std::size_t count) -> std::optional<int> {
        // Twice the bytes between two attempts, counted in lines of 1000 bytes, is more than
        // enough for one attempt; the bound ends the loop if the notice never comes.
        for (std::uint64_t i = 0; i <= 2 * rotation_retry_bytes(100) / 1000; ++i) {
            // Every line is flushed here, so a notice can be matched to the very line that caused
            // it.
            numbered.write(1);
            if (notices.lines().size() >= count) {
                // The counter has already moved on to the next line, hence the minus one.
                return numbered.written - 1;
            }
        }
        return std::nullopt;
    };
    const auto failed = line_of_notice(2);
    ASSERT_TRUE(failed) << ::testing::PrintToString(notices.lines());
    EXPECT_NE(notices.lines()[1].find("Failed to open log file"), std::string::npos)
        << notices.lines()[1];
    EXPECT_NE(notices.lines()[1].find("Not a directory"), std::string::npos) << notices.lines()[1];

    std::filesystem::remove(folder);
    const auto back = line_of_notice(3);
    ASSERT_TRUE(back) << ::testing::PrintToString(notices.lines());
    // The line that failed to open the file and the ones after it, up to the
    // one that opened it, are lost.
    EXPECT_EQ(notices.lines()[2], "Opened log file " + current.string() +
                                      " again; lost log lines: " + std::to_string(*back - *failed));
    const auto written = test::lines_of(read_file(current));
    ASSERT_FALSE(written.empty());
    EXPECT_TRUE(written.front().starts_with("line " + std::to_string(*back) + " "))
        << written.front();
    EXPECT_EQ(notices.lines().size(), 3U) << ::testing::PrintToString(notices.lines());
}

TEST(FileWriterTest, AWriterThatIsBehindDropsLinesBeyondItsByteBound) {
    TempDir dir;
    const auto current = dir.path() / "prog_rCURRENT.log";
    // A current file that is a pipe nobody reads yet: the writer's first
    // write fills it and waits there, as on a disk that has stalled.
    ASSERT_EQ(::mkfifo(current.c_str(), 0600), 0);
    // Without O_NONBLOCK this open would wait for a writer. The reading end has to be there first,
    // since opening a pipe for writing waits for a reader in turn.
    const int reader = ::open(current.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    Notices notices;
    // The huge size limit keeps rotation out of this test.
    auto writer =
        RotatingFileWriter::open({dir.path(), "prog", 1'000'000'000'000, 5, notices.sink()});
    ASSERT_TRUE(writer);
    // Long lines, as a command's output without line ends comes in pieces:
    // few enough that the bound of lines alone would keep them all.
    const std::string line = line_of(std::size_t{1024} * 1024, 'x');
    // Four times the byte bound: if the writer never drops a line, the loop stops here and the
    // test fails instead of filling the memory.
    const std::size_t most = 4 * max_queued_bytes / line.size();
    std::size_t handed = 0;
    // There is no flush() in this loop, as it would wait for a writer that is itself waiting for
    // the pipe.
    while (notices.lines().empty() && handed < most) {
        (*writer)->write(line);
        ++handed;
    }
    const auto told = notices.lines();
    EXPECT_EQ(told.size(), 1U) << handed << " lines of 1 MiB were queued without a notice";
    if (!told.empty()) {
        EXPECT_NE(told[0].find("the log file writer is behind"), std::string::npos) << told[0];
    }
    // What the writer holds: the queue up to its bound, and the batch it is
    // writing.
    EXPECT_LE(handed * line.size(), 2 * max_queued_bytes + line.size());

    // The writer ends only once its pipe is read.
    std::thread drain([reader] {
        std::string buffer(std::size_t{1} << 16, '\0');
        while (true) {
            const ssize_t n = ::read(reader, buffer.data(), buffer.size());
            // A read of 0 means that no writing end is open. It cannot come too early, because
            // open() has already opened the pipe for the writer.
            if (n == 0) {
                return;  // the writer has closed its end
            }
            if (n < 0) {
                // The pipe is usually just empty for the moment, so the thread waits up to 100 ms
                // for data instead of spinning.
                pollfd ready{reader, POLLIN, 0};
                ::poll(&ready, 1, 100);
            }
        }
    });
    (*writer)->shutdown();
    // The writer goes before the join: as long as its end of the pipe is open, the draining thread
    // sees no end and the join would never return.
    writer->reset();
    drain.join();
    ::close(reader);
}

TEST(FileWriterTest, AnOutageIsToldOnceAndANewOneAgain) {
    Notices notices;
    OutageNotice notice(notices.sink());
    notice.failed("first");
    notice.failed("again");
    // The recovery itself tells nothing here; it only makes the next failure count as a new
    // outage.
    notice.recovered();
    notice.failed("second");
    EXPECT_EQ(notices.lines(), (std::vector<std::string>{"first", "second"}));
}

TEST(FileWriterTest, ManyThreadsLoseNoLine) {
    TempDir dir;
    // The limit is far beyond what the threads write, so no rotation splits the lines over several
    // files.
    auto writer = RotatingFileWriter::open({dir.path(), "prog", 1'000'000'000, 5, {}});
    ASSERT_TRUE(writer);
    std::vector<std::thread> threads;
    threads.reserve(4);
    for (int t = 0; t < 4; ++t) {
        // The thread number is captured by value because the loop changes it while the threads
        // run. The writer is captured by reference and outlives them, as they are joined below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                (*writer)->write("thread " + std::to_string(t) + " line " + std::to_string(i) +
                                 "\n");
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    (*writer)->shutdown();
    // 4 threads with 2000 lines each. The shutdown comes after the joins, so no line is handed
    // over once the writer has ended.
    EXPECT_EQ(test::lines_of(read_file(dir.path() / "prog_rCURRENT.log")).size(), 8000U);
}

}  // namespace
}  // namespace dvk_logger::detail
