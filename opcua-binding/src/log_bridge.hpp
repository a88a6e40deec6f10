#pragma once

// Carries the library's log lines into the program's log: a logger record for
// the library whose log function formats each line and hands it to the
// callback of its source ("server", "client", "create_certificate"), which logs
// it as one event with the fields `source`, `msg` and `category`.

#include <open62541/plugin/log.h>

#include <cstdarg>
#include <string_view>

#include "dvk_tracing/level.hpp"

namespace opcua_binding::detail {

// What a source does with one finished line: library level, category and the
// NUL-terminated text. Called on any library thread; must not throw.
using LogCallback = void (*)(UA_LogLevel level, UA_LogCategory category, const char* text) noexcept;

void server_log_callback(UA_LogLevel level, UA_LogCategory category, const char* text) noexcept;
void client_log_callback(UA_LogLevel level, UA_LogCategory category, const char* text) noexcept;
void create_certificate_log_callback(UA_LogLevel level, UA_LogCategory category,
                                     const char* text) noexcept;

// The library's log function: when the line's level is enabled for the
// bridge's target, formats it into a stack buffer of 512 bytes (a longer line
// is cut) and calls the callback of the context; otherwise does nothing.
void log_adapter(void* context, UA_LogLevel level, UA_LogCategory category, const char* format,
                 va_list args) noexcept;

// Logs one library line, when its level is enabled for the bridge's target.
void forward_log_message(UA_LogLevel level, std::string_view source, UA_LogCategory category,
                         std::string_view text);

[[nodiscard]] dvk_tracing::Level event_level(UA_LogLevel level) noexcept;
[[nodiscard]] std::string_view category_name(UA_LogCategory category) noexcept;

// A library logger record, owned. Hand it to a library configuration with
// `release` (set it before the configuration's basics and never swap it: the
// library's parts keep the pointer, and the configuration's clean-up clears it
// once); otherwise the destructor clears it.
class Logger {
  public:
    ~Logger();
    Logger(Logger&& other) noexcept;
    Logger& operator=(Logger&& other) noexcept;
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    [[nodiscard]] const UA_Logger* get() const noexcept { return logger_; }
    [[nodiscard]] UA_Logger* release() noexcept;

  private:
    friend Logger create_logger(LogCallback callback);
    explicit Logger(UA_Logger* logger) noexcept : logger_(logger) {}
    void clear() noexcept;

    UA_Logger* logger_;
};

// A logger record whose context holds `callback`.
[[nodiscard]] Logger create_logger(LogCallback callback);

}  // namespace opcua_binding::detail
