// The sessions and secure channels of the server are shared fairly: a
// session never activated gives way to a new client and is closed once its
// time to be activated has passed; one client machine holds only its share;
// and the gateway's own client, known by its token, is served past every
// limit and share, also on a server that offers security mode None alone.
// Other machines are other loopback addresses, reached through a relay.

#include <gtest/gtest.h>
#include <open62541/server.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "dvk_common/testing/eventually.hpp"
#include "dvk_tracing/capture.hpp"
#include "lib_access.hpp"
#include "opcua_binding/server_limits.hpp"
#include "opcua_binding/testing/address_relay.hpp"
#include "opcua_binding/testing/item_churn.hpp"
#include "opcua_binding/testing/server_fixture.hpp"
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
    return testing::session_counts(running).size();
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

// The server's own lines at INFO and above (the library's, through the log
// bridge), as an operator's log would keep them.
std::vector<dvk_tracing::CapturedEvent> server_lines(const dvk_tracing::ScopedCapture& capture) {
    std::vector<dvk_tracing::CapturedEvent> lines;
    for (dvk_tracing::CapturedEvent& event : capture->events()) {
        const auto source = event.fields.find("source");
        if (source != event.fields.end() && source->second == "server" &&
            event.level <= dvk_tracing::Level::Info) {
            lines.push_back(std::move(event));
        }
    }
    return lines;
}

std::vector<dvk_tracing::CapturedEvent> lines_saying(
    const std::vector<dvk_tracing::CapturedEvent>& lines, const std::string& text) {
    std::vector<dvk_tracing::CapturedEvent> saying;
    for (const dvk_tracing::CapturedEvent& line : lines) {
        if (line.fields.at("msg").find(text) != std::string::npos) {
            saying.push_back(line);
        }
    }
    return saying;
}

// A stranger's machine refused again and again, in each way a stranger can
// be: the refusal is told once, at once, with its cause and the machine's
// address, and how many there were when the episode ends (here at the
// server's stop). A second round of the same refusals writes no line at
// INFO or above, of the refusal or of anything else the connections do, so
// that what the log keeps does not grow with how often a stranger connects.
TEST(SessionSlotsTest, AStrangersRefusalsAreToldOncePerEpisodeWithTheirNumber) {
    constexpr int attempts = 6;  // a round, at once
    constexpr std::uint64_t two_rounds = 2ULL * attempts;
    struct Row {
        std::string refusal;
        std::function<void(ServerLimits&)> limit;
        // Held by the stranger's machine before it is refused.
        int held_sessions;
        // What one attempt of the stranger's gets.
        std::function<UA_StatusCode(std::uint16_t port)> attempt;
        UA_StatusCode answer;
        std::size_t left_sessions;  // once a round is over
        std::string line;
        std::string cause;
        std::uint64_t in_two_rounds;
    };
    const auto unactivated = [](std::uint16_t port) { return UnactivatedSession(port).created(); };
    const Row rows[] = {
        {"a session past the machine's share",
         [](ServerLimits& limits) { limits.sessions_per_address = 1; }, 1, unactivated,
         UA_STATUSCODE_BADTOOMANYSESSIONS, 1, "Could not create a Session",
         "maxSessionsPerAddress reached", two_rounds},
        {"a connection past the machine's share of channels",
         [](ServerLimits& limits) { limits.secure_channels_per_address = 1; }, 1,
         testing::open_secure_channel, UA_STATUSCODE_BADTCPNOTENOUGHRESOURCES, 1,
         "Could not accept the connection",
         "BadTcpNotEnoughResources - maxSecureChannelsPerAddress reached", two_rounds},
        {"a session never activated, whose place the next one takes",
         [](ServerLimits& limits) { limits.sessions_per_address = 1; }, 0, unactivated,
         UA_STATUSCODE_GOOD, 1, "Session removed to make room for a new one",
         "it was not activated", two_rounds - 1},
        {"a session never activated, closed in time",
         [](ServerLimits& limits) {
             limits.sessions_per_address = limits.sessions;
             limits.session_activation_timeout_ms = 20.0;
         },
         0, unactivated, UA_STATUSCODE_GOOD, 0, "Session has timed out", "before it was activated",
         two_rounds},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.refusal);
        ServerLimits limits = slot_limits();
        limits.sessions = 10;
        limits.secure_channels = 10;
        limits.secure_channels_per_address = limits.secure_channels;
        limits.own_client_sessions = 0;
        limits.own_client_secure_channels = 0;
        row.limit(limits);
        const dvk_tracing::ScopedCapture capture(
            dvk_tracing::TargetFilter{dvk_tracing::LevelFilter::Info, {}});
        std::optional<testing::TestServer> open(start_unencrypted(limits));
        {
            const AddressRelay stranger_machine(open->port, "127.0.0.2");
            std::vector<std::unique_ptr<RawClient>> held;
            held.reserve(static_cast<std::size_t>(row.held_sessions));
            for (int i = 0; i < row.held_sessions; ++i) {
                held.push_back(std::make_unique<RawClient>(stranger_machine.port()));
            }
            std::vector<std::size_t> written;
            for (int round = 0; round < 2; ++round) {
                std::vector<std::thread> strangers;
                strangers.reserve(attempts);
                for (int i = 0; i < attempts; ++i) {
                    strangers.emplace_back([&] {
                        EXPECT_EQ(std::string_view(
                                      UA_StatusCode_name(row.attempt(stranger_machine.port()))),
                                  std::string_view(UA_StatusCode_name(row.answer)));
                    });
                }
                for (std::thread& stranger : strangers) {
                    stranger.join();
                }
                EXPECT_TRUE(
                    eventually([&] { return sessions_held(open->server) == row.left_sessions; }));
                written.push_back(server_lines(capture).size());
            }
            EXPECT_EQ(written.at(1), written.at(0))
                << "lines at INFO and above by the second round";
            const auto told = lines_saying(server_lines(capture), row.line);
            EXPECT_EQ(told.size(), 1U);
            if (!told.empty()) {
                const std::string& text = told.front().fields.at("msg");
                EXPECT_NE(text.find(row.cause), std::string::npos) << text;
                EXPECT_NE(text.find("from 127.0.0.2"), std::string::npos) << text;
            }
        }
        open.reset();
        const auto told = lines_saying(server_lines(capture), row.line);
        EXPECT_EQ(told.size(), 2U) << "the line with the number at the end";
        if (told.size() == 2U) {
            const auto count = told.back().fields.find("count");
            EXPECT_EQ(count == told.back().fields.end() ? "none" : count->second,
                      std::to_string(row.in_two_rounds));
        }
    }
}

// While a stranger's refusals go on, a client of another machine refused
// for another cause has its refusal told at once; once the stranger has
// been quiet for the time, the server tells the number of its refusals while
// it runs, and the next refusal is told anew.
TEST(SessionSlotsTest, AnotherMachinesRefusalIsToldAtOnceAndAQuietEpisodeEnds) {
    ServerLimits limits = slot_limits();
    limits.sessions = 3;
    limits.sessions_per_address = 1;
    limits.secure_channels = 10;
    limits.secure_channels_per_address = 10;
    limits.own_client_sessions = 0;
    limits.own_client_secure_channels = 0;
    constexpr std::chrono::milliseconds quiet{1'000};
    limits.log_episode_quiet_ms = static_cast<double>(quiet.count());
    const dvk_tracing::ScopedCapture capture(
        dvk_tracing::TargetFilter{dvk_tracing::LevelFilter::Info, {}});
    testing::TestServer open = start_unencrypted(limits);
    const AddressRelay stranger(open.port, "127.0.0.2");
    const AddressRelay other(open.port, "127.0.0.3");
    std::vector<std::unique_ptr<RawClient>> held;
    for (const char* machine : {"127.0.0.4", "127.0.0.5"}) {
        const AddressRelay holder(open.port, machine);
        held.push_back(std::make_unique<RawClient>(holder.port()));
        held.back()->vanish();  // its session stays, and no request of it comes
    }
    held.push_back(std::make_unique<RawClient>(stranger.port()));
    const auto refused = [](std::uint16_t port) {
        EXPECT_EQ(UnactivatedSession(port).created(), UA_STATUSCODE_BADTOOMANYSESSIONS);
    };
    const auto first_refusal = std::chrono::steady_clock::now();
    std::thread strangers[] = {std::thread(refused, stranger.port()),
                               std::thread(refused, stranger.port())};
    for (std::thread& attempt : strangers) {
        attempt.join();
    }
    refused(other.port());
    const std::string strangers_refusal = "from 127.0.0.2\t| Could not create a Session";
    // On a slow machine the stranger may have been quiet for the time
    // already, and the end of its episode names its refusal too.
    if (std::chrono::steady_clock::now() - first_refusal < quiet) {
        EXPECT_EQ(lines_saying(server_lines(capture), strangers_refusal).size(), 1U);
    }
    const auto others = lines_saying(server_lines(capture), "from 127.0.0.3\t| Could not create");
    ASSERT_EQ(others.size(), 1U);
    EXPECT_NE(others.front().fields.at("msg").find("maxSessions reached"), std::string::npos);

    const auto ended = capture->wait_for([&](const dvk_tracing::CapturedEvent& event) {
        return event.message == "Episode of a repeated line ended" &&
               event.fields.at("msg").find(strangers_refusal) != std::string::npos;
    });
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->fields.at("count"), "2");
    refused(stranger.port());
    EXPECT_EQ(lines_saying(server_lines(capture), strangers_refusal).size(), 3U)
        << "told at the start, the end, and at the start of the next";
}

}  // namespace
}  // namespace opcua_binding
