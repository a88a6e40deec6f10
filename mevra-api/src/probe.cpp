/*
 * Finds out over HTTP whether a Mevra server can be used and which version it runs. probe_api asks
 * for "health", then "version", and stops at the first step that fails, so the error kind tells
 * how far it got. probe_api_with_hints runs it, turns the error kind and the address scheme into
 * warnings for the operator, and hands the outcome back. The hints are log output only and have no
 * effect on the result.
 */
#include "mevra_api/probe.hpp"

#include "dvk_tracing.hpp"

namespace mevra_api {
namespace {

constexpr std::string_view kUtilityTarget = "mevra_api::client::utility";

void hint(std::string_view line) {
    DVK_WARN(kUtilityTarget, line);
}
// The link travels as a field of its own, so the message text stays the same whatever the link is.
void hint(std::string_view line, const std::string& kb_link) {
    DVK_WARN(kUtilityTarget, line, {"kb_link", kb_link});
}

void connection_hints(const DocumentationLinks& links) {
    hint("Could not connect to Mevra.");
    hint(
        "Please make sure that the address you entered is valid and your firewall is configured "
        "correctly.");
    hint(
        "For the address it is a good practice to specify the protocol and port of the target "
        "machine, e.g. 'https://127.0.0.1:1616'");
    hint("An overview on which ports are required can be found in our KB.", links.ports_overview);
}

void certificate_hints(const DocumentationLinks& links) {
    hint("You tried to connect to Mevra using SSL/TLS encryption.");
    hint("The used certificate was found to be insecure.");
    hint("A manual on how to install an own SSL Certificate can be found in our KB.",
         links.own_tls_certificate);
    hint(
        "If you use a self-signed certificate, please enable the 'allow_invalid_certificates' "
        "option.");
}

void api_key_hints(const DocumentationLinks& links) {
    hint("You tried to connect to Mevra using an invalid API key.");
    hint("A manual on how to create API keys can be found in our KB.", links.api_keys);
}

void response_hints(const DocumentationLinks& links) {
    hint("Received an invalid response from Mevra.");
    hint(
        "Please make sure that you have the latest version of the Mevra Application Server "
        "installed.");
    hint("A manual on how to update Mevra can be found in our KB.", links.update);
    hint("The Dravik Mevra OPC UA Server requires the Mevra API V2.");
    hint("A manual on how to enable the Mevra Application Server can be found in our KB.",
         links.api_v2);
}

// Chooses by error kind, and for some kinds by scheme too: HostNotReachable gives certificate
// hints for an https address and connection hints otherwise, because a failed TLS handshake also
// leaves the health request without a response. A kind without a case logs nothing.
void log_hints(const ApiError& error, bool https, const DocumentationLinks& links) {
    switch (error.kind()) {
        case ApiError::Kind::RequestFailure:
            connection_hints(links);
            break;
        case ApiError::Kind::HostNotReachable:
            https ? certificate_hints(links) : connection_hints(links);
            break;
        case ApiError::Kind::ApiNotSupported:
            https ? certificate_hints(links) : response_hints(links);
            break;
        case ApiError::Kind::ExpiredApiKey:
            api_key_hints(links);
            break;
        case ApiError::Kind::ResponseNotOk:  // the version endpoint failed on the server
        case ApiError::Kind::MalformedVersionResponse:
            response_hints(links);
            break;
        default:
            break;
    }
}

}  // namespace

// Client and links are taken by value so that they live in the coroutine frame across both awaits;
// references could outlive the caller's objects.
dvk_runtime::Task<dvk_common::Result<Version, ApiError>> probe_api(V2Client client,
                                                                   DocumentationLinks links) {
    auto health = co_await client.get_path("health");
    if (!health) {
        co_return dvk_common::unexpected(ApiError::host_not_reachable(std::move(health).error()));
    }
    // Something answered, but not with success: a 404 here gives ApiNotSupported, while no
    // response at all gave HostNotReachable above.
    if (!health->is_success()) {
        co_return dvk_common::unexpected(ApiError::api_not_supported(client.base_url()));
    }
    auto version = co_await client.get_path("version");
    if (!version) {
        co_return dvk_common::unexpected(std::move(version).error());
    }
    // A server failure says nothing about the key; only a refusal does.
    if (version->status >= 500) {
        co_return dvk_common::unexpected(ApiError::response_not_ok(version->status));
    }
    // Relies on the check above having run: a 503 has already left as ResponseNotOk, so a 401 gets
    // here and becomes ExpiredApiKey.
    if (!version->is_success()) {
        co_return dvk_common::unexpected(ApiError::expired_api_key(links.api_keys));
    }
    auto decoded = decode<Version>(version->body);
    if (!decoded) {
        co_return dvk_common::unexpected(
            ApiError::malformed_version_response(http::Error::decode(std::move(decoded).error())));
    }
    co_return std::move(*decoded);
}

dvk_runtime::Task<dvk_common::Result<Version, ApiError>> probe_api_with_hints(
    ApiConfig config, V2Client client, DocumentationLinks links) {
    if (config.allow_invalid_certificates) {
        DVK_WARN(
            kUtilityTarget,
            "The 'allow_invalid_certificates' option is enabled, your connection to Mevra may be "
            "insecure.");
    }
    // The client is moved because it is not needed again; the links are copied because log_hints
    // reads them afterwards.
    auto version = co_await probe_api(std::move(client), links);
    if (version) {
        co_return version;
    }
    log_hints(version.error(), config.address.scheme() == "https", links);
    // The hints are logged before this replacement, as log_hints picks them by the kind that
    // probe_api set. Callers then get invalid_api_key() in place of the error that carries the
    // link; other errors pass unchanged.
    if (version.error().kind() == ApiError::Kind::ExpiredApiKey) {
        co_return dvk_common::unexpected(ApiError::invalid_api_key());
    }
    co_return version;
}

}  // namespace mevra_api
