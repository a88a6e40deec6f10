// The bound on one message, seen from the wire: a peer of our own that speaks
// the binary protocol's first messages itself, so that nothing on its side
// keeps it below the server's limit.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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

// A server that takes messages of at most the limit tells its peers so, and
// ends a channel on which a longer one comes, instead of gathering it.
TEST(MessageLimitsTest, AMessageLongerThanTheLimitEndsItsChannel) {
    testing::TestServer open = testing::start_server({.policies = {}, .modes = {}});
    RawPeer peer(open.port);
    ASSERT_TRUE(peer.connected());

    // Hello, as a peer that would take messages of any size.
    ASSERT_TRUE(peer.send(Message("HELF")
                              .u32(0)
                              .u32(kChunk)
                              .u32(kChunk)
                              .u32(0)
                              .u32(0)
                              .text(testing::endpoint_url(open.port))
                              .done()));
    const std::string acknowledged = peer.receive();
    ASSERT_EQ(acknowledged.substr(0, 4), "ACKF");
    EXPECT_EQ(u32_at(acknowledged, 20), server_limits.message_size);
    EXPECT_EQ(u32_at(acknowledged, 24), server_limits.message_chunks);
    const std::uint32_t chunk = std::min(u32_at(acknowledged, 12), kChunk);

    // A secure channel without security.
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
    const std::uint32_t channel = u32_at(opened, 8);
    // The token follows the policy, two empty byte strings, the sequence
    // header, the response's type and its header.
    const std::size_t policy_end = 16 + u32_at(opened, 12);
    const std::size_t token = policy_end + 4 + 4 + 8 + 4 + 8 + 4 + 4 + 1 + 4 + 3 + 4;
    ASSERT_GT(opened.size(), token + 8);
    EXPECT_EQ(u32_at(opened, token), channel);
    const std::uint32_t token_id = u32_at(opened, token + 4);

    // Intermediate chunks of one message, up to twice the limit: the server
    // must end the channel on the way, the sockets' buffers taking the rest.
    std::size_t sent = 0;
    std::uint32_t sequence = 2;
    bool ended = false;
    while (sent < 2ULL * server_limits.message_size) {
        const std::string piece = Message("MSGC")
                                      .u32(channel)
                                      .u32(token_id)
                                      .u32(sequence++)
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

}  // namespace
}  // namespace opcua_binding
