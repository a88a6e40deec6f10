#include "log_bridge.hpp"

#include <array>
#include <cstdio>
#include <memory>
#include <utility>

#include "dvk_tracing.hpp"
#include "utf8.hpp"

namespace opcua_binding::detail {

namespace {

constexpr std::string_view log_bridge_target = "opcua_binding::logger";
constexpr std::size_t line_buffer_size = 512;

constexpr std::array<std::string_view, 10> category_names = {
    "UA_LOGCATEGORY_NETWORK",        "UA_LOGCATEGORY_SECURECHANNEL", "UA_LOGCATEGORY_SESSION",
    "UA_LOGCATEGORY_SERVER",         "UA_LOGCATEGORY_CLIENT",        "UA_LOGCATEGORY_USERLAND",
    "UA_LOGCATEGORY_SECURITYPOLICY", "UA_LOGCATEGORY_EVENTLOOP",     "UA_LOGCATEGORY_PUBSUB",
    "UA_LOGCATEGORY_DISCOVERY",
};

// The logger record and its context in one allocation; the context points to
// the cell, so that the record's clear can release both.
struct LoggerCell {
    UA_Logger logger{};
    LogCallback callback = nullptr;
};

void clear_logger(UA_Logger* logger) {
    if (logger != nullptr) {
        const std::unique_ptr<LoggerCell> cell(static_cast<LoggerCell*>(logger->context));
    }
}

void forward_from(std::string_view source, UA_LogLevel level, UA_LogCategory category,
                  const char* text) noexcept {
    std::string_view line(text);
    if (check_utf8(line)) {
        line = "Invalid log message.";
    }
    forward_log_message(level, source, category, line);
}

}  // namespace

void server_log_callback(UA_LogLevel level, UA_LogCategory category, const char* text) noexcept {
    forward_from("server", level, category, text);
}

void client_log_callback(UA_LogLevel level, UA_LogCategory category, const char* text) noexcept {
    forward_from("client", level, category, text);
}

void create_certificate_log_callback(UA_LogLevel level, UA_LogCategory category,
                                     const char* text) noexcept {
    forward_from("create_certificate", level, category, text);
}

void log_adapter(void* context, UA_LogLevel level, UA_LogCategory category, const char* format,
                 va_list args) noexcept {
    const auto* cell = static_cast<const LoggerCell*>(context);
    if (cell == nullptr || cell->callback == nullptr) {
        return;
    }
    // Every source logs to the bridge's target: a line nobody reads is not
    // formatted (the library writes many debug and trace lines).
    if (!dvk_tracing::enabled(event_level(level), log_bridge_target)) {
        return;
    }
    std::array<char, line_buffer_size> line{};
    const int written = std::vsnprintf(line.data(), line.size(), format, args);
    if (written < 0) {
        cell->callback(UA_LOGLEVEL_ERROR, category, "expanding log message failed");
        return;
    }
    if (static_cast<std::size_t>(written) >= line.size()) {
        // The cut may split a character; drop its first bytes rather than the line.
        const std::string_view kept(line.data(), line.size() - 1);
        if (const auto bad = check_utf8(kept); bad && !bad->error_len) {
            line.at(bad->valid_up_to) = '\0';
        }
    }
    cell->callback(level, category, line.data());
}

dvk_tracing::Level event_level(UA_LogLevel level) noexcept {
    switch (level) {
        case UA_LOGLEVEL_DEBUG:
            return dvk_tracing::Level::Debug;
        case UA_LOGLEVEL_INFO:
            return dvk_tracing::Level::Info;
        case UA_LOGLEVEL_WARNING:
            return dvk_tracing::Level::Warn;
        case UA_LOGLEVEL_ERROR:
        case UA_LOGLEVEL_FATAL:
            return dvk_tracing::Level::Error;
        case UA_LOGLEVEL_TRACE:
            break;
    }
    return dvk_tracing::Level::Trace;
}

std::string_view category_name(UA_LogCategory category) noexcept {
    const auto index = static_cast<std::size_t>(category);
    return index < category_names.size() ? category_names.at(index) : "UA_LOGCATEGORY_UNKNOWN";
}

void forward_log_message(UA_LogLevel level, std::string_view source, UA_LogCategory category,
                         std::string_view text) {
    DVK_EVENT(event_level(level), log_bridge_target, "", {"source", source}, {"msg", text},
              {"category", category_name(category)});
}

Logger::~Logger() {
    clear();
}

Logger::Logger(Logger&& other) noexcept : logger_(std::exchange(other.logger_, nullptr)) {}

Logger& Logger::operator=(Logger&& other) noexcept {
    if (this != &other) {
        clear();
        logger_ = std::exchange(other.logger_, nullptr);
    }
    return *this;
}

UA_Logger* Logger::release() noexcept {
    return std::exchange(logger_, nullptr);
}

void Logger::clear() noexcept {
    if (UA_Logger* logger = std::exchange(logger_, nullptr);
        logger != nullptr && logger->clear != nullptr) {
        logger->clear(logger);
    }
}

Logger create_logger(LogCallback callback) {
    auto cell = std::make_unique<LoggerCell>();
    cell->callback = callback;
    cell->logger.log = log_adapter;
    cell->logger.context = cell.get();
    cell->logger.clear = clear_logger;
    return Logger(&cell.release()->logger);
}

}  // namespace opcua_binding::detail
