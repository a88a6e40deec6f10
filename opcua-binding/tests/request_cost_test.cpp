// What one request may make the server do is bounded before the work
// begins: the names, paths, texts and counts that an event filter or a
// browse path brings are checked where the request is validated, with the
// status code of that step, so that their look-ups (each hashes and compares
// a name for every node tried, every event type of an event filter) never
// run on what passes the bounds. A legitimate client's filters and paths are
// far within them.

#include <gtest/gtest.h>
#include <open62541/types.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "opcua_binding/node_id.hpp"
#include "opcua_binding/ns0.hpp"
#include "opcua_binding/server.hpp"
#include "opcua_binding/server_limits.hpp"
#include "opcua_binding/testing/item_churn.hpp"
#include "opcua_binding/testing/server_fixture.hpp"

namespace opcua_binding {
namespace {

using testing::Owned;
using testing::RawClient;

// OPC UA restricts a browse name to 512 characters; a character takes up to
// four bytes.
constexpr std::size_t longest_name = 512;
// One character of two UTF-8 bytes. 512 of them are 1,024 bytes, so a name built from it stays at
// the limit only if the server counts characters; a count of bytes would refuse it.
constexpr std::string_view two_byte_character = "\xc3\xa9";

// Joins the part end to end, so the length in bytes is the part's size times `times`; with `times`
// 0 the text is empty.
std::string repeated(std::string_view part, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) {
        text += part;
    }
    return text;
}

// The characters are copied to the heap, so the name outlives the text and belongs to whatever
// request it is put into, which frees it when cleared. The copy ends at the first NUL byte of the
// text.
UA_QualifiedName name_of(const std::string& text) {
    return UA_QUALIFIEDNAME_ALLOC(0, text.c_str());
}

// A select clause of the BaseEventType with the path.
void set_path(UA_SimpleAttributeOperand& operand, const std::vector<std::string>& path) {
    // The operand has to come in zeroed, as a new one or one of a new array is: what it held
    // before would be overwritten without being freed. Its indexRange is left empty, which selects
    // the whole value.
    operand.typeDefinitionId = UA_NODEID_NUMERIC(0, ns0::BaseEventType);
    operand.attributeId = UA_ATTRIBUTEID_VALUE;
    operand.browsePath = static_cast<UA_QualifiedName*>(
        UA_Array_new(path.size(), &UA_TYPES[UA_TYPES_QUALIFIEDNAME]));
    operand.browsePathSize = path.size();
    for (std::size_t i = 0; i < path.size(); ++i) {
        operand.browsePath[i] = name_of(path[i]);
    }
}

// Builds a filter whose clauses all carry the same path, each with its own copy of the names, so
// that clearing the filter frees every name once. The number of clauses multiplies the bytes of
// the names: 16 names of 512 bytes in 3 clauses are 3 * 16 * 512 = 24,576. The caller owns the
// result until it hands it to a request.
UA_EventFilter* filter_selecting(const std::vector<std::string>& path, std::size_t clauses = 1) {
    auto* filter = UA_EventFilter_new();
    filter->selectClauses = static_cast<UA_SimpleAttributeOperand*>(
        UA_Array_new(clauses, &UA_TYPES[UA_TYPES_SIMPLEATTRIBUTEOPERAND]));
    filter->selectClausesSize = clauses;
    for (std::size_t i = 0; i < clauses; ++i) {
        set_path(filter->selectClauses[i], path);
    }
    return filter;
}

// The Message selected, and one element of the where clause: InList of the
// operands.
UA_EventFilter* filter_where(std::vector<std::function<void(UA_ExtensionObject&)>> operands) {
    // Starts from a select clause that the server accepts, so that a refusal can come from the
    // where clause alone.
    auto* filter = filter_selecting({"Message"});
    // A single element from the heap serves as an array of length one: clearing the filter frees
    // it the same way as an array.
    filter->whereClause.elements = UA_ContentFilterElement_new();
    filter->whereClause.elementsSize = 1;
    UA_ContentFilterElement& element = filter->whereClause.elements[0];
    element.filterOperator = UA_FILTEROPERATOR_INLIST;
    element.filterOperands = static_cast<UA_ExtensionObject*>(
        UA_Array_new(operands.size(), &UA_TYPES[UA_TYPES_EXTENSIONOBJECT]));
    element.filterOperandsSize = operands.size();
    for (std::size_t i = 0; i < operands.size(); ++i) {
        // Each maker fills its operand in place, in the order of the list. For InList the first
        // operand is the value sought and the others are the list it is sought in.
        operands[i](element.filterOperands[i]);
    }
    return filter;
}

// Gives a maker that can run more than once: it keeps its own copy of the path and allocates a new
// operand on each run, so no two filters share memory.
std::function<void(UA_ExtensionObject&)> path_operand(std::vector<std::string> path) {
    return [path = std::move(path)](UA_ExtensionObject& operand) {
        auto* made = UA_SimpleAttributeOperand_new();
        set_path(*made, path);
        // The extension object takes over the operand and deletes it when it is cleared, so it
        // must not be freed here.
        UA_ExtensionObject_setValue(&operand, made, &UA_TYPES[UA_TYPES_SIMPLEATTRIBUTEOPERAND]);
    };
}

// The counterpart of path_operand for a literal text, used where the length of a text or the mere
// number of operands is what is tested.
std::function<void(UA_ExtensionObject&)> text_operand(std::string text) {
    return [text = std::move(text)](UA_ExtensionObject& operand) {
        auto* made = UA_LiteralOperand_new();
        // This string only points into the captured text. The deep copy on the next line gives the
        // variant its own bytes; without it, clearing the request would free memory that belongs
        // to the std::string.
        const UA_String value = UA_STRING(const_cast<char*>(text.c_str()));
        UA_Variant_setScalarCopy(&made->value, &value, &UA_TYPES[UA_TYPES_STRING]);
        UA_ExtensionObject_setValue(&operand, made, &UA_TYPES[UA_TYPES_LITERALOPERAND]);
    };
}

// Appends one item for events of the Server object to the request and takes over the filter. The
// array grows by one on each call, which moves the earlier items, so a reference to an item does
// not survive the next call.
void add_event_item(UA_CreateMonitoredItemsRequest& request, UA_EventFilter* filter) {
    auto* items = static_cast<UA_MonitoredItemCreateRequest*>(UA_Array_new(
        request.itemsToCreateSize + 1, &UA_TYPES[UA_TYPES_MONITOREDITEMCREATEREQUEST]));
    for (std::size_t i = 0; i < request.itemsToCreateSize; ++i) {
        // A shallow move: the new slot takes over the pointers of the old item.
        items[i] = request.itemsToCreate[i];
    }
    // Frees the old array alone and not what its items point to, since the new array now owns
    // that; UA_Array_delete would free the moved filters too. On the first call the pointer is
    // null, which is fine to free.
    UA_free(request.itemsToCreate);
    request.itemsToCreate = items;
    // The new item is at the old size, and the size is raised in the same step. The client handle
    // below reads the raised size, so the handles count from 1: the first item has index 0 and
    // handle 1.
    UA_MonitoredItemCreateRequest& item = items[request.itemsToCreateSize++];
    item.itemToMonitor.nodeId = UA_NODEID_NUMERIC(0, ns0::Server);
    // Monitoring the EventNotifier attribute is what makes this an item for events, and so one
    // that takes an event filter.
    item.itemToMonitor.attributeId = UA_ATTRIBUTEID_EVENTNOTIFIER;
    item.monitoringMode = UA_MONITORINGMODE_REPORTING;
    item.requestedParameters.clientHandle = static_cast<std::uint32_t>(request.itemsToCreateSize);
    item.requestedParameters.queueSize = 1;
    UA_ExtensionObject_setValue(&item.requestedParameters.filter, filter,
                                &UA_TYPES[UA_TYPES_EVENTFILTER]);
}

// Sends a request of `count` ids of subscriptions that do not exist.
template <class Request, class Response>
std::function<UA_StatusCode(RawClient&, std::uint32_t)> send_ids(const UA_DataType& request_type,
                                                                 const UA_DataType& response_type) {
    // The types are captured by reference, which holds because the callers pass entries of the
    // static UA_TYPES table; a temporary type would be gone by the time the function runs.
    return [&request_type, &response_type](RawClient& client, std::uint32_t count) {
        Owned<Request> request(request_type);
        request.value.subscriptionIds =
            static_cast<UA_UInt32*>(UA_Array_new(count, &UA_TYPES[UA_TYPES_UINT32]));
        request.value.subscriptionIdsSize = count;
        for (std::uint32_t i = 0; i < count; ++i) {
            // All ids differ, so `count` ids are as many separate look-ups. That none exists fails
            // the single operations, while the status returned here is that of the request as a
            // whole.
            request.value.subscriptionIds[i] = 1'000'000 + i;
        }
        Owned<Response> response(response_type);
        return client.send(&request.value, request.type, &response.value, response.type);
    };
}

// The order of the members matters: the client needs the port of the running server, and the
// subscription needs the connected client. They are destroyed in reverse, so the client goes
// before its server.
class RequestCostTest : public ::testing::Test {
  protected:
    testing::TestServer open_ = testing::start_server({.policies = {}, .modes = {}});
    RawClient client_{open_.port};
    std::uint32_t subscription_ = testing::create_subscription(client_);
};

// What the server's check of one filter found: the item's status code, and
// the first select clause's and the where clause's first element's (with its
// operands') as the filter result tells them.
struct FilterAnswer {
    std::string item;
    // In an expected answer an empty text means that the field is not compared, and "none" that
    // the server must have sent no result for a select clause. In an answer read from the server,
    // empty means that there was no such result.
    std::string select;
    std::string element;
    // Compared only where `element` is given, since without a result for the element there are
    // none for its operands.
    std::vector<std::string> operands;
};

// Most bounds are tried by a pair of rows, one at or near the bound and one past it, and the
// status codes tell the two apart: BadNodeIdUnknown means that the path got as far as the look-up,
// BadBrowseNameInvalid that it was refused before. The filter result tells which part of the
// filter was at fault.
TEST_F(RequestCostTest, AnEventFilterPastItsBoundsIsRefusedBeforeItsPathsAreLookedUp) {
    // 1,024 bytes but 512 characters, while `past` below is 513 bytes and 513 characters. The
    // longer text in bytes is the one that must pass, so the pair pins the bound to characters.
    const std::string within = repeated(two_byte_character, longest_name);
    const std::string past = repeated("x", longest_name + 1);
    const std::string widest_name = repeated("x", longest_name);
    // Sixteen short names: the number of steps is at its bound while the length of each name and
    // their sum stay far below theirs.
    const std::vector<std::string> deepest(16, "Message");
    std::vector<std::string> too_deep = deepest;
    too_deep.emplace_back("Message");
    // Sixteen dimensions of "0:1," are 64 bytes, and dropping the last comma leaves a well-formed
    // range of 63. One more dimension with its comma makes 63 + 4 = 67, also well formed, so its
    // length is what gets it refused.
    const std::string widest_range = repeated("0:1,", 16).substr(0, 63);
    const std::string too_wide_range = widest_range + ",0:1";
    const auto select = [](std::string item, std::string clause) {
        return FilterAnswer{std::move(item), std::move(clause), "", {}};
    };
    // A fault in the where clause alone: the select clause must still be reported as Good, which
    // shows that the two are checked apart.
    const auto where = [](std::string element, std::vector<std::string> operands) {
        return FilterAnswer{"BadEventFilterInvalid", "Good", std::move(element),
                            std::move(operands)};
    };
    // Texts of a single byte, so that the filter of five such elements passes the bound on
    // operands by their number and not by their size.
    std::vector<std::function<void(UA_ExtensionObject&)>> most_operands;
    for (std::size_t i = 0; i < 60; ++i) {
        most_operands.push_back(text_operand("t"));
    }
    struct Row {
        std::string_view case_name;
        // A function and not a ready filter, because the request that gets the filter also frees
        // it. The lambdas refer to the locals above, so the rows must not outlive this test body.
        std::function<UA_EventFilter*()> filter;
        FilterAnswer answer;
    };
    const Row rows[] = {
        // Looked up in every event type, and not found.
        {"a name of 512 characters", [&] { return filter_selecting({within}); },
         select("BadEventFilterInvalid", "BadNodeIdUnknown")},
        {"a name of 513", [&] { return filter_selecting({past}); },
         select("BadEventFilterInvalid", "BadBrowseNameInvalid")},
        {"a path of 16 steps", [&] { return filter_selecting(deepest); },
         select("BadEventFilterInvalid", "BadNodeIdUnknown")},
        {"a path of 17", [&] { return filter_selecting(too_deep); },
         select("BadEventFilterInvalid", "BadBrowseNameInvalid")},
        // Each select clause's names are hashed for every event type.
        {"names of 16,384 bytes in all",
         [&] { return filter_selecting(std::vector<std::string>(16, widest_name), 2); },
         select("BadEventFilterInvalid", "BadNodeIdUnknown")},
        {"names of 24,576 bytes",
         [&] { return filter_selecting(std::vector<std::string>(16, widest_name), 3); },
         select("BadEventFilterInvalid", "none")},
        {"an index range of 63 bytes",
         [&] {
             auto* filter = filter_selecting({"Message"});
             // The range must be a heap copy: it is freed together with the filter.
             filter->selectClauses[0].indexRange = UA_STRING_ALLOC(widest_range.c_str());
             return filter;
         },
         FilterAnswer{"Good", "", "", {}}},
        {"an index range of 67",
         [&] {
             auto* filter = filter_selecting({"Message"});
             filter->selectClauses[0].indexRange = UA_STRING_ALLOC(too_wide_range.c_str());
             return filter;
         },
         select("BadEventFilterInvalid", "BadIndexRangeInvalid")},
        // A where clause's operands are resolved for every event, not when
        // the item is made: their bounds are checked all the same.
        {"a where clause's name of 513",
         [&] {
             // The first operand is a valid path on purpose. Its Good beside the other's refusal
             // shows that the codes are told for each operand and not for the element alone.
             return filter_where({path_operand({"Message"}), path_operand({past})});
         },
         where("BadFilterOperandInvalid", {"Good", "BadBrowseNameInvalid"})},
        {"a where clause's path of 17",
         [&] {
             // A path with too many steps gets another code here than in a select clause:
             // BadFilterOperandInvalid, where the select clause is told BadBrowseNameInvalid.
             return filter_where({path_operand({"Message"}), path_operand(too_deep)});
         },
         where("BadFilterOperandInvalid", {"Good", "BadFilterOperandInvalid"})},
        {"a where clause's text of 4,000 bytes",
         [&] {
             return filter_where({path_operand({"Message"}), text_operand(std::string(4000, 't'))});
         },
         FilterAnswer{"Good", "", "", {}}},
        {"a where clause's text of 5,000",
         [&] {
             return filter_where({path_operand({"Message"}), text_operand(std::string(5000, 't'))});
         },
         where("BadFilterOperandInvalid", {"Good", "BadFilterOperandInvalid"})},
        // Five elements of 60 operands each: 300 in all, past 256.
        {"a where clause of 300 operands",
         [&] {
             auto* filter = filter_where(most_operands);
             auto* elements = static_cast<UA_ContentFilterElement*>(
                 UA_Array_new(5, &UA_TYPES[UA_TYPES_CONTENTFILTERELEMENT]));
             for (std::size_t i = 0; i < 5; ++i) {
                 // Deep copies, made before the original clause is cleared below, since clearing
                 // frees the element they are copied from. Afterwards the five elements own their
                 // operands separately, and the filter owns the new array.
                 UA_ContentFilterElement_copy(&filter->whereClause.elements[0], &elements[i]);
             }
             UA_ContentFilter_clear(&filter->whereClause);
             filter->whereClause.elements = elements;
             filter->whereClause.elementsSize = 5;
             return filter;
         },
         FilterAnswer{"BadEventFilterInvalid", "", "", {}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.case_name));
        Owned<UA_CreateMonitoredItemsRequest> request(
            UA_TYPES[UA_TYPES_CREATEMONITOREDITEMSREQUEST]);
        request.value.subscriptionId = subscription_;
        // The filter is built anew here and belongs to the request from now on, which is itself
        // new for each row, so nothing carries over from one row to the next except the
        // subscription.
        add_event_item(request.value, row.filter());
        Owned<UA_CreateMonitoredItemsResponse> response(
            UA_TYPES[UA_TYPES_CREATEMONITOREDITEMSRESPONSE]);
        testing::call(client_, request, response);
        // Ends the test if there is no result, because the next line reads the first one.
        ASSERT_EQ(response.value.resultsSize, 1U);
        const UA_MonitoredItemCreateResult& result = response.value.results[0];
        FilterAnswer got{UA_StatusCode_name(result.statusCode), "", "", {}};
        // The filter result may be absent, as for a filter that raised no complaint, and the
        // fields then stay empty. The type has to be compared before the cast, since the decoded
        // data comes without any type of its own.
        if (result.filterResult.encoding >= UA_EXTENSIONOBJECT_DECODED &&
            result.filterResult.content.decoded.type == &UA_TYPES[UA_TYPES_EVENTFILTERRESULT]) {
            const auto* checked =
                static_cast<const UA_EventFilterResult*>(result.filterResult.content.decoded.data);
            // One clause is enough to look at: where a filter has several, they are all alike.
            if (checked->selectClauseResultsSize > 0) {
                got.select = UA_StatusCode_name(checked->selectClauseResults[0]);
            }
            if (checked->whereClauseResult.elementResultsSize > 0) {
                const UA_ContentFilterElementResult& element =
                    checked->whereClauseResult.elementResults[0];
                got.element = UA_StatusCode_name(element.statusCode);
                for (std::size_t i = 0; i < element.operandStatusCodesSize; ++i) {
                    got.operands.emplace_back(UA_StatusCode_name(element.operandStatusCodes[i]));
                }
            }
        }
        FilterAnswer wanted = row.answer;
        // A field left open in the row takes the value received, so its comparison below cannot
        // fail. For the row of 24,576 bytes, "none" becomes an empty text instead, and a code for
        // any clause would then fail the test.
        if (wanted.select.empty()) {
            wanted.select = got.select;
        } else if (wanted.select == "none") {
            // Refused whole, before any clause was checked.
            wanted.select.clear();
        }
        if (wanted.element.empty()) {
            wanted.element = got.element;
            wanted.operands = got.operands;
        }
        // The four parts are compared without stopping at the first difference, so that a failing
        // row shows the whole answer.
        EXPECT_EQ(got.item, wanted.item);
        EXPECT_EQ(got.select, wanted.select);
        EXPECT_EQ(got.element, wanted.element);
        EXPECT_EQ(got.operands, wanted.operands);
    }
}

// A refused filter is no item of the session's share, so the share alone
// would let one request bring a filter for each of its items: a request of
// a stranger brings at most as many as the share has event items, whether
// it makes or changes them.
TEST_F(RequestCostTest, ARequestBringsNoMoreEventFiltersThanTheSessionHasEventItems) {
    const std::uint32_t share = server_limits.event_items_per_session;
    // A field that no event type has, so each filter is refused and no item comes to be. That
    // keeps the session's share unused, and the second round and the changes below meet the same
    // state as the first.
    const std::string unknown = "NoSuchField";
    // The same request at the bound and one past it; if the first passes, the refusal of the
    // second comes from the one filter more.
    for (const std::uint32_t filters : {share, share + 1}) {
        SCOPED_TRACE(std::to_string(filters) + " filters");
        Owned<UA_CreateMonitoredItemsRequest> create(
            UA_TYPES[UA_TYPES_CREATEMONITOREDITEMSREQUEST]);
        create.value.subscriptionId = subscription_;
        for (std::uint32_t i = 0; i < filters; ++i) {
            add_event_item(create.value, filter_selecting({unknown}));
        }
        Owned<UA_CreateMonitoredItemsResponse> created(
            UA_TYPES[UA_TYPES_CREATEMONITOREDITEMSRESPONSE]);
        // This is the status of the whole request. It is Good at the bound although every item in
        // it is refused, as those refusals are told in the results of the items.
        const UA_StatusCode made =
            client_.send(&create.value, create.type, &created.value, created.type);
        EXPECT_EQ(std::string(UA_StatusCode_name(made)),
                  filters > share ? "BadTooManyOperations" : "Good");

        Owned<UA_ModifyMonitoredItemsRequest> modify(
            UA_TYPES[UA_TYPES_MODIFYMONITOREDITEMSREQUEST]);
        modify.value.subscriptionId = subscription_;
        // The ids of the items stay 0, as the new array is zeroed, and no item was made before.
        // The filters must therefore be counted before the items are looked up for the refusal
        // past the share to come about.
        modify.value.itemsToModify = static_cast<UA_MonitoredItemModifyRequest*>(
            UA_Array_new(filters, &UA_TYPES[UA_TYPES_MONITOREDITEMMODIFYREQUEST]));
        modify.value.itemsToModifySize = filters;
        for (std::uint32_t i = 0; i < filters; ++i) {
            // Every item gets a filter of its own: one filter set in two items would be freed
            // twice when the request is cleared.
            UA_ExtensionObject_setValue(&modify.value.itemsToModify[i].requestedParameters.filter,
                                        filter_selecting({unknown}),
                                        &UA_TYPES[UA_TYPES_EVENTFILTER]);
        }
        Owned<UA_ModifyMonitoredItemsResponse> modified(
            UA_TYPES[UA_TYPES_MODIFYMONITOREDITEMSRESPONSE]);
        const UA_StatusCode changed =
            client_.send(&modify.value, modify.type, &modified.value, modified.type);
        EXPECT_EQ(std::string(UA_StatusCode_name(changed)),
                  filters > share ? "BadTooManyOperations" : "Good");
    }
}

// A request of more operations than its service takes is refused whole
// before any is done: the ids of subscriptions (each looked up, for a
// transfer among all of the server's) no more than the server may hold,
// the writes (each refused only after the library copied its node) and the
// methods of a Call (an Acknowledge costs tens of microseconds) no more than
// their bounds.
TEST_F(RequestCostTest, ARequestOfMoreOperationsThanItsServiceTakesIsRefusedBeforeAny) {
    struct Row {
        std::string_view case_name;
        // The largest count the service takes. The bounds are read from server_limits and not
        // written out, so the rows follow when a limit is changed.
        std::uint32_t bound;
        // Sends one request of the given number of operations and returns the status of the
        // request as a whole, whatever became of its operations.
        std::function<UA_StatusCode(RawClient&, std::uint32_t)> send;
    };
    const Row rows[] = {
        {"DeleteSubscriptions", server_limits.subscriptions,
         send_ids<UA_DeleteSubscriptionsRequest, UA_DeleteSubscriptionsResponse>(
             UA_TYPES[UA_TYPES_DELETESUBSCRIPTIONSREQUEST],
             UA_TYPES[UA_TYPES_DELETESUBSCRIPTIONSRESPONSE])},
        {"SetPublishingMode", server_limits.subscriptions,
         send_ids<UA_SetPublishingModeRequest, UA_SetPublishingModeResponse>(
             UA_TYPES[UA_TYPES_SETPUBLISHINGMODEREQUEST],
             UA_TYPES[UA_TYPES_SETPUBLISHINGMODERESPONSE])},
        {"TransferSubscriptions", server_limits.subscriptions,
         send_ids<UA_TransferSubscriptionsRequest, UA_TransferSubscriptionsResponse>(
             UA_TYPES[UA_TYPES_TRANSFERSUBSCRIPTIONSREQUEST],
             UA_TYPES[UA_TYPES_TRANSFERSUBSCRIPTIONSRESPONSE])},
        {"Write", server_limits.operations_per_request,
         [](RawClient& client, std::uint32_t count) {
             Owned<UA_WriteRequest> request(UA_TYPES[UA_TYPES_WRITEREQUEST]);
             request.value.nodesToWrite =
                 static_cast<UA_WriteValue*>(UA_Array_new(count, &UA_TYPES[UA_TYPES_WRITEVALUE]));
             request.value.nodesToWriteSize = count;
             for (std::uint32_t i = 0; i < count; ++i) {
                 UA_WriteValue& write = request.value.nodesToWrite[i];
                 // The server keeps this variable itself, so a client's write to it is refused,
                 // but as the result of that one operation: the request still counts as Good.
                 write.nodeId = UA_NODEID_NUMERIC(0, ns0::Server_ServerStatus_CurrentTime);
                 write.attributeId = UA_ATTRIBUTEID_VALUE;
                 const UA_DateTime now = UA_DateTime_now();
                 UA_Variant_setScalarCopy(&write.value.value, &now, &UA_TYPES[UA_TYPES_DATETIME]);
                 // Without this flag the value would not be encoded, and the server would get a
                 // write that carries no value.
                 write.value.hasValue = true;
             }
             Owned<UA_WriteResponse> response(UA_TYPES[UA_TYPES_WRITERESPONSE]);
             return client.send(&request.value, request.type, &response.value, response.type);
         }},
        // Continuation points the session never had, each looked up in its
        // list.
        {"BrowseNext", server_limits.nodes_per_browse,
         [](RawClient& client, std::uint32_t count) {
             Owned<UA_BrowseNextRequest> request(UA_TYPES[UA_TYPES_BROWSENEXTREQUEST]);
             request.value.continuationPoints =
                 static_cast<UA_ByteString*>(UA_Array_new(count, &UA_TYPES[UA_TYPES_BYTESTRING]));
             request.value.continuationPointsSize = count;
             for (std::uint32_t i = 0; i < count; ++i) {
                 // Each entry needs its own allocation, since clearing the request frees them one
                 // by one.
                 request.value.continuationPoints[i] = UA_BYTESTRING_ALLOC("never given");
             }
             Owned<UA_BrowseNextResponse> response(UA_TYPES[UA_TYPES_BROWSENEXTRESPONSE]);
             return client.send(&request.value, request.type, &response.value, response.type);
         }},
        {"Call", server_limits.methods_per_call,
         [](RawClient& client, std::uint32_t count) {
             Owned<UA_CallRequest> request(UA_TYPES[UA_TYPES_CALLREQUEST]);
             request.value.methodsToCall = static_cast<UA_CallMethodRequest*>(
                 UA_Array_new(count, &UA_TYPES[UA_TYPES_CALLMETHODREQUEST]));
             request.value.methodsToCallSize = count;
             for (std::uint32_t i = 0; i < count; ++i) {
                 // No input arguments are given. How the method itself fares is told in the
                 // results of the response, which this test does not look at.
                 request.value.methodsToCall[i].objectId = UA_NODEID_NUMERIC(0, ns0::Server);
                 request.value.methodsToCall[i].methodId =
                     UA_NODEID_NUMERIC(0, ns0::Server_GetMonitoredItems);
             }
             Owned<UA_CallResponse> response(UA_TYPES[UA_TYPES_CALLRESPONSE]);
             return client.send(&request.value, request.type, &response.value, response.type);
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.case_name));
        // The request at the bound goes first: its Good shows that the content is acceptable, so
        // the refusal that follows is due to the one operation more. Both go through the same
        // client.
        EXPECT_EQ(std::string(UA_StatusCode_name(row.send(client_, row.bound))), "Good");
        EXPECT_EQ(std::string(UA_StatusCode_name(row.send(client_, row.bound + 1))),
                  "BadTooManyOperations");
    }
}

// A browse path's names are held to the same bound before the path is
// followed.
TEST_F(RequestCostTest, ABrowsePathOfANamePastItsBoundIsRefusedBeforeItIsFollowed) {
    struct Row {
        std::string_view case_name;
        std::string name;
        std::string_view answer;
    };
    const Row rows[] = {
        {"512 characters", repeated(two_byte_character, longest_name), "BadNoMatch"},
        {"513", repeated("x", longest_name + 1), "BadBrowseNameInvalid"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.case_name));
        Owned<UA_TranslateBrowsePathsToNodeIdsRequest> request(
            UA_TYPES[UA_TYPES_TRANSLATEBROWSEPATHSTONODEIDSREQUEST]);
        request.value.browsePaths = UA_BrowsePath_new();
        request.value.browsePathsSize = 1;
        UA_BrowsePath& path = request.value.browsePaths[0];
        path.startingNode = UA_NODEID_NUMERIC(0, ns0::ObjectsFolder);
        path.relativePath.elements = UA_RelativePathElement_new();
        path.relativePath.elementsSize = 1;
        // HierarchicalReferences is an abstract type, so the subtypes must be included for the
        // children, which hang on concrete types, to be tried at all.
        path.relativePath.elements[0].referenceTypeId =
            UA_NODEID_NUMERIC(0, UA_NS0ID_HIERARCHICALREFERENCES);
        path.relativePath.elements[0].includeSubtypes = true;
        path.relativePath.elements[0].targetName = name_of(row.name);
        Owned<UA_TranslateBrowsePathsToNodeIdsResponse> response(
            UA_TYPES[UA_TYPES_TRANSLATEBROWSEPATHSTONODEIDSRESPONSE]);
        testing::call(client_, request, response);
        ASSERT_EQ(response.value.resultsSize, 1U);
        EXPECT_EQ(std::string(UA_StatusCode_name(response.value.results[0].statusCode)),
                  row.answer);
    }
}

// What one Browse or BrowseNext page of an operation held: the browse names
// of its references, and whether it ended with a continuation point.
struct BrowsePage {
    std::vector<std::string> names;
    // The raw bytes of the continuation point, which may contain zeros; empty when the page was
    // the last of its operation.
    std::string continuation;
};

// Copies the names and continuation points out of the results, so the pages stay valid after the
// response is freed. A bad status is recorded as a failure, but its page is still added, so the
// pages keep the indexes of the operations.
std::vector<BrowsePage> pages_of(const UA_BrowseResult* results, std::size_t size) {
    std::vector<BrowsePage> pages;
    for (std::size_t i = 0; i < size; ++i) {
        EXPECT_EQ(std::string(UA_StatusCode_name(results[i].statusCode)), "Good");
        BrowsePage page;
        for (std::size_t r = 0; r < results[i].referencesSize; ++r) {
            const UA_String& name = results[i].references[r].browseName.name;
            // A UA_String has no terminating zero, so its length has to be passed along.
            page.names.emplace_back(reinterpret_cast<const char*>(name.data), name.length);
        }
        const UA_ByteString& continuation = results[i].continuationPoint;
        page.continuation.assign(reinterpret_cast<const char*>(continuation.data),
                                 continuation.length);
        pages.push_back(page);
    }
    return pages;
}

// A Browse or BrowseNext looks at a bounded number of reference targets in
// all, those a node class mask passes over too, so that a node of many
// references named again and again does not hold the server's thread: each
// operation past the bound ends its page with a continuation point, and the
// pages that follow it bring every reference once.
TEST(RequestCostBrowseTest, ABrowseLooksAtABoundedNumberOfTargetsAndItsPagesBringEveryReference) {
    // Small numbers that force paging: with 250 objects and 100 targets a request, one operation
    // needs at least three pages, and three operations on the same node have to share the bound of
    // their first request.
    constexpr std::uint32_t bound = 100;
    constexpr std::size_t objects = 250;
    constexpr std::size_t operations = 3;
    // A copy with one limit lowered. The server gets a pointer to it, and as it is declared before
    // the server it is destroyed after it.
    ServerLimits limits = server_limits;
    limits.browse_targets_per_request = bound;
    testing::TestServer open =
        testing::start_server({.policies = {}, .modes = {}, .limits = &limits});
    {
        // The lock is held for this block alone and given back before a client sends its first
        // request.
        ServerLock server = open.server.lock();
        for (std::size_t i = 0; i < objects; ++i) {
            const std::string name = "Object" + std::to_string(i);
            ASSERT_TRUE(add_object_node(server, *node_id_string(1, name),
                                        ns0_node_id(ns0::ObjectsFolder), name, name, ""));
        }
    }
    struct Row {
        std::string_view case_name;
        std::uint32_t node_class_mask;
        // How many of the added objects the pages must bring in all. Under the View mask that is
        // 0, although the same targets are looked at.
        std::size_t found;
    };
    const Row rows[] = {
        {"every target returned", UA_NODECLASS_OBJECT, objects},
        {"every target passed over", UA_NODECLASS_VIEW, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.case_name));
        // A new client for each row, so no continuation point of the row before is left in its
        // session.
        RawClient client(open.port);
        Owned<UA_BrowseRequest> browse(UA_TYPES[UA_TYPES_BROWSEREQUEST]);
        browse.value.nodesToBrowse = static_cast<UA_BrowseDescription*>(
            UA_Array_new(operations, &UA_TYPES[UA_TYPES_BROWSEDESCRIPTION]));
        browse.value.nodesToBrowseSize = operations;
        for (std::size_t i = 0; i < operations; ++i) {
            UA_BrowseDescription& description = browse.value.nodesToBrowse[i];
            description.nodeId = UA_NODEID_NUMERIC(0, ns0::ObjectsFolder);
            description.browseDirection = UA_BROWSEDIRECTION_FORWARD;
            // The added objects are reached by Organizes references. Subtypes are not asked for,
            // so no reference of another type comes into the count.
            description.referenceTypeId = UA_NODEID_NUMERIC(0, UA_NS0ID_ORGANIZES);
            description.nodeClassMask = row.node_class_mask;
            description.resultMask = UA_BROWSERESULTMASK_ALL;
        }
        Owned<UA_BrowseResponse> browsed(UA_TYPES[UA_TYPES_BROWSERESPONSE]);
        testing::call(client, browse, browsed);
        ASSERT_EQ(browsed.value.resultsSize, operations);
        const std::vector<BrowsePage> first =
            pages_of(browsed.value.results, browsed.value.resultsSize);
        for (std::size_t i = 0; i < operations; ++i) {
            SCOPED_TRACE("operation " + std::to_string(i));
            EXPECT_LE(first[i].names.size(), bound);
            // This holds for each operation, and under the View mask too: even with the whole
            // bound to itself, an operation could look at 100 of more than 250 targets. A first
            // page may therefore be empty and still have to go on.
            EXPECT_FALSE(first[i].continuation.empty()) << "a page past the bound goes on";
            // Counts each name over all pages of this operation, so that a reference brought twice
            // shows as 2 and a lost one as a missing name.
            std::map<std::string, int> found;
            for (const std::string& name : first[i].names) {
                ++found[name];
            }
            std::string continuation = first[i].continuation;
            std::size_t next_pages = 0;
            // The second condition keeps a server that hands out continuation points without end
            // from hanging the test: after 2 * 250 = 500 pages the loop stops and the check behind
            // it fails.
            while (!continuation.empty() && next_pages < 2 * objects) {
                Owned<UA_BrowseNextRequest> next(UA_TYPES[UA_TYPES_BROWSENEXTREQUEST]);
                next.value.continuationPoints = UA_ByteString_new();
                next.value.continuationPointsSize = 1;
                // Allocates the buffer and sets its length; the bytes are copied in afterwards. It
                // ends the test on failure, since the copy would otherwise write to memory that is
                // not there.
                ASSERT_EQ(
                    UA_ByteString_allocBuffer(next.value.continuationPoints, continuation.size()),
                    UA_STATUSCODE_GOOD);
                std::memcpy(next.value.continuationPoints->data, continuation.data(),
                            continuation.size());
                Owned<UA_BrowseNextResponse> answer(UA_TYPES[UA_TYPES_BROWSENEXTRESPONSE]);
                testing::call(client, next, answer);
                ASSERT_EQ(answer.value.resultsSize, 1U);
                const BrowsePage page = pages_of(answer.value.results, 1)[0];
                EXPECT_LE(page.names.size(), bound);
                for (const std::string& name : page.names) {
                    ++found[name];
                }
                // The next round must use the point of this page and not the first one again; an
                // empty one ends the loop.
                continuation = page.continuation;
                ++next_pages;
            }
            EXPECT_TRUE(continuation.empty()) << "the pages end";
            // The folder holds the Server object besides the 250 added ones, 251 targets in all. A
            // first page covers at most 100 of them, and the other 151 take at least 251 / 100 = 2
            // further pages. With the View mask, this shows that targets passed over use up the
            // bound as well.
            EXPECT_GE(next_pages, (objects + 1) / bound) << "pages after the first";
            std::size_t added = 0;
            for (const auto& [name, times] : found) {
                EXPECT_EQ(times, 1) << name;
                // Counts the added objects alone: the Server object is found in the folder too,
                // but its name does not start with "Object".
                added += name.starts_with("Object") ? 1 : 0;
            }
            EXPECT_EQ(added, row.found);
        }
    }
}

}  // namespace
}  // namespace opcua_binding
