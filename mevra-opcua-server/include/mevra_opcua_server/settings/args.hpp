#pragma once

// The command line of the program: its options in groups, its help texts and
// the record of what the user gave. Nothing here is a default: an option that
// is not given fills no key, so that file and environment values stay in
// force for every key the command line leaves alone.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dvk_certificate_manager/store_location.hpp"
#include "dvk_common/command_line.hpp"
#include "dvk_logger/cli.hpp"
#include "dvk_yaml/error.hpp"
#include "dvk_yaml/node.hpp"
#include "mevra_api/cli.hpp"

namespace mevra_opcua_server {

inline constexpr std::string_view kProgramName = "Dravik Mevra OPC UA Server";
inline constexpr std::string_view kProgramVersion = "2.0.0";
// The command as the usage line names it.
inline constexpr std::string_view kBinaryName = "mevra-opcua-server";

struct OpcUaCertificateArgs {
    std::optional<std::vector<std::uint8_t>> fingerprint;
    std::optional<dvk_certificate_manager::StoreLocation> store_path;
    std::optional<bool> accept_all_client_certificates;

    friend bool operator==(const OpcUaCertificateArgs&, const OpcUaCertificateArgs&) = default;
};

struct OpcUaArgs {
    std::optional<std::uint16_t> port;
    std::optional<bool> enable_unencrypted_endpoint;
    std::optional<std::string> dns_name;
    OpcUaCertificateArgs certificate;
    std::optional<std::string> browse_name;
    std::optional<std::string> display_name;
    std::optional<std::string> node_id;

    friend bool operator==(const OpcUaArgs&, const OpcUaArgs&) = default;
};

struct MevraArgs {
    mevra_api::MevraApiCli app_server;  // tags, address, allow_invalid_certificates
    std::optional<std::uint64_t> update_interval;
    std::optional<bool> disable_tag_inheritance;
    std::optional<std::uint64_t> tag_check_interval;

    friend bool operator==(const MevraArgs&, const MevraArgs&) = default;
};

struct FileExportArgs {
    std::optional<std::filesystem::path> path;
    std::optional<bool> enable;

    friend bool operator==(const FileExportArgs&, const FileExportArgs&) = default;
};

enum class ClCommand : std::uint8_t {
    PrintConfigFileExample,  // "print-config-file-example"
};

struct ClArgs {
    std::optional<std::filesystem::path> config;
    OpcUaArgs opcua;
    MevraArgs mevra;
    FileExportArgs export_;  // group "File Export"
    dvk_logger::cli::Cli logging;
    std::optional<ClCommand> command;

    friend bool operator==(const ClArgs&, const ClArgs&) = default;
};

std::string to_debug_string(const ClArgs& args);

// What a parse ends in: the record, or a text to print and the exit status
// (help and version: standard output, 0; usage errors: standard error, 2).
using ParseOutcome = dvk_common::ParseOutcome<ClArgs>;

// Parses the words after the program name. Never throws.
ParseOutcome parse_command_line(const std::vector<std::string>& words);

// parse_command_line of the process's arguments; prints and ends the process
// for help, version and usage errors.
ClArgs parse_args(int argc, const char* const* argv);

// The help texts: `-h` (short: about and short helps) and `--help` (long:
// the long about and, where an option has one, its long help).
std::string short_help();
std::string long_help();

// The command-line layer: only the given values, under their settings keys,
// sections in the order opcua, mevra, export, logging, each only when one of
// its options was given. `config` and `command` are never written. Fails for
// a path that is not valid UTF-8.
dvk_yaml::Result<dvk_yaml::Node> serialize_args(const ClArgs& args);

// The value check of --opcua-certificate-fingerprint.
dvk_common::Result<std::vector<std::uint8_t>, std::string> parse_fingerprint_arg(
    std::string_view text);

}  // namespace mevra_opcua_server
