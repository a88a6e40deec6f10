// Who may take over an anonymous session's subscription: a session on the
// same client certificate, as the client itself after it lost its
// connection. Its application URI is readable by anyone in the server's
// diagnostics, and a server that accepts every client certificate accepts
// one made for that URI, so the URI proves nothing.

#include <gtest/gtest.h>
#include <open62541/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "opcua_binding/testing/item_churn.hpp"
#include "opcua_binding/testing/server_fixture.hpp"

namespace opcua_binding {
namespace {

using testing::Owned;
using testing::RawClient;

UA_StatusCode transfer(RawClient& client, std::uint32_t subscription) {
    Owned<UA_TransferSubscriptionsRequest> request(UA_TYPES[UA_TYPES_TRANSFERSUBSCRIPTIONSREQUEST]);
    request.value.subscriptionIds = UA_UInt32_new();
    *request.value.subscriptionIds = subscription;
    request.value.subscriptionIdsSize = 1;
    Owned<UA_TransferSubscriptionsResponse> response(
        UA_TYPES[UA_TYPES_TRANSFERSUBSCRIPTIONSRESPONSE]);
    testing::call(client, request, response);
    return response.value.resultsSize == 1 ? response.value.results[0].statusCode
                                           : UA_STATUSCODE_BADUNEXPECTEDERROR;
}

// An anonymous alarm client's subscription on a signed channel; others ask
// for it in turn. Only a session of its own certificate gets it.
TEST(SubscriptionTransferTest, OnlyASessionOnTheSameCertificateTakesOverTheSubscription) {
    const testing::Credentials victim =
        testing::make_credentials({"Alarm Client", "urn:test:alarm-client"});
    const testing::Credentials pretender =
        testing::make_credentials({"Alarm Client", "urn:test:alarm-client"});
    const testing::ServerOptions options = {
        .policies = {SecurityPolicy::None, SecurityPolicy::Basic256Sha256},
        .modes = {SecurityMode::Sign}};
    testing::TestServer open = testing::start_server(options);
    RawClient alarms(open.port, victim, SecurityPolicy::Basic256Sha256);
    const std::uint32_t subscription = testing::create_subscription(alarms);

    struct Row {
        std::string client;
        std::function<std::unique_ptr<RawClient>()> connect;
        UA_StatusCode transferred;
    };
    // The refused first: the last takes the subscription.
    const Row rows[] = {
        {"another certificate of the same application URI",
         [&] {
             return std::make_unique<RawClient>(open.port, pretender,
                                                SecurityPolicy::Basic256Sha256);
         },
         UA_STATUSCODE_BADUSERACCESSDENIED},
        {"an unencrypted client", [&] { return std::make_unique<RawClient>(open.port); },
         UA_STATUSCODE_BADUSERACCESSDENIED},
        {"a new session on the same certificate",
         [&] {
             return std::make_unique<RawClient>(open.port, victim, SecurityPolicy::Basic256Sha256);
         },
         UA_STATUSCODE_GOOD},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.client);
        const std::unique_ptr<RawClient> client = row.connect();
        EXPECT_EQ(std::string(UA_StatusCode_name(transfer(*client, subscription))),
                  UA_StatusCode_name(row.transferred));
    }
}

}  // namespace
}  // namespace opcua_binding
