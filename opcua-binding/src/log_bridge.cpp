#include "log_bridge.hpp"

#include <array>
#include <cstdio>
#include <memory>
#include <string>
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
    std::shared_ptr<LineEpisodes> episodes;  // the server's, once it is built
};

// The segments of the library's line prefixes: ids ("TCP 12", "SC 3"), then
// the remote address.
constexpr std::string_view segment_end = "\t| ";
constexpr std::string_view address_mark = "from ";

// Takes "<word> <digits>" and its segment end off the front of `rest`.
bool take_id(std::string_view& rest, std::string_view word) noexcept {
    if (!rest.starts_with(word)) {
        return false;
    }
    std::size_t at = word.size();
    while (at < rest.size() && rest[at] >= '0' && rest[at] <= '9') {
        ++at;
    }
    if (rest.substr(at).starts_with(segment_end)) {
        rest.remove_prefix(at + segment_end.size());
        return true;
    }
    return false;
}

// Checked as the callbacks do, so that a line told at the end of an episode
// is what its first was.
std::string_view valid_text(std::string_view text) noexcept {
    return check_utf8(text) ? "Invalid log message." : text;
}

void clear_logger(UA_Logger* logger) {
    if (logger != nullptr) {
        const std::unique_ptr<LoggerCell> cell(static_cast<LoggerCell*>(logger->context));
    }
}

void forward_from(std::string_view source, UA_LogLevel level, UA_LogCategory category,
                  const char* text) noexcept {
    forward_log_message(level, source, category, valid_text(text));
}

// Only the server's peers repeat lines at will, so only its logger has
// episodes.
constexpr std::string_view episodes_source = "server";

// Whether the line is to be logged now: not a peer's, or the first of its
// episode.
bool told_now(LineEpisodes& episodes, UA_LogLevel level, UA_LogCategory category,
              std::string_view line) noexcept {
    if (level < UA_LOGLEVEL_INFO) {
        return true;
    }
    std::array<char, line_buffer_size> key_buffer{};
    const auto key = peer_line_key(line, key_buffer);
    if (!key) {
        return true;
    }
    try {
        return episodes.opens(*key, LineEpisodes::Clock::now(), [&] {
            return [text = std::string(valid_text(line)), category](std::uint64_t count) {
                DVK_INFO(log_bridge_target, "Episode of a repeated line ended",
                         {"source", episodes_source}, {"msg", text},
                         {"category", category_name(category)}, {"count", count});
            };
        });
    } catch (...) {
        // Out of memory for a new episode: the line is told as it came.
        return true;
    }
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
    if (cell->episodes && !told_now(*cell->episodes, level, category, line.data())) {
        return;
    }
    cell->callback(level, category, line.data());
}

std::optional<std::string_view> peer_line_key(std::string_view line,
                                              std::span<char> buffer) noexcept {
    std::string_view rest = line;
    if (!take_id(rest, "TCP ")) {
        return std::nullopt;
    }
    take_id(rest, "SC ");
    if (!rest.starts_with(address_mark)) {
        return std::nullopt;
    }
    rest.remove_prefix(address_mark.size());
    const std::size_t address_end = rest.find(segment_end);
    if (address_end == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view address = rest.substr(0, address_end);
    // A session's name, which its client chose, comes before the message.
    std::string_view message = rest.substr(address_end + segment_end.size());
    if (const std::size_t last = message.rfind(segment_end); last != std::string_view::npos) {
        message.remove_prefix(last + segment_end.size());
    }
    if (address.size() + 1 > buffer.size()) {
        return std::nullopt;
    }
    std::size_t size = address.copy(buffer.data(), address.size());
    buffer[size++] = '\n';
    bool quoted = false;
    for (std::size_t at = 0; at < message.size() && size < buffer.size(); ++at) {
        const char c = message[at];
        const bool digit = c >= '0' && c <= '9';
        if (c == '"') {
            quoted = !quoted;
            if (quoted) {
                buffer[size++] = '*';
            }
        } else if (!quoted && (!digit || size == 0 || buffer[size - 1] != '#')) {
            buffer[size++] = digit ? '#' : c;
        }
    }
    return std::string_view(buffer.data(), size);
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

void tell_peer_lines_once(UA_Logger& logger, std::shared_ptr<LineEpisodes> episodes) {
    if (logger.log == log_adapter && logger.context != nullptr) {
        static_cast<LoggerCell*>(logger.context)->episodes = std::move(episodes);
    }
}

std::shared_ptr<LineEpisodes> peer_line_episodes(const UA_Logger& logger) {
    if (logger.log != log_adapter || logger.context == nullptr) {
        return nullptr;
    }
    return static_cast<const LoggerCell*>(logger.context)->episodes;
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
