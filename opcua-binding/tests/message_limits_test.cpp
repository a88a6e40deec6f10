// The bound on one message, seen from the wire: a peer of our own that speaks
// the binary protocol's first messages itself, so that nothing on its side
// keeps it below the server's limit.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "opcua_binding/server_limits.hpp"
#include "opcua_binding/testing/server_fixture.hpp"

namespace opcua_binding {
namespace {

// A message of the binary protocol under construction, little-endian.
class Message {
  public:
    explicit Message(std::string_view type) : bytes_(type.begin(), type.end()) { u32(0); }

    Message& u8(std::uint8_t value) {
        bytes_.push_back(static_cast<char>(value));
        return *this;
    }
    Message& u16(std::uint16_t value) {
        return u8(static_cast<std::uint8_t>(value)).u8(static_cast<std::uint8_t>(value >> 8U));
    }
    Message& u32(std::uint32_t value) {
        return u16(static_cast<std::uint16_t>(value)).u16(static_cast<std::uint16_t>(value >> 16U));
    }
    Message& i64(std::int64_t value) {
        const auto bits = static_cast<std::uint64_t>(value);
        return u32(static_cast<std::uint32_t>(bits)).u32(static_cast<std::uint32_t>(bits >> 32U));
    }
    Message& text(std::optional<std::string_view> value) {
        if (!value) {
            return u32(0xFFFFFFFFU);  // null
        }
        u32(static_cast<std::uint32_t>(value->size()));
        bytes_.append(*value);
        return *this;
    }
    Message& filler(std::size_t count) {
        bytes_.append(count, 'x');
        return *this;
    }
    // The bytes with their size filled in.
    std::string done() {
        const auto size = static_cast<std::uint32_t>(bytes_.size());
        for (std::size_t i = 0; i < 4; ++i) {
            bytes_[4 + i] = static_cast<char>((size >> (8 * i)) & 0xFFU);
        }
        return bytes_;
    }

  private:
    std::string bytes_;
};

std::uint32_t u32_at(const std::string& bytes, std::size_t offset) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes.at(offset + i)))
                 << (8 * i);
    }
    return value;
}

class RawPeer {
  public:
    explicit RawPeer(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        // A reply that never comes fails the test instead of hanging it.
        const timeval limit{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    }
    ~RawPeer() { ::close(fd_); }
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    [[nodiscard]] bool connected() const { return connected_; }

    // False once the server has closed the connection.
    bool send(const std::string& bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }

    // One whole message; empty when the connection ended first.
    std::string receive() {
        std::string message = read_exactly(8);
        if (message.size() < 8) {
            return {};
        }
        const std::uint32_t size = u32_at(message, 4);
        return size < 8 ? std::string() : message + read_exactly(size - 8);
    }

  private:
    std::string read_exactly(std::size_t count) {
        std::string bytes(count, '\0');
        std::size_t got = 0;
        while (got < count) {
            const ssize_t read = ::recv(fd_, bytes.data() + got, count - got, 0);
            if (read <= 0) {
                return bytes.substr(0, got);
            }
            got += static_cast<std::size_t>(read);
        }
        return bytes;
    }

    int fd_;
    bool connected_ = false;
};

constexpr std::uint32_t kChunk = 64 * 1024;

// What a Hello offers: the chunks the peer takes, and the message size and
// chunk count it takes (0: any).
struct Hello {
    std::uint32_t receive_buffer = kChunk;
    std::uint32_t max_message = 0;
    std::uint32_t max_chunks = 0;
};

// A secure channel without security, as the server acknowledged it.
struct Channel {
    std::string acknowledged;  // the ACK
    std::uint32_t id = 0;
    std::uint32_t token = 0;
    std::uint32_t sequence = 2;
    std::uint32_t request = 2;
};

// Says Hello and opens a secure channel without security.
void open_channel(RawPeer& peer, std::uint16_t port, const Hello& hello, Channel& channel) {
    ASSERT_TRUE(peer.connected());
    ASSERT_TRUE(peer.send(Message("HELF")
                              .u32(0)
                              .u32(hello.receive_buffer)
                              .u32(kChunk)
                              .u32(hello.max_message)
                              .u32(hello.max_chunks)
                              .text(testing::endpoint_url(port))
                              .done()));
    channel.acknowledged = peer.receive();
    ASSERT_EQ(channel.acknowledged.substr(0, 4), "ACKF");

    constexpr std::uint16_t open_request = 446;  // OpenSecureChannelRequest, binary
    ASSERT_TRUE(peer.send(Message("OPNF")
                              .u32(0)
                              .text("http://opcfoundation.org/UA/SecurityPolicy#None")
                              .text(std::nullopt)
                              .text(std::nullopt)
                              .u32(1)
                              .u32(1)
                              .u8(1)
                              .u8(0)
                              .u16(open_request)
                              .u8(0)
                              .u8(0)  // authentication token
                              .i64(0)
                              .u32(1)
                              .u32(0)
                              .text(std::nullopt)
                              .u32(0)
                              .u8(0)
                              .u8(0)
                              .u8(0)  // additional header
                              .u32(0)
                              .u32(0)  // issue
                              .u32(1)  // security mode None
                              .text("")
                              .u32(600000)
                              .done()));
    const std::string opened = peer.receive();
    ASSERT_EQ(opened.substr(0, 4), "OPNF");
    channel.id = u32_at(opened, 8);
    // The token follows the policy, two empty byte strings, the sequence
    // header, the response's type and its header.
    const std::size_t policy_end = 16 + u32_at(opened, 12);
    const std::size_t token = policy_end + 4 + 4 + 8 + 4 + 8 + 4 + 4 + 1 + 4 + 3 + 4;
    ASSERT_GT(opened.size(), token + 8);
    EXPECT_EQ(u32_at(opened, token), channel.id);
    channel.token = u32_at(opened, token + 4);
}

// The time now as a request header carries it: 100 ns since 1601.
std::int64_t ua_now() {
    constexpr std::int64_t since_1601 = 11'644'473'600LL * 10'000'000LL;
    return since_1601 + std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                                .count() /
                            100;
}

// A request of a discovery service in one chunk: the type's binary encoding
// id, a request header without session, and a body that starts with a URL
// followed by two null arrays (locales, and profiles or servers).
std::string discovery_request(Channel& channel, std::uint16_t type, std::string_view url) {
    return Message("MSGF")
        .u32(channel.id)
        .u32(channel.token)
        .u32(channel.sequence++)
        .u32(channel.request++)
        .u8(1)
        .u8(0)
        .u16(type)
        .u8(0)
        .u8(0)  // authentication token
        .i64(ua_now())
        .u32(channel.request)
        .u32(0)
        .text(std::nullopt)
        .u32(10000)
        .u8(0)
        .u8(0)
        .u8(0)  // additional header
        .text(url)
        .u32(0xFFFFFFFFU)
        .u32(0xFFFFFFFFU)
        .done();
}

// The binary encoding id of an answer's type and its service result.
std::pair<std::uint16_t, std::uint32_t> answer_of(const std::string& message) {
    if (message.size() < 44 || message.substr(0, 4) != "MSGF") {
        return {0, 0};
    }
    return {static_cast<std::uint16_t>(u32_at(message, 26) & 0xFFFFU), u32_at(message, 40)};
}

// A server that takes messages of at most the limit tells its peers so, and
// ends a channel on which a longer one comes, instead of gathering it.
TEST(MessageLimitsTest, AMessageLongerThanTheLimitEndsItsChannel) {
    testing::TestServer open = testing::start_server({.policies = {}, .modes = {}});
    RawPeer peer(open.port);
    // Hello, as a peer that would take messages of any size.
    Channel channel;
    ASSERT_NO_FATAL_FAILURE(open_channel(peer, open.port, {}, channel));
    const std::string& acknowledged = channel.acknowledged;
    EXPECT_EQ(u32_at(acknowledged, 20), server_limits.message_size);
    EXPECT_EQ(u32_at(acknowledged, 24), server_limits.message_chunks);
    const std::uint32_t chunk = std::min(u32_at(acknowledged, 12), kChunk);

    // Intermediate chunks of one message, up to twice the limit: the server
    // must end the channel on the way, the sockets' buffers taking the rest.
    std::size_t sent = 0;
    bool ended = false;
    while (sent < 2ULL * server_limits.message_size) {
        const std::string piece = Message("MSGC")
                                      .u32(channel.id)
                                      .u32(channel.token)
                                      .u32(channel.sequence++)
                                      .u32(2)
                                      .filler(chunk - 24)
                                      .done();
        if (!peer.send(piece)) {
            ended = true;
            break;
        }
        sent += piece.size();
    }
    EXPECT_TRUE(ended) << sent << " bytes of one message taken";
    EXPECT_LT(sent, 2ULL * server_limits.message_size);
}

// An answer larger than the client takes, as its Hello says, is refused
// with a ServiceFault before any of it is sent, and the channel stays open
// for the next request.
TEST(MessageLimitsTest, AnAnswerLargerThanTheClientTakesIsAServiceFaultOnTheOpenChannel) {
    // Every endpoint twice: eight, each with the server's certificate.
    testing::TestServer secure = testing::start_server(
        {.policies = {SecurityPolicy::Basic256Sha256, SecurityPolicy::Aes128Sha256RsaOaep,
                      SecurityPolicy::Basic256Sha256, SecurityPolicy::Aes128Sha256RsaOaep}});
    RawPeer peer(secure.port);
    Channel channel;
    ASSERT_NO_FATAL_FAILURE(
        open_channel(peer, secure.port,
                     {.receive_buffer = smallest_chunk, .max_message = smallest_chunk}, channel));
    constexpr std::uint16_t get_endpoints = 428;
    constexpr std::uint16_t find_servers = 422;
    constexpr std::uint16_t service_fault = 397;
    constexpr std::uint16_t servers_found = 425;
    constexpr std::uint32_t response_too_large = 0x80B90000U;
    // The server names each endpoint by the URL asked for.
    const std::string url = testing::endpoint_url(secure.port) + "/" + std::string(1024, 'x');
    ASSERT_TRUE(peer.send(discovery_request(channel, get_endpoints, url)));
    EXPECT_EQ(answer_of(peer.receive()), std::pair(service_fault, response_too_large));
    ASSERT_TRUE(peer.send(discovery_request(channel, find_servers, url)));
    EXPECT_EQ(answer_of(peer.receive()), std::pair(servers_found, 0U));
}

}  // namespace
}  // namespace opcua_binding
