#pragma once

// A plain client of the OPC UA library that reads, over loopback, what a
// test wrote into its server: browse names, display names and the children
// of a node. Node ids are given and returned in their text form.

#include <open62541/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "opcua_binding/testing/server_fixture.hpp"

struct UA_Client;

namespace mevra_opcua_server::testing {

using opcua_binding::testing::free_port;

struct BrowsedChild {
    std::string node_id;      // text form
    std::string browse_name;  // "<ns>:<name>"
    std::string display_name;
    friend bool operator==(const BrowsedChild&, const BrowsedChild&) = default;
};

class UaReader {
  public:
    // Connects unencrypted and anonymously; throws when it cannot.
    explicit UaReader(std::uint16_t port);
    UaReader(const UaReader&) = delete;
    UaReader& operator=(const UaReader&) = delete;
    UaReader(UaReader&&) = delete;
    UaReader& operator=(UaReader&&) = delete;
    ~UaReader();

    // The targets of the node's forward Organizes references, in the server's order.
    [[nodiscard]] std::vector<BrowsedChild> children(const std::string& node_id);
    // The type definitions (text form) of those children, in the same order.
    [[nodiscard]] std::vector<std::string> child_type_definitions(const std::string& node_id);

    // The connected library client, for reads the reader does not offer.
    [[nodiscard]] UA_Client* raw() const noexcept { return client_; }

  private:
    void browse_children(const std::string& node_id,
                         const std::function<void(const UA_ReferenceDescription&)>& visit);
    UA_Client* client_;
};

}  // namespace mevra_opcua_server::testing
