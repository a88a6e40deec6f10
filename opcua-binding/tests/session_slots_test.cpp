// The sessions and secure channels of the server are shared fairly: a
// session never activated gives way to a new client and is closed once its
// time to be activated has passed; one client machine holds only its share;
// and the gateway's own client, known by its token, is served past every
// limit and share, also on a server that offers security mode None alone.
// Other machines are other loopback addresses, reached through a relay.

#include <gtest/gtest.h>
#include <open62541/server.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dvk_common/testing/eventually.hpp"
#include "lib_access.hpp"
#include "opcua_binding/server_limits.hpp"
#include "opcua_binding/testing/address_relay.hpp"
#include "opcua_binding/testing/item_churn.hpp"
#include "opcua_binding/testing/server_fixture.hpp"
#include "opcua_binding/testing/session_diagnostics.hpp"
#include "server_internal.hpp"

namespace opcua_binding {
namespace {

using dvk_common::testing::eventually;
using testing::AddressRelay;
using testing::RawClient;
using testing::start_unencrypted;
using testing::UnactivatedSession;

constexpr double hour_ms = 3'600'000.0;

// Limits of the gateway's shape at a small scale, that leave idle sessions
// alone for the length of a test.
ServerLimits slot_limits() {
    ServerLimits limits = server_limits;
    limits.sessions = 3;
    limits.sessions_per_address = 2;
    limits.secure_channels = 4;
    limits.secure_channels_per_address = 3;
    limits.own_client_sessions = 1;
    limits.own_client_secure_channels = 1;
    limits.session_activation_timeout_ms = hour_ms;
    limits.session_reclaim_idle_ms = hour_ms;
    return limits;
}

// Every session of the server, activated or not.
std::size_t sessions_held(Server& running) {
    ServerLock server = running.lock();
    return testing::SessionDiagnostics(detail::lib(server)).sessions().size();
}

std::string status_name(const dvk_common::Result<std::unique_ptr<RawClient>, UA_StatusCode>& made) {
    return UA_StatusCode_name(made ? UA_STATUSCODE_GOOD : made.error());
}

// Sessions created and never activated fill the server: a new client takes
// the place of one of them at once, and all of them are closed once their
// time to be activated has passed, whatever timeout they asked for.
TEST(SessionSlotsTest, SessionsNeverActivatedMakeRoomForNewClients) {
    struct Row {
        std::string how;
        double activation_timeout_ms;
        bool closed_by_time;
    };
    const Row rows[] = {
        {"a new client takes the place of one", hour_ms, false},
        {"closed once their time to be activated passed", 200.0, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.how);
        ServerLimits limits = slot_limits();
        limits.sessions_per_address = limits.sessions;
        limits.secure_channels_per_address = limits.secure_channels;
        limits.session_activation_timeout_ms = row.activation_timeout_ms;
        testing::TestServer open = start_unencrypted(limits);
        std::vector<std::unique_ptr<UnactivatedSession>> strangers;
        for (std::uint16_t i = 0; i < limits.sessions; ++i) {
            strangers.push_back(std::make_unique<UnactivatedSession>(open.port));
            ASSERT_EQ(strangers.back()->created(), UA_STATUSCODE_GOOD);
        }
        if (row.closed_by_time) {
            EXPECT_TRUE(eventually([&] { return sessions_held(open.server) == 0; }))
                << sessions_held(open.server) << " sessions never activated still held";
        }
        const auto client = RawClient::connect(open.port);
        EXPECT_EQ(status_name(client), "Good");
        EXPECT_LE(sessions_held(open.server), limits.sessions);
    }
}

// The clients of one machine take its share of sessions, or of channels,
// and keep them: the next is refused with the standard code, while a client
// of another machine is served.
TEST(SessionSlotsTest, AClientMachinePastItsShareIsRefusedWhileAnotherIsServed) {
    struct Row {
        std::string share;
        std::uint16_t sessions;
        std::uint16_t channels;
        std::uint16_t own_channels;
        UA_StatusCode refused;
    };
    // Past its share of channels a client may still open one in a place set
    // apart for the own client; its session is refused there.
    const Row rows[] = {
        {"of sessions", 2, 3, 1, UA_STATUSCODE_BADTOOMANYSESSIONS},
        {"of secure channels", 3, 2, 1, UA_STATUSCODE_BADTOOMANYSESSIONS},
        {"of secure channels, none set apart", 3, 2, 0, UA_STATUSCODE_BADTCPNOTENOUGHRESOURCES},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.share);
        ServerLimits limits = slot_limits();
        limits.sessions = 10;
        limits.secure_channels = 10;
        limits.sessions_per_address = row.sessions;
        limits.secure_channels_per_address = row.channels;
        limits.own_client_secure_channels = row.own_channels;
        testing::TestServer open = start_unencrypted(limits);
        const AddressRelay stranger_machine(open.port, "127.0.0.2");
        std::vector<std::unique_ptr<RawClient>> strangers;
        const std::uint16_t share = std::min(row.sessions, row.channels);
        for (std::uint16_t i = 0; i < share; ++i) {
            auto stranger = RawClient::connect(stranger_machine.port());
            ASSERT_EQ(status_name(stranger), "Good") << "stranger " << i;
            strangers.push_back(std::move(*stranger));
        }
        EXPECT_EQ(status_name(RawClient::connect(stranger_machine.port())),
                  UA_StatusCode_name(row.refused));
        EXPECT_EQ(status_name(RawClient::connect(open.port)), "Good") << "from another machine";
    }
}

// On a server of security mode None alone, strangers of the own client's
// machine and of another hold every session and channel they may: the own
// client, known by its token, still gets its session and more event items
// than a stranger's share, also when it connects anew again and again; its
// user name with another password and an anonymous client are refused.
TEST(SessionSlotsTest, TheOwnClientIsExemptOnAServerOfNoneOnly) {
    ServerLimits limits = slot_limits();
    limits.secure_channels = 3;
    limits.secure_channels_per_address = 2;
    limits.event_items_per_session = 2;
    testing::TestServer open = start_unencrypted(limits);
    const AddressRelay other_machine(open.port, "127.0.0.2");
    std::vector<std::unique_ptr<RawClient>> strangers;
    for (const std::uint16_t port : {open.port, open.port, other_machine.port()}) {
        auto stranger = RawClient::connect(port);
        ASSERT_EQ(status_name(stranger), "Good");
        strangers.push_back(std::move(*stranger));
    }
    const UserToken own = [&] {
        ServerLock server = open.server.lock();
        return own_client_token(server);
    }();
    UserToken pretender = own;
    pretender.password.back() ^= 1U;

    struct Row {
        std::string client;
        const UserToken* token;
        std::string status;
    };
    // The refused first: each takes a place set apart until the next comes.
    const Row rows[] = {
        {"the own user name with another password", &pretender, "BadUserAccessDenied"},
        {"an anonymous client", nullptr, "BadTooManySessions"},
        {"the own client's token", &own, "Good"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.client);
        auto client = RawClient::connect(open.port, row.token);
        ASSERT_EQ(status_name(client), row.status);
        if (!client) {
            continue;
        }
        const std::uint32_t subscription = testing::create_subscription(**client);
        EXPECT_EQ(
            testing::try_create_items(**client, subscription, testing::ItemKind::Event, 0,
                                      limits.event_items_per_session + 1),
            std::vector<UA_StatusCode>(limits.event_items_per_session + 1, UA_STATUSCODE_GOOD));
    }
    // It connects anew more often than it has places, leaving its session
    // behind each time, as after a lost connection: the one left behind gives
    // way.
    for (int again = 0; again < 3; ++again) {
        auto client = RawClient::connect(open.port, &own);
        ASSERT_EQ(status_name(client), "Good") << "connected anew " << again;
        (*client)->vanish();
    }
}

}  // namespace
}  // namespace opcua_binding
