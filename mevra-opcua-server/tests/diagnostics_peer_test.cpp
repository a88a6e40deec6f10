// node-opcua's client (tests/opcua-peer) reads the diagnostics of a status server.

#include <gtest/gtest.h>

#include "dvk_runtime/runtime.hpp"
#include "mevra_opcua_server/server_status.hpp"
#include "opcua_binding/testing/server_fixture.hpp"
#include "opcua_peer/peer.hpp"

namespace mevra_opcua_server {
namespace {

using nlohmann::json;

// The steps depend on their order: the server must listen before the peer connects, and the
// initial values are read before the status actor changes them.
TEST(DiagnosticsPeerTest, ForeignClientBrowsesAndReadsTheDiagnostics) {
    dvk_runtime::Runtime runtime(2);
    Settings settings = Settings::default_value();
    settings.opcua.port = opcua_binding::testing::free_port();
    // The peer connects without the server knowing its certificate, which calls for the
    // unencrypted endpoint.
    settings.opcua.enable_unencrypted_endpoint = true;
    auto status = runtime.block_on(create_status_server(settings, runtime.executor()));
    ASSERT_TRUE(status) << dvk_common::error_chain_text(status.error());

    auto started = opcua_peer::Peer::start();
    ASSERT_TRUE(started) << started.error().text;
    auto& peer = *started;
    // Gives the peer a certificate folder of its own for this run, so nothing is left over from an
    // earlier one.
    const opcua_binding::testing::TempDir pki;
    auto connected =
        peer.request({{"op", "connect"},
                      {"endpointUrl", opcua_binding::testing::endpoint_url(settings.opcua.port)},
                      {"pkiFolder", (pki.path() / "peer").string()}});
    ASSERT_TRUE(connected) << connected.error().text;

    auto browsed =
        peer.request({{"op", "browse"}, {"nodeId", "ns=1;s=MevraOpcUaServerDiagnostics"}});
    ASSERT_TRUE(browsed) << browsed.error().text;
    std::vector<std::string> names;
    for (const json& reference : *browsed) {
        names.push_back(reference.at("browseName").get<std::string>());
    }
    // Browse names carry their namespace index in front, hence "1:Errors" and not "Errors".
    EXPECT_NE(std::ranges::find(names, "1:Errors"), names.end());
    EXPECT_NE(std::ranges::find(names, "1:Connected"), names.end());

    // A failed read is recorded and yields a null value; looking up a key in it then throws, which
    // ends the test.
    const auto read = [&](std::string_view name) {
        auto value =
            peer.request({{"op", "read"},
                          {"nodeId", "ns=1;s=MevraOpcUaServerDiagnostics/" + std::string(name)}});
        EXPECT_TRUE(value) << value.error().text;
        return value ? *value : json();
    };
    const auto errors = read("Errors");
    EXPECT_EQ(errors.at("dataType"), "String");
    // With nothing reported the value is an empty array, not null.
    EXPECT_EQ(errors.at("value"), json::array());
    EXPECT_EQ(read("Connected"),
              (json{{"value", false}, {"dataType", "Boolean"}, {"statusCode", "Good"}}));

    // Asking, unlike sending, waits for the actor's answer, so the reads below come after the
    // change.
    ASSERT_TRUE(runtime.block_on(status->server_status.ask(
        SetErrors{{}, {"Starting job service failed: no server", "second"}})));
    ASSERT_TRUE(runtime.block_on(status->server_status.ask(SetConnected{{}, true})));
    // Two plain strings in braces make a JSON array of two entries, not a key with its value.
    EXPECT_EQ(read("Errors").at("value"),
              (json{"Starting job service failed: no server", "second"}));
    EXPECT_EQ(read("Connected").at("value"), true);
}

}  // namespace
}  // namespace mevra_opcua_server
