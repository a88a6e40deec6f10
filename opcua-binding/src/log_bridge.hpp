#pragma once

// Carries the library's log lines into the program's log: a logger record for
// the library whose log function formats each line and hands it to the
// callback of its source ("server", "client", "create_certificate"), which logs
// it as one event with the fields `source`, `msg` and `category`.

#include <open62541/plugin/log.h>

#include <cstdarg>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "dvk_tracing/level.hpp"
#include "line_episodes.hpp"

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
// is cut) and calls the callback of the context; otherwise does nothing. A
// line of a peer is first counted by the logger's episodes, if it has them,
// and told only when it opens an episode.
void log_adapter(void* context, UA_LogLevel level, UA_LogCategory category, const char* format,
                 va_list args) noexcept;

// A line of the server's library about one peer, at INFO and above, names
// the peer's remote address ("TCP 12\t| SC 3\t| from 10.0.0.5\t| ...",
// "... | Session \"name\"\t| ..."). Its key is the address and the message
// after the last "\t| ", its numbers and quoted texts (ids, times, the
// client's names) each made one character, so that the same line of the same
// peer has the same key. None for a line that names no remote address: the
// server's own lines, which a peer cannot repeat, are told as they come.
// `buffer` holds the key.
[[nodiscard]] std::optional<std::string_view> peer_line_key(std::string_view line,
                                                            std::span<char> buffer) noexcept;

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

// The server's logger, made by `create_logger(server_log_callback)`, tells
// the lines of its peers once per episode from now on. A logger the bridge
// did not make is left as it is.
void tell_peer_lines_once(UA_Logger& logger, std::shared_ptr<LineEpisodes> episodes);
// The episodes a logger counts its peers' lines in; none if it has none.
[[nodiscard]] std::shared_ptr<LineEpisodes> peer_line_episodes(const UA_Logger& logger);

}  // namespace opcua_binding::detail
