#pragma once

// Runs the node-opcua client of this folder (peer.js) as a child process and
// talks to it one JSON line at a time, so that a test can drive an OPC UA
// client that no one here wrote against a server it started itself.

#include <sys/types.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "dvk_common/result.hpp"

namespace opcua_peer {

struct PeerError {
    std::string text;
};
[[nodiscard]] inline std::string to_string(const PeerError& error) {
    return error.text;
}

class Peer {
  public:
    // Starts `node peer.js`. Fails when Node.js or the folder's packages
    // (installed by scripts/setup) are missing.
    [[nodiscard]] static dvk_common::Result<Peer, PeerError> start();

    Peer(Peer&& other) noexcept;
    Peer& operator=(Peer&&) = delete;
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    // Closes the peer's input and waits for it to end (killing it after 10 s).
    ~Peer();

    // Ends the peer at once (SIGKILL), as a client that crashes: the system
    // closes its connections, no session is closed. Later requests fail.
    void kill() noexcept;

    // Sends the request (an object with "op" and its fields, see README.md)
    // and waits for its reply: the reply's "result", or its "error" text.
    // The limit only bounds a peer that hangs: a first connect creates the
    // peer's certificate, which took over 30 s with every suite running at
    // once under the sanitizers.
    [[nodiscard]] dvk_common::Result<nlohmann::json, PeerError> request(
        nlohmann::json request, std::chrono::milliseconds timeout = std::chrono::seconds(90));

  private:
    Peer(pid_t pid, int input, int output) noexcept : pid_(pid), input_(input), output_(output) {}
    [[nodiscard]] dvk_common::Result<std::string, PeerError> read_line(
        std::chrono::steady_clock::time_point deadline);

    pid_t pid_ = -1;
    int input_ = -1;   // the peer's standard input
    int output_ = -1;  // the peer's standard output
    std::string buffered_;
    int next_id_ = 1;
};

}  // namespace opcua_peer
