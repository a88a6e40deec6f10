/*
 * Drives the log bridge from the library's side: lines go in through a UA_Logger's log function,
 * and a scoped capture collects the tracing events that come out. The first tests follow a single
 * line through level mapping, naming, cutting, the UTF-8 check and the filter. The later ones
 * cover lines about a peer, where a key made from the line lets repeats be counted as one episode,
 * and the passing on of the logger record. A capture has to exist before the line is logged, and
 * it is read while still in scope.
 */
#include "log_bridge.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dvk_tracing.hpp"
#include "dvk_tracing/capture.hpp"

namespace opcua_binding::detail {
namespace {

using dvk_tracing::Level;

// One line through the logger's log function, as the library writes it.
void log_line(const UA_Logger* logger, int level, int category, const char* format, ...) {
    // The log function takes a va_list, so the arguments are packed here. Level and category
    // arrive as int and are cast, which lets a test send numbers that have no enumerator.
    va_list args;
    va_start(args, format);
    logger->log(logger->context, static_cast<UA_LogLevel>(level),
                static_cast<UA_LogCategory>(category), format, args);
    va_end(args);
}

// The one event that a line gives.
dvk_tracing::CapturedEvent only_event(const dvk_tracing::ScopedCapture& capture) {
    // A failed EXPECT does not leave the function, and ASSERT cannot be used in one that returns a
    // value. With no event, a default one is returned so that front() is not called on an empty
    // list.
    const auto events = capture->events();
    EXPECT_EQ(events.size(), 1U);
    return events.empty() ? dvk_tracing::CapturedEvent{} : events.front();
}

TEST(LogBridgeTest, LinesArriveWithSourceCategoryAndMappedLevel) {
    // The callback decides the source field: this one gives "server", the client's gives "client",
    // and the one for certificates gives "create_certificate".
    const Logger logger = create_logger(server_log_callback);
    struct Row {
        int level;
        Level expected;
    };
    // Fatal has no level of its own on the tracing side and becomes Error. The bare numbers 0, 5
    // and 700 arrive as Trace, so a line with an odd level is kept, at the lowest rank.
    const Row rows[] = {
        {UA_LOGLEVEL_TRACE, Level::Trace},
        {UA_LOGLEVEL_DEBUG, Level::Debug},
        {UA_LOGLEVEL_INFO, Level::Info},
        {UA_LOGLEVEL_WARNING, Level::Warn},
        {UA_LOGLEVEL_ERROR, Level::Error},
        {UA_LOGLEVEL_FATAL, Level::Error},
        {0, Level::Trace},
        {5, Level::Trace},
        {700, Level::Trace},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.level);
        // A new capture for each row, so that only_event counts the line of this row alone.
        const dvk_tracing::ScopedCapture capture;
        log_line(logger.get(), row.level, UA_LOGCATEGORY_NETWORK, "Connection %d closed by %s", 7,
                 "peer");
        const auto event = only_event(capture);
        EXPECT_EQ(event.level, row.expected);
        EXPECT_EQ(event.target, "opcua_binding::logger");
        // The formatted line travels in the msg field, and the event's own message stays empty.
        // Comparing the whole map also fails on a field too many.
        EXPECT_EQ(event.message, "");
        const std::map<std::string, std::string> fields = {{"source", "server"},
                                                           {"msg", "Connection 7 closed by peer"},
                                                           {"category", "UA_LOGCATEGORY_NETWORK"}};
        EXPECT_EQ(event.fields, fields);
    }
}

TEST(LogBridgeTest, EveryCategoryHasItsName) {
    const Logger logger = create_logger(client_log_callback);
    const std::string_view names[] = {
        "UA_LOGCATEGORY_NETWORK",        "UA_LOGCATEGORY_SECURECHANNEL", "UA_LOGCATEGORY_SESSION",
        "UA_LOGCATEGORY_SERVER",         "UA_LOGCATEGORY_CLIENT",        "UA_LOGCATEGORY_USERLAND",
        "UA_LOGCATEGORY_SECURITYPOLICY", "UA_LOGCATEGORY_EVENTLOOP",     "UA_LOGCATEGORY_PUBSUB",
        "UA_LOGCATEGORY_DISCOVERY",      "UA_LOGCATEGORY_UNKNOWN",
    };
    // The number counts up along with the names, so the table has to be in the library's numeric
    // order. The ten categories take 0 to 9, and 10, which belongs to none of them, gives UNKNOWN.
    int category = 0;
    for (const std::string_view name : names) {
        const dvk_tracing::ScopedCapture capture;
        log_line(logger.get(), UA_LOGLEVEL_INFO, category++, "line");
        // A copy that is not const, because operator[] on the map needs that. A missing field then
        // reads as an empty string and fails the comparison instead of throwing.
        auto event = only_event(capture);
        EXPECT_EQ(event.fields["category"], name);
        EXPECT_EQ(event.fields["source"], "client");
    }
}

TEST(LogBridgeTest, LongLinesAreCutTo511Bytes) {
    const Logger logger = create_logger(create_certificate_log_callback);
    struct Row {
        std::string name;
        std::string line;
        std::string expected;
    };
    const std::string a511(511, 'a');
    // The limit counts bytes, not characters. After 510 letters the two-byte character takes bytes
    // 511 and 512; the cut would split it, so its first byte goes too and 510 remain. After 509
    // letters it takes bytes 510 and 511 and fits, and only the b is lost. That b is a literal of
    // its own because it is a hex digit and would be read as part of the escape before it.
    const Row rows[] = {
        {"600 characters", std::string(600, 'x'), std::string(511, 'x')},
        {"exactly 511", a511, a511},
        {"a cut character is left out, not the line", std::string(510, 'a') + "\xc3\xa9" + "b",
         std::string(510, 'a')},
        {"a whole character at the end stays", std::string(509, 'a') + "\xc3\xa9" + "b",
         std::string(509, 'a') + "\xc3\xa9"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const dvk_tracing::ScopedCapture capture;
        // The line is passed as an argument, so its length is reached by formatting and not by the
        // format string.
        log_line(logger.get(), UA_LOGLEVEL_WARNING, UA_LOGCATEGORY_SECURECHANNEL, "%s",
                 row.line.c_str());
        auto event = only_event(capture);
        EXPECT_EQ(event.fields["msg"], row.expected);
        EXPECT_EQ(event.fields["source"], "create_certificate");
    }
}

TEST(LogBridgeTest, LinesThatAreNotUtf8KeepLevelSourceAndCategory) {
    const Logger logger = create_logger(server_log_callback);
    const dvk_tracing::ScopedCapture capture;
    // The byte 0xff cannot occur in UTF-8. It stands in the format string itself and so reaches
    // the formatted line.
    log_line(logger.get(), UA_LOGLEVEL_WARNING, UA_LOGCATEGORY_SESSION, "bad \xff%s", "");
    auto event = only_event(capture);
    EXPECT_EQ(event.level, Level::Warn);
    // The whole text is replaced, not just the faulty byte, so the readable word before it is gone
    // as well.
    EXPECT_EQ(event.fields["msg"], "Invalid log message.");
    EXPECT_EQ(event.fields["source"], "server");
    EXPECT_EQ(event.fields["category"], "UA_LOGCATEGORY_SESSION");
}

// Lines that reach the callback of the counting logger.
std::atomic<int> lines_handed_on{0};  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

// Ignores the line and only counts it. The callback is a plain function with no context argument,
// so the count has to live outside it.
void counting_callback(UA_LogLevel /*level*/, UA_LogCategory /*category*/,
                       const char* /*text*/) noexcept {
    ++lines_handed_on;
}

TEST(LogBridgeTest, LinesNobodyReadsAreNeitherFormattedNorHandedOn) {
    const Logger logger = create_logger(counting_callback);
    using dvk_tracing::LevelFilter;
    using dvk_tracing::TargetFilter;
    struct Row {
        const char* name;
        TargetFilter filter;
        int level;
        bool handed_on;
    };
    // An entry for a target takes precedence over the default in both directions: Error under a
    // default of Trace stops a warning, and Debug over a default of Warn lets a debug line
    // through. The entry opcua_binding also covers opcua_binding::logger, the target beneath it.
    // Off stops even a fatal line.
    const Row rows[] = {
        {"debug line, info wanted", TargetFilter{LevelFilter::Info, {}}, UA_LOGLEVEL_DEBUG, false},
        {"trace line, debug wanted", TargetFilter{LevelFilter::Debug, {}}, UA_LOGLEVEL_TRACE,
         false},
        {"warning, info wanted", TargetFilter{LevelFilter::Info, {}}, UA_LOGLEVEL_WARNING, true},
        {"warning, the bridge's target limited to errors",
         TargetFilter{LevelFilter::Trace, {{"opcua_binding::logger", LevelFilter::Error}}},
         UA_LOGLEVEL_WARNING, false},
        {"debug line, the bridge's target wants debug",
         TargetFilter{LevelFilter::Warn, {{"opcua_binding", LevelFilter::Debug}}},
         UA_LOGLEVEL_DEBUG, true},
        {"fatal line, nothing wanted", TargetFilter{LevelFilter::Off, {}}, UA_LOGLEVEL_FATAL,
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const dvk_tracing::ScopedCapture capture(row.filter);
        // The counter is shared by all rows and keeps its value between them, so it is set back
        // before each line.
        lines_handed_on = 0;
        log_line(logger.get(), row.level, UA_LOGCATEGORY_SERVER, "Server %s", "line");
        EXPECT_EQ(lines_handed_on.load(), row.handed_on ? 1 : 0);
    }
    // Without a subscriber nothing is wanted.
    lines_handed_on = 0;
    // The subscriber is global. It is kept here and put back right after the one line, before the
    // check, so that later tests find it unchanged.
    const auto previous = dvk_tracing::subscriber();
    dvk_tracing::set_subscriber(nullptr);
    log_line(logger.get(), UA_LOGLEVEL_ERROR, UA_LOGCATEGORY_SERVER, "Server %s", "line");
    dvk_tracing::set_subscriber(previous);
    EXPECT_EQ(lines_handed_on.load(), 0);
}

// A peer's line has a key of its address and its message, whatever the ids
// of its connection, channel and session, its numbers and quoted texts; the
// server's own lines, and a client's, have none.
TEST(LogBridgeTest, APeersLineIsKnownByItsAddressAndMessage) {
    struct Row {
        std::string line;
        std::optional<std::string> key;
    };
    // A key is the address, a line break and the message. The connection, channel and session
    // fields are left out, and in the message a number becomes # and a quoted text becomes *, so
    // "12345 ms" turns into "# ms". The session name in the second row contains a separator
    // itself, and being quoted it does not split the field. Without a "from" field there is no
    // key, even if the line has ids or quotes an address.
    const Row rows[] = {
        {"TCP 12\t| SC 3\t| from 10.0.0.5\t| SecureChannel created",
         "10.0.0.5\nSecureChannel created"},
        {"TCP 0\t| SC 0\t| from 10.0.0.5\t| Session \"a\t| b 7\"\t| Session removed to make "
         "room for a new one: it had no request for 12345 ms",
         "10.0.0.5\nSession removed to make room for a new one: it had no request for # ms"},
        {"TCP 46\t| from ::1\t| Could not accept the connection with status "
         "BadTcpNotEnoughResources - maxSecureChannelsPerAddress reached",
         "::1\nCould not accept the connection with status BadTcpNotEnoughResources - "
         "maxSecureChannelsPerAddress reached"},
        {"TCP 9\t| SC 41\t| from 10.0.0.5\t| Session \"s\"\t| ActivateSession: Session "
         "activated with ClientUserId \"alice 2\"",
         "10.0.0.5\nActivateSession: Session activated with ClientUserId *"},
        {"TCP 12\t| SC 3\t| SecureChannel created", std::nullopt},
        {"TCP 8\t| Creating listen socket for \"0.0.0.0\" on port 4840", std::nullopt},
        {"TCP\t| Listening on all interfaces", std::nullopt},
        {"Starting the EventLoop", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        // The caller supplies the working space for the key. The key is copied into a std::string
        // for the comparison, while the buffer still exists.
        std::array<char, 512> buffer{};
        const auto key = peer_line_key(row.line, buffer);
        EXPECT_EQ(key ? std::optional<std::string>(*key) : std::nullopt, row.key);
    }
}

// Through the server's logger with episodes: a peer's line at INFO and above
// is told once however its ids change, and its number at the end; the
// server's own lines and a peer's lines at DEBUG come as they are.
TEST(LogBridgeTest, APeersRepeatedLinesAreToldOncePerEpisode) {
    Logger logger = create_logger(server_log_callback);
    // Releasing the record makes this test its owner, which is why clear is called by hand at the
    // end.
    UA_Logger* record = logger.release();
    // An hour is far longer than the test takes, so the quiet time does not run out, and the
    // episode ends only through end_all.
    auto episodes = std::make_shared<LineEpisodes>(std::chrono::hours(1), 16, "test");
    tell_peer_lines_once(*record, episodes);
    EXPECT_EQ(peer_line_episodes(*record), episodes);
    struct Row {
        std::string name;
        int level;
        const char* format;
        std::size_t told;
    };
    // Each row logs three lines with connection numbers 1 to 3 and second numbers 41 to 43. For
    // the refusal the key is the same each time, so one event comes out. The other two rows are
    // not counted as episodes, so their three lines give three events.
    const Row rows[] = {
        {"a peer's refusal", UA_LOGLEVEL_WARNING,
         "TCP %d\t| SC %d\t| from 10.0.0.5\t| Could not create a Session - "
         "maxSessionsPerAddress reached",
         1},
        {"the server's own line", UA_LOGLEVEL_WARNING, "Could not bind to port %d, try %d", 3},
        {"a peer's line at DEBUG", UA_LOGLEVEL_DEBUG,
         "TCP %d\t| SC %d\t| from 10.0.0.5\t| Sending a response", 3},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const dvk_tracing::ScopedCapture capture;
        for (int connection = 1; connection <= 3; ++connection) {
            log_line(record, row.level, UA_LOGCATEGORY_SESSION, row.format, connection,
                     connection + 40);
        }
        EXPECT_EQ(capture->events().size(), row.told);
    }
    // A new capture, so that it sees only what the end of the episode tells. The refusal is the
    // only row that opened an episode, hence a single event.
    const dvk_tracing::ScopedCapture capture;
    episodes->end_all();
    const auto event = only_event(capture);
    EXPECT_EQ(event.message, "Episode of a repeated line ended");
    // The end is told at Info although the repeated line was a warning.
    EXPECT_EQ(event.level, Level::Info);
    // The text is that of the first line, with its numbers 1 and 41. The count of 3 includes the
    // line that was told at once, so two were held back.
    const std::map<std::string, std::string> fields = {
        {"source", "server"},
        {"msg",
         "TCP 1\t| SC 41\t| from 10.0.0.5\t| Could not create a Session - maxSessionsPerAddress "
         "reached"},
        {"category", "UA_LOGCATEGORY_SESSION"},
        {"count", "3"}};
    EXPECT_EQ(event.fields, fields);
    // The Logger gave the record up above, so its destructor no longer clears it.
    record->clear(record);
}

// The record passes from logger to moved and then to taken. Each step leaves the holder before it
// with null, so the record has one owner at a time and is cleared once, by the call at the end.
TEST(LogBridgeTest, ARecordHandedToTheLibraryIsClearedByIt) {
    Logger logger = create_logger(server_log_callback);
    Logger moved = std::move(logger);
    // The moved-from logger owns nothing.
    // NOLINTNEXTLINE(bugprone-use-after-move,clang-analyzer-cplusplus.Move)
    EXPECT_EQ(logger.get(), nullptr);
    // What a configuration's clean-up does with the logger it was given.
    UA_Logger* taken = moved.release();
    // ASSERT, because the clean-up below goes through this pointer.
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(moved.get(), nullptr);
    taken->clear(taken);
}

}  // namespace
}  // namespace opcua_binding::detail
