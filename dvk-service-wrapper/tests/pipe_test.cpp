#include "dvk_service_wrapper/platform/pipe.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <future>
#include <string>

#include "dvk_service_wrapper/testing/support.hpp"

namespace dvk_service_wrapper::platform {
namespace {

using testing::PipeFolder;
using testing::ScopedEnv;
using testing::TempDir;

constexpr std::string_view kName = R"(\\.\pipe\dvk-test_1)";

std::string read_text(PipeServer& server) {
    std::string out;
    std::array<char, 256> buffer{};
    for (;;) {
        auto count = server.read(buffer);
        if (!count || *count == 0) {
            return out;
        }
        out.append(buffer.data(), *count);
    }
}

TEST(PipePath, MapsThePipeNameIntoTheRuntimeFolder) {
    TempDir folder;
    struct Row {
        const char* name;
        std::optional<std::string> runtime;
        std::optional<std::string> xdg;
        std::string expected;
    };
    const std::string first = folder.path().string();
    const Row rows[] = {
        {"RUNTIME_DIRECTORY", first, "/xdg", first + "/p"},
        {"first of several", first + ":/second", std::nullopt, first + "/p"},
        {"XDG_RUNTIME_DIR", std::nullopt, first, first + "/p"},
        {"relative ignored", std::string("relative"), first, first + "/p"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ScopedEnv runtime("RUNTIME_DIRECTORY", row.runtime);
        ScopedEnv xdg("XDG_RUNTIME_DIR", row.xdg);
        auto path = pipe_path(std::string(kPipePrefix) + "p");
        ASSERT_TRUE(path) << to_string(path.error());
        EXPECT_EQ(path->string(), row.expected);
    }
}

TEST(PipePath, FallsBackToAPrivateFolderOfOursUnderTmpdir) {
    TempDir tmp;
    ScopedEnv runtime("RUNTIME_DIRECTORY", std::nullopt);
    ScopedEnv xdg("XDG_RUNTIME_DIR", std::nullopt);
    ScopedEnv tmpdir("TMPDIR", tmp.path().string());
    const auto folder = tmp.path() / ("dvk-service-wrapper-" + std::to_string(::geteuid()));

    auto path = pipe_path(std::string(kPipePrefix) + "p");
    ASSERT_TRUE(path) << to_string(path.error());
    EXPECT_EQ(*path, folder / "p");
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700U);

    // A folder that others may enter is no place for our pipes.
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    auto refused = pipe_path(std::string(kPipePrefix) + "p");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, win32::kAccessDenied);
}

TEST(PipePath, RefusesNamesThatAreNoSingleFileName) {
    PipeFolder folder;
    const std::string too_long(100, 'x');
    const std::string with_nul = std::string(kPipePrefix) + std::string("a\0b", 3);
    const std::string names[] = {
        "plain",
        R"(\\.\pipe\)",
        std::string(kPipePrefix) + "a/b",
        std::string(kPipePrefix) + "..",
        std::string(kPipePrefix) + ".",
        std::string(kPipePrefix) + "x..y",
        with_nul,
        std::string(kPipePrefix) + too_long,
    };
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        auto path = pipe_path(name);
        ASSERT_FALSE(path);
        EXPECT_EQ(path.error().code, win32::kInvalidName);
    }
}

TEST(PeerCheck, OnlyOurOwnUserMayConnect) {
    struct Row {
        uid_t peer;
        uid_t self;
        bool allowed;
    };
    const Row rows[] = {
        {1000, 1000, true}, {0, 0, true}, {0, 1000, false}, {1001, 1000, false}, {1000, 0, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.peer) + " -> " + std::to_string(row.self));
        auto checked = check_peer_user(row.peer, row.self);
        EXPECT_EQ(checked.has_value(), row.allowed);
        if (!checked) {
            EXPECT_EQ(checked.error().code, win32::kAccessDenied);
        }
    }
}

TEST(NamedPipe, CarriesTheClientsBytesToTheServer) {
    PipeFolder folder;
    auto server = create_pipe_server(kName);
    ASSERT_TRUE(server) << to_string(server.error());
    // The client connects before the server waits: that counts as connected.
    auto client = connect_pipe_client(kName);
    ASSERT_TRUE(client) << to_string(client.error());
    ASSERT_TRUE(server->wait_for_client());
    ASSERT_TRUE(testing::write_all(client->get(), "line one\nline two\n"));
    client->reset();
    EXPECT_EQ(read_text(*server), "line one\nline two\n");
}

TEST(NamedPipe, AClientWithoutServerGetsFileNotFound) {
    PipeFolder folder;
    auto client = connect_pipe_client(kName);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error(), win32_error(win32::kFileNotFound));
}

TEST(NamedPipe, ASecondServerOfTheNameIsRefusedWhileTheFirstLives) {
    PipeFolder folder;
    {
        auto first = create_pipe_server(kName);
        ASSERT_TRUE(first);
        auto second = create_pipe_server(kName);
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error().code, win32::kAccessDenied);

        // Also while the first is connected and no longer listens.
        auto client = connect_pipe_client(kName);
        ASSERT_TRUE(client);
        ASSERT_TRUE(first->wait_for_client());
        EXPECT_FALSE(create_pipe_server(kName));
    }
    EXPECT_TRUE(create_pipe_server(kName));
    // Nothing is left behind.
    EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

TEST(NamedPipe, ASocketLeftByAnEndedServerIsRemoved) {
    PipeFolder folder;
    const auto path = folder.path() / "dvk-test_1";
    {
        // What a server killed before it could clean up leaves behind.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.native().copy(static_cast<char*>(address.sun_path), path.native().size());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        ::close(fd);
    }
    auto server = create_pipe_server(kName);
    ASSERT_TRUE(server) << to_string(server.error());
    auto client = connect_pipe_client(kName);
    EXPECT_TRUE(client);
}

TEST(NamedPipe, AFileOfTheNameIsNotTakenForAStaleSocket) {
    PipeFolder folder;
    testing::TempDir unused;
    const auto path = folder.path() / "dvk-test_1";
    { std::ofstream(path) << "not a socket"; }
    auto server = create_pipe_server(kName);
    ASSERT_FALSE(server);
    EXPECT_EQ(server.error().code, win32::kAccessDenied);
    EXPECT_EQ(testing::read_file(path), "not a socket");
}

TEST(NamedPipe, AClientOfABusyPipeWaitsThenTimesOut) {
    // Busy: another client waits in the server's one queue place, or the
    // server has taken its one client and serves no other.
    for (const bool taken : {false, true}) {
        SCOPED_TRACE(taken ? "taken by its client" : "queued client");
        PipeFolder folder;
        auto server = create_pipe_server(kName);
        ASSERT_TRUE(server);
        auto first = connect_pipe_client(kName);
        ASSERT_TRUE(first);
        if (taken) {
            ASSERT_TRUE(server->wait_for_client());
        }
        const auto wait = std::chrono::milliseconds(300);
        const auto begin = std::chrono::steady_clock::now();
        auto second = connect_pipe_client(kName, wait);
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error().code, win32::kSemTimeout);
        EXPECT_GE(std::chrono::steady_clock::now() - begin, wait);
    }
}

TEST(NamedPipe, AClientWaitingForABusyPipeFailsOnceTheServerHasEnded) {
    PipeFolder folder;
    auto server = create_pipe_server(kName);
    ASSERT_TRUE(server);
    auto first = connect_pipe_client(kName);
    ASSERT_TRUE(first);
    const auto begin = std::chrono::steady_clock::now();
    auto waiting = std::async(std::launch::async, [] { return connect_pipe_client(kName); });
    ASSERT_TRUE(server->wait_for_client());
    // The server's end removes the name: the waiting client finds no pipe,
    // long before its wait of 20 s has passed. Had it got the queue place
    // before the server ended, the server has gone for it: writing fails.
    *server = PipeServer::connected(UniqueFd());
    auto second = waiting.get();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, kPipeBusyWait / 2);
    if (second) {
        const char byte = 'x';
        EXPECT_LT(::send(second->get(), &byte, 1, MSG_NOSIGNAL), 1);
    } else {
        EXPECT_EQ(second.error().code, win32::kFileNotFound);
    }
}

// Connects to the socket at `address` as the user 65534, without any check
// of the server, and writes a line; the exit code tells whether it got in.
// Forked: it only makes system calls.
pid_t connect_as_another_user(const sockaddr_un& address) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
            ::_exit(3);
        }
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the socket API
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
            ::_exit(4);
        }
        // The server may have dropped it already: then the write fails.
        constexpr std::string_view line = "intruder\n";
        (void)!::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
        ::_exit(0);
    }
    return child;
}

TEST(NamedPipe, AClientOfAnotherUserIsRefused) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to connect as another user; PeerCheck covers the rule";
    }
    PipeFolder folder;
    ASSERT_EQ(::chmod(folder.path().c_str(), 0777), 0);
    auto server = create_pipe_server(kName);
    ASSERT_TRUE(server);
    const auto socket_path = folder.path() / "dvk-test_1";
    ASSERT_EQ(::chmod(socket_path.c_str(), 0777), 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socket_path.native().copy(static_cast<char*>(address.sun_path), socket_path.native().size());
    auto accepted = std::async(std::launch::async, [&] { return server->wait_for_client(); });

    // The other user's client gets in and writes: the server must not take it.
    // That the server took no client but ours shows in what it reads.
    const pid_t intruder = connect_as_another_user(address);
    int status = 0;
    ASSERT_EQ(::waitpid(intruder, &status, 0), intruder);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    // Our client refuses a server of another user as well.
    const pid_t refusing = ::fork();
    if (refusing == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
            ::_exit(3);
        }
        auto client = connect_pipe_client(kName);
        ::_exit(client ? 0 : client.error().code == win32::kAccessDenied ? 4 : 5);
    }
    ASSERT_EQ(::waitpid(refusing, &status, 0), refusing);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 4);

    // Our own client comes after the other user's, and the server takes it.
    auto client = connect_pipe_client(kName);
    ASSERT_TRUE(client) << to_string(client.error());
    ASSERT_TRUE(accepted.get());
    ASSERT_TRUE(testing::write_all(client->get(), "ours\n"));
    client->reset();
    EXPECT_EQ(read_text(*server), "ours\n");
}

}  // namespace
}  // namespace dvk_service_wrapper::platform
