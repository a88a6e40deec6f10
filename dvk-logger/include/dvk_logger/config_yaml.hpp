#pragma once

// The logging configuration in the settings tree: reading it from the merged
// configuration sources, writing it as YAML, its debug text, and the checks
// of its texts that the command line shares.

#include <string>
#include <string_view>

#include "dvk_common/result.hpp"
#include "dvk_logger/config.hpp"
#include "dvk_tracing/level.hpp"
#include "dvk_yaml/error.hpp"
#include "dvk_yaml/node.hpp"

namespace dvk_logger {

// The `logging` mapping. Unknown keys are ignored at every level; absent keys
// take the defaults of the records; `global_filter` and `file` read null as
// absent, while a null `console`, `otel` or record field is a wrong type.
// Inside `file`, `directory` is required; inside a present `otel`, `enabled`.
// A record may also be given as a sequence of its fields in declaration order.
dvk_yaml::Result<Config> read_config(const dvk_yaml::Node& node);

// Only the key `logging` of a whole configuration (the logging start reads it
// before the other settings); absent, the default record.
dvk_yaml::Result<Config> read_nested_logging(const dvk_yaml::Node& root);

// The mapping console, global_filter (when set), file (when set), otel. Fails
// only for a directory that is not valid UTF-8: "path contains invalid UTF-8
// characters".
dvk_yaml::Result<dvk_yaml::Node> write_config(const Config& config);

// "path contains invalid UTF-8 characters" unless the text is valid UTF-8.
dvk_yaml::Result<void> check_path_text(std::string_view path);

// Config { console: Config { level: off, without_time: false }, global_filter: None, ... }
std::string to_debug_string(const Config& config);
std::string to_debug_string(const console::Config& config);
std::string to_debug_string(const file::Config& config);
std::string to_debug_string(const otel::Config& config);

// A level as a configuration value: as parse_level reads it (0 to 5, the six
// names in any letter case), or the empty text (error). Anything else is
// the fixed message "error parsing level filter: expected one of ...".
dvk_common::Result<dvk_tracing::LevelFilter, std::string> parse_level_filter(std::string_view text);

// Whether a text parses as filter directives (parse_filter); fails with the
// directive parser's message, such as "invalid filter directive".
dvk_common::Result<void, std::string> check_filter_directives(std::string_view text);

}  // namespace dvk_logger
