#pragma once

// The program's own OPC UA server, brought up before anything else uses it:
// its description from the `opcua` settings (shared by the status server, the
// job service and every sink, so that all land on one server), the
// diagnostics folder with `Errors` and `Connected`, and the ServerStatus
// actor that owns those two variables.

#include <string>
#include <string_view>

#include "dvk_common/result.hpp"
#include "mevra_opcua_server/settings.hpp"
#include "vantic_sink_opcua/error.hpp"
#include "vantic_sink_opcua/server_config.hpp"

namespace mevra_opcua_server {

// What the server tells its clients about itself; one set for every
// configuration the program builds.
inline constexpr std::string_view kProductUri = "https://docs.example.invalid/mevra/opcua-server";
inline constexpr std::string_view kManufacturerName = "Dravik GmbH";
inline constexpr std::string_view kProductName = "Dravik Mevra OPC UA Server";
inline constexpr std::string_view kSoftwareVersion = "2.0.0";
inline constexpr std::string_view kBuildNumber = "6120";
inline constexpr std::string_view kApplicationUri = "urn:dravik:mevra-opcua-server";
inline constexpr std::string_view kApplicationName = "Dravik Mevra OPC UA Server";

// The server configuration of the `opcua` settings. Without a certificate
// store the server makes its certificate in memory; with a fingerprint the
// store is named and not opened here; otherwise the first certificate of the
// store's `own` bucket is taken, or a new one is made and stored there, and
// named by its SHA-1 thumbprint. Blocks (store reads, a 4096-bit key): call
// it on the runtime's pool for blocking work.
[[nodiscard]] dvk_common::Result<vantic_sink_opcua::ServerConfig, vantic_sink_opcua::OpcUaSinkError>
application_description(const OpcUaSettings& settings);

// The settings with the store certificate that `config` resolved named by
// its fingerprint, so that application_description of the result reads no
// store and yields `config` again. The start-up hands these on to the job
// service, so the store is read once per run, not once per user. Settings
// without a store, or with a fingerprint already, come back unchanged.
[[nodiscard]] OpcUaSettings with_resolved_certificate(
    OpcUaSettings settings, const vantic_sink_opcua::ServerConfig& config);

// Logs one WARN when the server takes every client certificate (no store, or
// accept-all); the program's server also admits anonymous users, so any
// client can then read data and acknowledge alarms. Called once at start-up.
void warn_if_every_client_accepted(const OpcUaSettings& settings);

}  // namespace mevra_opcua_server
