#pragma once

// The Value attribute of a variable node together with its status code: a
// write that marks a value (for example as the last usable one) and a read
// that reports the status a client would see; a mark of the value the node
// holds; a write that leaves the value with the caller; a deep copy of a
// value; the namespace of a node id.

#include <cstdint>

#include "dvk_common/result.hpp"
#include "opcua_binding/errors.hpp"
#include "opcua_binding/node_id.hpp"
#include "opcua_binding/server.hpp"
#include "opcua_binding/status_code.hpp"
#include "opcua_binding/variant.hpp"

namespace opcua_binding {

// An independent copy; running out of memory throws std::bad_alloc.
[[nodiscard]] Variant variant_copy(const Variant& value);

// Writes the value; the library copies what it keeps, so `value` stays the
// caller's. A refused write is `BadOrUncertainSC` with the library's status.
[[nodiscard]] dvk_common::Result<void, Error> write_value_from(ServerLock& server,
                                                               const NodeId& node,
                                                               const Variant& value);

// The same for a scalar the caller keeps, with no library value made first.
[[nodiscard]] dvk_common::Result<void, Error> write_value_from(ServerLock& server,
                                                               const NodeId& node,
                                                               const Scalar& value);

// Writes the value with the status and no time stamps. A refused write is
// `BadOrUncertainSC` with the library's status.
[[nodiscard]] dvk_common::Result<void, Error> write_value_with_status(ServerLock& server,
                                                                      const NodeId& node,
                                                                      Variant value,
                                                                      StatusCode status);

// Gives the node's current value the status, with no time stamps: the value
// is read back from the node, so a writer need not keep a copy of what it
// wrote. A failed read or a refused write is `BadOrUncertainSC` with the
// library's status.
[[nodiscard]] dvk_common::Result<void, Error> mark_value_status(ServerLock& server,
                                                                const NodeId& node,
                                                                StatusCode status);

struct NodeValue {
    Variant value;
    // The value's own status (Good when the writer gave none).
    StatusCode status = StatusCode::Good;
};

// `BadOrUncertainSC` when the read itself fails (for example an unknown node);
// a value with a bad status is a success that carries that status.
[[nodiscard]] dvk_common::Result<NodeValue, Error> read_node_value(ServerLock& server,
                                                                   const NodeId& node);

}  // namespace opcua_binding
