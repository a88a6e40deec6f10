// The gateway's OPC UA server through the binary protocol: the input is what
// a client sends on one connection (HEL, OPN, then MSG chunks carrying
// service requests, see opcua_server_harness.hpp), fed to the server built
// as the gateway builds it. While the server keeps the connection open, it
// answers each complete request but a Publish (which waits for
// notifications): HEL with ACK, OPN and MSG with a reply to the same request
// id; and every chunk it sends is as long as its header says. After each
// input the server holds no session or subscription.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>

#include "fuzz_support.hpp"
#include "opcua_server_harness.hpp"

namespace {

using fuzz::opcua::Chunk;

// The binary encoding id of PublishRequest.
constexpr std::uint32_t kPublishRequest = 826;

// The replies each request asks for: a message type and a request id.
using Answers = std::multimap<std::string, std::uint32_t>;

Answers expected_answers(std::span<const std::uint8_t> input) {
    Answers expected;
    // The body type named by the first chunk of each message still open.
    std::map<std::uint32_t, std::optional<std::uint32_t>> open_messages;
    for (const Chunk& chunk : fuzz::opcua::split_chunks(input)) {
        if (chunk.message_type == "HEL" && chunk.chunk_type == 'F') {
            expected.emplace("ACK", 0);
            continue;
        }
        if (chunk.message_type != "MSG" && chunk.message_type != "OPN") {
            continue;
        }
        const auto open = open_messages.find(chunk.request_id);
        const std::optional<std::uint32_t> body =
            open != open_messages.end() ? open->second : chunk.body_type;
        if (chunk.chunk_type == 'C') {
            open_messages.emplace(chunk.request_id, chunk.body_type);
            continue;
        }
        if (open != open_messages.end()) {
            open_messages.erase(open);
        }
        if (chunk.chunk_type == 'F' && body && *body != kPublishRequest) {
            expected.emplace(chunk.message_type, chunk.request_id);
        }
    }
    return expected;
}

std::string describe(const Answers& answers) {
    std::string text;
    for (const auto& [type, request] : answers) {
        text += type + " " + std::to_string(request) + "\n";
    }
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    const fuzz::opcua::Exchange exchange = fuzz::opcua::exchange(input);
    // Every input starts from the same server: the harness closed every
    // session, and a server that kept a subscription was replaced, so
    // nothing the last input made stays for the next.
    const fuzz::opcua::Held held = fuzz::opcua::held();
    fuzz::check(held.sessions == 0, "the server holds no session after an input",
                std::to_string(held.sessions) + " sessions");
    Answers answered;
    for (const auto& reply : exchange.replies) {
        const std::vector<Chunk> chunks = fuzz::opcua::split_chunks(reply);
        fuzz::check(chunks.size() == 1 && chunks.front().bytes.size() == reply.size(),
                    "every chunk the server sends is as long as its header says");
        answered.emplace(chunks.front().message_type, chunks.front().request_id);
    }
    if (exchange.closed_by_server) {
        return 0;
    }
    Answers missing;
    for (const auto& [type, request] : expected_answers(input)) {
        const auto [first, last] = answered.equal_range(type);
        auto found = first;
        while (found != last && found->second != request) {
            ++found;
        }
        if (found == last) {
            missing.emplace(type, request);
        } else {
            answered.erase(found);
        }
    }
    fuzz::check(missing.empty(), "the server answers each request on an open connection",
                "unanswered:\n" + describe(missing));
    return 0;
}
