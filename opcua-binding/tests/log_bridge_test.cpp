#include "log_bridge.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>
#include <string>

#include "dvk_tracing.hpp"
#include "dvk_tracing/capture.hpp"

namespace opcua_binding::detail {
namespace {

using dvk_tracing::Level;

// One line through the logger's log function, as the library writes it.
void log_line(const UA_Logger* logger, int level, int category, const char* format, ...) {
    va_list args;
    va_start(args, format);
    logger->log(logger->context, static_cast<UA_LogLevel>(level),
                static_cast<UA_LogCategory>(category), format, args);
    va_end(args);
}

// The one event that a line gives.
dvk_tracing::CapturedEvent only_event(const dvk_tracing::ScopedCapture& capture) {
    const auto events = capture->events();
    EXPECT_EQ(events.size(), 1U);
    return events.empty() ? dvk_tracing::CapturedEvent{} : events.front();
}

TEST(LogBridgeTest, LinesArriveWithSourceCategoryAndMappedLevel) {
    const Logger logger = create_logger(server_log_callback);
    struct Row {
        int level;
        Level expected;
    };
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
        const dvk_tracing::ScopedCapture capture;
        log_line(logger.get(), row.level, UA_LOGCATEGORY_NETWORK, "Connection %d closed by %s", 7,
                 "peer");
        const auto event = only_event(capture);
        EXPECT_EQ(event.level, row.expected);
        EXPECT_EQ(event.target, "opcua_binding::logger");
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
    int category = 0;
    for (const std::string_view name : names) {
        const dvk_tracing::ScopedCapture capture;
        log_line(logger.get(), UA_LOGLEVEL_INFO, category++, "line");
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
    log_line(logger.get(), UA_LOGLEVEL_WARNING, UA_LOGCATEGORY_SESSION, "bad \xff%s", "");
    auto event = only_event(capture);
    EXPECT_EQ(event.level, Level::Warn);
    EXPECT_EQ(event.fields["msg"], "Invalid log message.");
    EXPECT_EQ(event.fields["source"], "server");
    EXPECT_EQ(event.fields["category"], "UA_LOGCATEGORY_SESSION");
}

// Lines that reach the callback of the counting logger.
std::atomic<int> lines_handed_on{0};  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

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
        lines_handed_on = 0;
        log_line(logger.get(), row.level, UA_LOGCATEGORY_SERVER, "Server %s", "line");
        EXPECT_EQ(lines_handed_on.load(), row.handed_on ? 1 : 0);
    }
    // Without a subscriber nothing is wanted.
    lines_handed_on = 0;
    const auto previous = dvk_tracing::subscriber();
    dvk_tracing::set_subscriber(nullptr);
    log_line(logger.get(), UA_LOGLEVEL_ERROR, UA_LOGCATEGORY_SERVER, "Server %s", "line");
    dvk_tracing::set_subscriber(previous);
    EXPECT_EQ(lines_handed_on.load(), 0);
}

TEST(LogBridgeTest, ARecordHandedToTheLibraryIsClearedByIt) {
    Logger logger = create_logger(server_log_callback);
    Logger moved = std::move(logger);
    // The moved-from logger owns nothing.
    // NOLINTNEXTLINE(bugprone-use-after-move,clang-analyzer-cplusplus.Move)
    EXPECT_EQ(logger.get(), nullptr);
    // What a configuration's clean-up does with the logger it was given.
    UA_Logger* taken = moved.release();
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(moved.get(), nullptr);
    taken->clear(taken);
}

}  // namespace
}  // namespace opcua_binding::detail
