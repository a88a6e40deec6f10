/*
 * Drives the pipe readers from end to end: a reader thread takes a client's bytes, logs them line
 * by line, and the tests compare the captured log events. A reader test makes its folder and
 * capture first, then the reader, then the client, because a client needs an existing pipe to
 * connect to. Before join can return, the client has to close its end or end_pipe_readers has to
 * stop the reader. SlowLog stands between the readers and the capture to make logging slow or
 * stuck.
 */
#include "dvk_service_wrapper/named_pipe.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dvk_service_wrapper/testing/support.hpp"
#include "dvk_tracing/capture.hpp"

namespace dvk_service_wrapper {
namespace {

using dvk_tracing::Level;
using platform::system_platform;

// Keeps the order of the events and drops the readers' own progress messages, such as "stop
// reading stdout", which are logged at another level.
std::vector<std::string> info_messages(const dvk_tracing::CaptureSubscriber& capture) {
    std::vector<std::string> messages;
    for (const auto& event : capture.events()) {
        if (event.level == Level::Info && event.target == kNamedPipeTarget) {
            messages.push_back(event.message);
        }
    }
    return messages;
}

TEST(PipeName, NamesBothStreamsOfOnePipeId) {
    EXPECT_EQ(to_string(PipeStream::Stdout), "stdout");
    EXPECT_EQ(to_string(PipeStream::Stderr), "stderr");
    EXPECT_EQ(pipe_name(PipeStream::Stdout, "4711"), R"(\\.\pipe\dvk-service-wrapper_stdout_4711)");
    EXPECT_EQ(pipe_name(PipeStream::Stderr, "1234"), R"(\\.\pipe\dvk-service-wrapper_stderr_1234)");
}

// The id becomes part of a name in the pipe folder, so a path such as "../1" must never get
// through.
TEST(PipeName, APipeIdIsDecimalDigitsOnly) {
    // The NUL row gives its length, since a plain literal would end at the NUL and become the good
    // id "1". The 21 nines show that digits alone are not enough: an id that is too long is
    // refused as well.
    const std::pair<std::string, bool> rows[] = {
        {"42", true},
        {"4294967295", true},
        {"", false},
        {"4a", false},
        {"../1", false},
        {"-1", false},
        {"1 2", false},
        {std::string("1\0", 2), false},
        {std::string(21, '9'), false},
    };
    for (const auto& [id, allowed] : rows) {
        SCOPED_TRACE(id);
        auto checked = check_pipe_id(id);
        EXPECT_EQ(checked.has_value(), allowed);
        if (!checked) {
            EXPECT_EQ(checked.error().code, platform::win32::kInvalidName);
        }
    }
    testing::PipeFolder folder;
    auto reader = create_named_pipe_reader(system_platform(), PipeStream::Stdout, "../1");
    ASSERT_FALSE(reader);
    // The refusal comes before anything is created, so the folder is still empty.
    EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
    EXPECT_FALSE(connect_named_pipe(system_platform(), PipeStream::Stdout, "x"));
}

// Every line feed ends a line, and white space is trimmed from both sides, the carriage return
// included. An empty line is still logged, as "stdout: " with nothing after it. Trimming also
// covers the non-breaking space U+00A0 (C2 A0) and the wide space U+3000 (E3 80 80).
TEST(PipeReader, LogsEveryLineTrimmedAndKeepsReadingPastBadBytes) {
    testing::PipeFolder folder;
    dvk_tracing::ScopedCapture capture;
    auto reader = create_named_pipe_reader(system_platform(), PipeStream::Stdout, "77");
    ASSERT_TRUE(reader) << to_string(reader.error());
    auto client = connect_named_pipe(system_platform(), PipeStream::Stdout, "77");
    ASSERT_TRUE(client) << to_string(client.error());
    EXPECT_FALSE(reader->is_finished());

    // At 24581 characters this is far above one block of 8192 yet below the bound of 64 KiB, so it
    // has to come out as one message.
    const std::string long_line(3 * 8192 + 5, 'x');
    ASSERT_TRUE(testing::write_all(client->get(), "  first\r\n\tsecond \n\n"));
    ASSERT_TRUE(testing::write_all(client->get(), "bad \xFF\xFE line\r\nafter bad\n"));
    ASSERT_TRUE(testing::write_all(client->get(), long_line + "\n"));
    ASSERT_TRUE(testing::write_all(client->get(),
                                   "\xC2\xA0nbsp trimmed\xE3\x80\x80\nlast without line end"));
    // Closing the client is what ends the stream; the join below would wait without it.
    client->reset();

    auto joined = reader->join();
    ASSERT_TRUE(joined.has_value());
    EXPECT_TRUE(joined->has_value());
    EXPECT_TRUE(reader->is_finished());
    // The bytes FF FE become two replacement characters, one for each bad byte, and the line after
    // them is read as usual.
    const std::vector<std::string> expected{
        "stdout: first",
        "stdout: second",
        "stdout: ",
        "stdout: bad \xEF\xBF\xBD\xEF\xBF\xBD line",
        "stdout: after bad",
        "stdout: " + long_line,
        "stdout: nbsp trimmed",
        // The stream's end ends its last line.
        "stdout: last without line end",
    };
    EXPECT_EQ(info_messages(*capture), expected);

    const auto stop = capture->find("stop reading stdout");
    ASSERT_EQ(stop.size(), 1U);
    EXPECT_EQ(stop.front().level, Level::Debug);
    // An ASSERT, because back() on an empty list is undefined.
    ASSERT_FALSE(stop.front().spans.empty());
    EXPECT_EQ(stop.front().spans.back(), "stdout");
    for (const char* message :
         {"create named pipe '\\\\.\\pipe\\dvk-service-wrapper_stdout_77'",
          "spawn pipe reader thread", "connect to named pipe", "start reading from pipe"}) {
        SCOPED_TRACE(message);
        EXPECT_EQ(capture->count(message), 1U);
    }
}

TEST(PipeReader, ALineLongerThanTheBoundIsLoggedInPiecesThatKeepCharactersWhole) {
    testing::PipeFolder folder;
    dvk_tracing::ScopedCapture capture;
    auto reader = create_named_pipe_reader(system_platform(), PipeStream::Stdout, "78");
    ASSERT_TRUE(reader) << to_string(reader.error());
    auto client = connect_named_pipe(system_platform(), PipeStream::Stdout, "78");
    ASSERT_TRUE(client) << to_string(client.error());
    // The bound is 64 KiB. A euro sign (three bytes) that the bound would cut
    // begins the next piece.
    constexpr std::size_t bound = 65536;
    const std::string euro = "\xE2\x82\xAC";
    // 131082 characters make pieces of 65536, 65536 and 10.
    ASSERT_TRUE(testing::write_all(client->get(), std::string(2 * bound + 10, 'a') + "\n"));
    // 65535 letters and a sign of three bytes make 65538 bytes before the tail, so the bound falls
    // after the sign's first byte. The first piece therefore stops at 65535 and the whole sign
    // moves to the next one.
    ASSERT_TRUE(testing::write_all(client->get(), std::string(bound - 1, 'b') + euro + "tail\n"));
    // A line of exactly the bound is one piece, with no empty piece after it.
    ASSERT_TRUE(testing::write_all(client->get(), std::string(bound, 'c') + "\n"));
    client->reset();
    ASSERT_TRUE(reader->join().value());
    const std::vector<std::string> expected{
        "stdout: " + std::string(bound, 'a'), "stdout: " + std::string(bound, 'a'),
        "stdout: " + std::string(10, 'a'),    "stdout: " + std::string(bound - 1, 'b'),
        "stdout: " + euro + "tail",           "stdout: " + std::string(bound, 'c'),
    };
    const auto messages = info_messages(*capture);
    EXPECT_EQ(messages.size(), expected.size());
    // The lists are compared inside EXPECT_TRUE, so a failure doesn't print strings of 64 KiB.
    EXPECT_TRUE(messages == expected);
}

// What the client does after what it wrote first, while the reader is stopped.
enum class Writer : std::uint8_t {
    Idle,
    // Closes its end before the stop: no writer is left.
    Gone,
    // As fast as the pipe takes it.
    Flood,
    // A line every 20 ms: more always comes within the stopped reader's linger.
    Trickle,
};

// Writes `text`, with an urgent byte (MSG_OOB) where it holds '!'.
void write_with_urgent_bytes(int fd, const std::string& text) {
    // For "!two\n" the mark is at 0: an empty text comes first, then the urgent byte, and "two\n"
    // is written after the loop. A failed ASSERT leaves only this function, and the calling test
    // goes on.
    std::size_t begin = 0;
    for (auto mark = text.find('!'); mark != std::string::npos; mark = text.find('!', begin)) {
        ASSERT_TRUE(testing::write_all(fd, text.substr(begin, mark - begin)));
        // The '!' is sent on its own because MSG_OOB makes just the last byte of a send urgent.
        ASSERT_EQ(::send(fd, "!", 1, MSG_OOB), 1);
        begin = mark + 1;
    }
    ASSERT_TRUE(testing::write_all(fd, text.substr(begin)));
}

// What was sent before the stop must be logged in full, even a last line without its line feed,
// and the reader must end although a client still holds the pipe or keeps writing.
TEST(PipeReader, AStoppedReaderEndsAndTakesWhatItsClientHasSent) {
    const struct {
        const char* name;
        bool client;
        // What the client writes first; '!' is an urgent byte.
        std::string written;
        // The line the reader has logged before the client goes on; none:
        // it goes on at once.
        std::string logged;
        // What the client writes then, just before the stop.
        std::string then;
        Writer writer;
        std::vector<std::string> lines;
        // Whether the message about processes that still hold the pipe is expected. The rows
        // expect it where the client is open at the stop, and not where there was no client or it
        // has closed its end.
        bool no_longer_read;
    } rows[] = {
        {"no client yet", false, "", "", "", Writer::Idle, {}, false},
        {"client holding the pipe open",
         true,
         "one\ntwo\n",
         "stdout: two",
         "",
         Writer::Idle,
         {"stdout: one", "stdout: two"},
         true},
        {"client writing without end",
         true,
         "one\ntwo\n",
         "stdout: two",
         "",
         Writer::Flood,
         {"stdout: one", "stdout: two"},
         true},
        {"client writing a line every 20 ms",
         true,
         "one\ntwo\n",
         "stdout: two",
         "",
         Writer::Trickle,
         {"stdout: one", "stdout: two"},
         true},
        // The kernel counts the urgent byte among what the pipe holds, but
        // no read returns it.
        {"what the pipe held at the stop, an urgent byte among it, client holding the pipe",
         true,
         "one\n",
         "stdout: one",
         "!two\n",
         Writer::Idle,
         {"stdout: one", "stdout: two"},
         true},
        {"a last line without line feed, client holding the pipe",
         true,
         "one\ntwo\nthree",
         "stdout: two",
         "",
         Writer::Idle,
         {"stdout: one", "stdout: two", "stdout: three"},
         true},
        {"no writer left, what the pipe held with an urgent byte and a last line without line "
         "feed",
         true,
         "one\n",
         "stdout: one",
         "!two\nlast",
         Writer::Gone,
         {"stdout: one", "stdout: two", "stdout: last"},
         false},
        {"no writer left, a client that the reader may not have taken yet at the stop",
         true,
         "one\ntwo\n",
         "",
         "",
         Writer::Gone,
         {"stdout: one", "stdout: two"},
         false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        testing::PipeFolder folder;
        dvk_tracing::ScopedCapture capture;
        auto reader = create_named_pipe_reader(system_platform(), PipeStream::Stdout, "79");
        ASSERT_TRUE(reader) << to_string(reader.error());
        std::optional<platform::UniqueFd> client;
        std::thread writer;
        if (row.client) {
            auto connected = connect_named_pipe(system_platform(), PipeStream::Stdout, "79");
            ASSERT_TRUE(connected) << to_string(connected.error());
            client = std::move(*connected);
            write_with_urgent_bytes(client->get(), row.written);
            if (!row.logged.empty()) {
                // Once this line is logged the reader has taken its client and all lines up to it,
                // so what is written next reaches a reader that is already at work.
                ASSERT_TRUE(capture->wait_for_message(row.logged));
            }
            write_with_urgent_bytes(client->get(), row.then);
            if (row.writer == Writer::Gone) {
                client->reset();
            } else if (row.writer != Writer::Idle) {
                // Writes until the reader has gone and the pipe is broken.
                writer = std::thread([fd = client->get(), trickle = row.writer == Writer::Trickle] {
                    const std::string chunk = trickle ? "hb\n" : std::string(4096, 'x');
                    // MSG_NOSIGNAL turns a broken pipe into a failed send, which ends the loop;
                    // without it SIGPIPE would end the whole test process.
                    while (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
                        if (trickle) {
                            std::this_thread::sleep_for(std::chrono::milliseconds(20));
                        }
                    }
                });
            }
        }
        // The handles are passed as pointers and stay with the test, which still joins each reader
        // itself.
        PipeReaderHandle* const readers[] = {&*reader};
        const bool ended = end_pipe_readers(readers, std::nullopt);
        EXPECT_TRUE(ended) << "the stopped reader still waits";
        // A reader that waits on after its end is let go by its client's end.
        if (!ended && client && !writer.joinable()) {
            client->reset();
        }
        // The reader is joined before the writer, because the writer stops only when its sends
        // fail, which needs the reader gone.
        const auto joined = reader->join();
        ASSERT_TRUE(joined.has_value());
        EXPECT_TRUE(joined->has_value());
        if (writer.joinable()) {
            writer.join();
        }
        auto lines = info_messages(*capture);
        if (row.writer == Writer::Flood || row.writer == Writer::Trickle) {
            // What the writer sent after the stop, up to the drain, is there too.
            ASSERT_GE(lines.size(), 2U);
            lines.resize(2);
        }
        EXPECT_EQ(lines, row.lines);
        EXPECT_EQ(capture->count("stop reading stdout"), 1U);
        EXPECT_EQ(capture->count("stdout is no longer read: processes outside the wrapped "
                                 "command's process group still hold it open"),
                  row.no_longer_read ? 1U : 0U);
    }
}

// A log that takes each of the readers' lines slowly, as a loaded disk or
// core does, and the line `held` not at all until it is let go.
class SlowLog final : public dvk_tracing::Subscriber {
  public:
    // The capture is held by reference and has to outlive this log.
    SlowLog(dvk_tracing::CaptureSubscriber& capture, std::chrono::microseconds each,
            std::string held)
        : capture_(capture), each_(each), held_(std::move(held)) {}

    // The filters are the capture's own, so putting this log in front changes the timing of events
    // but not which ones are wanted.
    [[nodiscard]] dvk_tracing::LevelFilter max_level() const noexcept override {
        return capture_.max_level();
    }
    [[nodiscard]] bool enabled(Level level, std::string_view target) const noexcept override {
        return capture_.enabled(level, target);
    }
    // The delay comes before the event is passed on, so a line shows up in the capture only when
    // its wait is over. Events other than the readers' lines pass at once, which lets a test see
    // other messages while a line is held.
    void on_event(const dvk_tracing::Event& event) override {
        if (event.level == Level::Info && event.target == kNamedPipeTarget) {
            if (event.message == held_) {
                std::unique_lock lock(mutex_);
                // The condition is checked before waiting too, so a release that comes first is
                // not lost.
                let_go_.wait(lock, [this] { return released_; });
            } else {
                std::this_thread::sleep_for(each_);
            }
        }
        capture_.on_event(event);
    }

    // The flag is never taken back: after the release a held line passes straight through.
    void release() {
        {
            const std::lock_guard lock(mutex_);
            released_ = true;
        }
        let_go_.notify_all();
    }

  private:
    dvk_tracing::CaptureSubscriber& capture_;
    const std::chrono::microseconds each_;
    const std::string held_;
    std::mutex mutex_;
    std::condition_variable let_go_;
    bool released_ = false;
};

// The end measures progress and not total time: a reader that goes on logging is waited for, while
// one that logs nothing for 1000 ms is given up and left running.
TEST(PipeReader, TheEndWaitsForAReaderThatGoesOnHoweverSlowlyAndNotForOneThatIsStuck) {
    constexpr const char* stuck =
        "stdout is no longer read: its reader took and logged nothing for 1000 ms and is left "
        "to end by itself";
    std::string many;
    std::vector<std::string> many_lines;
    // At 2 ms each the 600 lines need at least 1200 ms, more than the 1000 ms allowed without
    // progress, so a limit on the total time would fail this row.
    for (int line = 0; line < 600; ++line) {
        many += "x\n";
        many_lines.emplace_back("stdout: x");
    }
    const struct {
        const char* name;
        std::string written;
        std::chrono::microseconds each;
        // The line that the log holds until the end has returned.
        std::string held;
        bool ended;
        std::vector<std::string> lines;
    } rows[] = {
        // Longer than the bound of a reader that gets nowhere, in one read.
        {"600 lines, logged at 2 ms each", many, std::chrono::milliseconds(2), "", true,
         many_lines},
        {"a line that the log holds",
         "one\nheld\ntwo\n",
         {},
         "stdout: held",
         false,
         {"stdout: one", "stdout: held", "stdout: two"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        testing::PipeFolder folder;
        dvk_tracing::ScopedCapture capture;
        const auto log = std::make_shared<SlowLog>(*capture, row.each, row.held);
        // Replaces the capture as subscriber before the reader exists, so that its lines go
        // through the slow log from the first one on.
        dvk_tracing::set_subscriber(log);
        auto reader = create_named_pipe_reader(system_platform(), PipeStream::Stdout, "80");
        ASSERT_TRUE(reader) << to_string(reader.error());
        auto client = connect_named_pipe(system_platform(), PipeStream::Stdout, "80");
        ASSERT_TRUE(client) << to_string(client.error());
        ASSERT_TRUE(testing::write_all(client->get(), row.written));
        // With the client gone, the speed of the log is what holds up the reader's end.
        client->reset();
        // All was taken in one read before the end.
        ASSERT_TRUE(capture->wait_for_message(row.lines.front()));
        PipeReaderHandle* const readers[] = {&*reader};
        EXPECT_EQ(end_pipe_readers(readers, std::nullopt), row.ended);
        // The message about a stuck reader comes exactly when the end gave up on it.
        EXPECT_EQ(capture->count(stuck), row.ended ? 0U : 1U);
        if (!row.ended) {
            // The process must not end as if it did not.
            EXPECT_TRUE(pipe_readers_running());
        }
        // Has to come before the join: a reader still waiting on the held line would never end.
        log->release();
        const auto joined = reader->join();
        ASSERT_TRUE(joined.has_value());
        EXPECT_TRUE(joined->has_value());
        // Being given up costs no line: once let go, the reader logs "held" and then "two".
        EXPECT_EQ(info_messages(*capture), row.lines);
    }
}

TEST(PipeReader, BothStreamsOfOnePipeIdAreApart) {
    testing::PipeFolder folder;
    dvk_tracing::ScopedCapture capture;
    auto out = create_named_pipe_reader(system_platform(), PipeStream::Stdout, "5");
    auto err = create_named_pipe_reader(system_platform(), PipeStream::Stderr, "5");
    ASSERT_TRUE(out);
    ASSERT_TRUE(err);
    auto out_client = connect_named_pipe(system_platform(), PipeStream::Stdout, "5");
    auto err_client = connect_named_pipe(system_platform(), PipeStream::Stderr, "5");
    ASSERT_TRUE(out_client);
    ASSERT_TRUE(err_client);
    ASSERT_TRUE(testing::write_all(err_client->get(), "to stderr\n"));
    ASSERT_TRUE(testing::write_all(out_client->get(), "to stdout\n"));
    err_client->reset();
    // Closing the client of standard error ends that reader alone; the next check finds the other
    // still running.
    ASSERT_TRUE(err->join().value());
    EXPECT_FALSE(out->is_finished());
    out_client->reset();
    ASSERT_TRUE(out->join().value());
    auto messages = info_messages(*capture);
    // Two threads log these lines, so their order is not fixed; sorting puts "stderr" before
    // "stdout".
    std::sort(messages.begin(), messages.end());
    EXPECT_EQ(messages, (std::vector<std::string>{"stderr: to stderr", "stdout: to stdout"}));
}

// The name belongs to the first reader as long as it lives. The second attempt fails in the call
// itself, and the first goes on undisturbed.
TEST(PipeReader, ASecondReaderOfOnePipeIsRefusedAndStartsNoThread) {
    testing::PipeFolder folder;
    dvk_tracing::ScopedCapture capture;
    auto first = create_named_pipe_reader(system_platform(), PipeStream::Stdout, "9");
    ASSERT_TRUE(first);
    auto second = create_named_pipe_reader(system_platform(), PipeStream::Stdout, "9");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().code, platform::win32::kAccessDenied);
    // One message for two calls shows that the refusal comes before a thread is started.
    EXPECT_EQ(capture->count("spawn pipe reader thread"), 1U);
    // The first still takes its client.
    auto client = connect_named_pipe(system_platform(), PipeStream::Stdout, "9");
    ASSERT_TRUE(client);
    client->reset();
    EXPECT_TRUE(first->join().value());
}

}  // namespace
}  // namespace dvk_service_wrapper
