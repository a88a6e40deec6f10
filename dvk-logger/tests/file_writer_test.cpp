#include "file_writer.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "test_support.hpp"

namespace dvk_logger::detail {
namespace {

using test::Notices;
using test::read_file;
using test::TempDir;

std::string line_of(std::size_t length, char fill) {
    return std::string(length - 1, fill) + "\n";
}

std::vector<std::string> names_in(const std::filesystem::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST(FileWriterTest, RotatesBeforeALineWhenTheFileIsLargerThanTheLimit) {
    TempDir dir;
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
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"prog_r00002.log", "prog_r00003.log",
                                                              "prog_rCURRENT.log"}));
    EXPECT_EQ(read_file(dir.path() / "prog_r00003.log"), line_of(150, 'd'));
    EXPECT_EQ(read_file(dir.path() / "prog_rCURRENT.log"), line_of(150, 'e'));
}

TEST(FileWriterTest, AppendsAcrossRestartsAndNumbersOnFromTheExistingFiles) {
    TempDir dir;
    {
        auto first = RotatingFileWriter::open({dir.path(), "prog", 100, 5, {}});
        ASSERT_TRUE(first);
        (*first)->write(line_of(150, 'a'));
        (*first)->write(line_of(20, 'b'));  // rotates the first line away
    }
    {
        auto second = RotatingFileWriter::open({dir.path(), "prog", 100, 5, {}});
        ASSERT_TRUE(second);
        (*second)->write(line_of(20, 'c'));
        (*second)->flush();
        EXPECT_EQ(read_file(dir.path() / "prog_rCURRENT.log"), line_of(20, 'b') + line_of(20, 'c'));
        (*second)->write(line_of(100, 'd'));
        (*second)->write(line_of(20, 'e'));  // 140 bytes exceed the limit
    }
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"prog_r00000.log", "prog_r00001.log",
                                                              "prog_rCURRENT.log"}));
    EXPECT_EQ(read_file(dir.path() / "prog_r00001.log"),
              line_of(20, 'b') + line_of(20, 'c') + line_of(100, 'd'));
    EXPECT_EQ(read_file(dir.path() / "prog_rCURRENT.log"), line_of(20, 'e'));
}

TEST(FileWriterTest, CreatesTheFolderAndTheFileForItsOwnerAndGroupOnly) {
    TempDir dir;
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
    auto below_a_file =
        RotatingFileWriter::open({dir.path() / "plain" / "sub", "prog", 100, 5, {}});
    ASSERT_FALSE(below_a_file);
    EXPECT_EQ(below_a_file.error(), FileWriterError::NotADirectory);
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

TEST(FileWriterTest, AnOutageIsToldOnceAndANewOneAgain) {
    Notices notices;
    OutageNotice notice(notices.sink());
    notice.failed("first");
    notice.failed("again");
    notice.recovered();
    notice.failed("second");
    EXPECT_EQ(notices.lines(), (std::vector<std::string>{"first", "second"}));
}

TEST(FileWriterTest, ManyThreadsLoseNoLine) {
    TempDir dir;
    auto writer = RotatingFileWriter::open({dir.path(), "prog", 1'000'000'000, 5, {}});
    ASSERT_TRUE(writer);
    std::vector<std::thread> threads;
    threads.reserve(4);
    for (int t = 0; t < 4; ++t) {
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
    EXPECT_EQ(test::lines_of(read_file(dir.path() / "prog_rCURRENT.log")).size(), 8000U);
}

}  // namespace
}  // namespace dvk_logger::detail
