/*
 * Reads and writes node values in the library server, under the ServerLock the caller passes in.
 * Writes give the library a view of the caller's data and turn its status code into a Result. A
 * value that carries a status travels in a UA_DataValue instead of a plain variant.
 * mark_value_status joins both directions: it reads the present value and writes it back under
 * another status, and a failed read ends it before anything is written.
 */
#include "opcua_binding/node_access.hpp"

#include <open62541/server.h>

#include <utility>

#include "lib_access.hpp"
#include "lib_status.hpp"
#include "server_internal.hpp"

namespace opcua_binding {

Variant variant_copy(const Variant& value) {
    return detail::copy_into<Variant>(detail::raw(value), UA_TYPES[UA_TYPES_VARIANT]);
}

dvk_common::Result<void, Error> write_value_from(ServerLock& server, const NodeId& node,
                                                 const Variant& value) {
    return detail::checked(
        UA_Server_writeValue(detail::lib(server), detail::raw(node), detail::raw(value)));
}

dvk_common::Result<void, Error> write_value_from(ServerLock& server, const NodeId& node,
                                                 const Scalar& value) {
    // Backing storage for scalar_view: it is declared out here so that it outlives the view and
    // lasts until the write returns.
    UA_String text = UA_STRING_NULL;
    return detail::checked(UA_Server_writeValue(detail::lib(server), detail::raw(node),
                                                detail::scalar_view(value, text)));
}

dvk_common::Result<void, Error> write_value_with_status(ServerLock& server, const NodeId& node,
                                                        Variant value, StatusCode status) {
    UA_DataValue data;
    // Also clears the timestamp flags, so the library takes the fields left unset below as absent.
    UA_DataValue_init(&data);
    // A shallow view: `value` keeps and releases the data.
    data.value = detail::raw(value);
    data.hasValue = true;
    data.status = static_cast<UA_StatusCode>(status);
    data.hasStatus = true;
    return detail::checked(UA_Server_writeDataValue(detail::lib(server), detail::raw(node), data));
}

dvk_common::Result<void, Error> mark_value_status(ServerLock& server, const NodeId& node,
                                                  StatusCode status) {
    // Read with its status: the library's plain value read fails for a value
    // that is not Good, which is just the value a second mark finds.
    return read_node_value(server, node).and_then([&](NodeValue read) {
        return write_value_with_status(server, node, std::move(read.value), status);
    });
}

dvk_common::Result<NodeValue, Error> read_node_value(ServerLock& server, const NodeId& node) {
    UA_ReadValueId item;
    UA_ReadValueId_init(&item);
    item.nodeId = detail::raw(node);
    item.attributeId = UA_ATTRIBUTEID_VALUE;
    UA_DataValue read = UA_Server_read(detail::lib(server), &item, UA_TIMESTAMPSTORETURN_NEITHER);
    // A status without a value is a failure, while a status beside a value is part of the result,
    // so a value marked Bad still reads successfully.
    dvk_common::Result<NodeValue, Error> result =
        detail::checked(read.hasStatus && !read.hasValue ? read.status : UA_STATUSCODE_GOOD)
            .transform([&read] {
                NodeValue value;
                if (read.hasValue) {
                    value.value = detail::adopt<Variant>(read.value);
                }
                value.status =
                    read.hasStatus ? status_code_from_raw(read.status) : StatusCode::Good;
                return value;
            });
    // Needed on both paths, and only after the transform has taken the variant out of `read`.
    UA_DataValue_clear(&read);
    return result;
}

}  // namespace opcua_binding
