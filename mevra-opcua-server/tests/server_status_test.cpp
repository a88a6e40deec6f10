/*
 * Checks how the OPC UA settings become a server description, and how a running status server
 * shows its state to clients. The description tests need no server: they turn settings into a
 * ServerConfig, partly against certificate stores on disk, and compare the result as a whole. The
 * fixture tests start a real server on a free port, send new values to its status actor, and read
 * the nodes back over a client connection. Each update is awaited before the read that follows, so
 * a read sees the value just sent. The remaining tests cover the open-access warning, the errors
 * of each failing step, and their texts.
 */
#include "mevra_opcua_server/server_status.hpp"

#include <gtest/gtest.h>
#include <open62541/client_highlevel.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <variant>

#include "dvk_certificate_manager/certificate_query.hpp"
#include "dvk_certificate_manager/certificate_store.hpp"
#include "dvk_common/testing/files.hpp"
#include "dvk_runtime/runtime.hpp"
#include "dvk_tracing/capture.hpp"
#include "mevra_api_double/mevra_api_double.hpp"
#include "opcua_binding/testing/server_fixture.hpp"
#include "ua_reader.hpp"

namespace mevra_opcua_server {
namespace {

namespace cm = dvk_certificate_manager;
using dvk_common::testing::files_in;
using opcua_binding::SecurityMode;
using opcua_binding::SecurityPolicy;
using opcua_binding::testing::free_port;
using opcua_binding::testing::TestStore;
using vantic_sink_opcua::CreateInMemorySelfSignedCertificate;
using vantic_sink_opcua::LoadFromStore;
using vantic_sink_opcua::OpcUaSinkError;
using vantic_sink_opcua::ServerConfig;

// A failed description is recorded as a test failure and replaced by an empty one, so the calling
// test goes on and its comparisons fail too. ADD_FAILURE is used because the fatal ASSERT macros
// cannot be used in a function that returns a value.
ServerConfig describe(const OpcUaSettings& settings) {
    auto config = application_description(settings);
    if (!config) {
        ADD_FAILURE() << dvk_common::error_chain_text(config.error());
        return {};
    }
    return *config;
}

// Without a store path the description asks for an in-memory certificate. The flag for the
// unencrypted endpoint puts None at the front of both the policy list and the mode list; the
// encrypted entries keep their order behind it.
TEST(ApplicationDescriptionTest, EndpointsIdentityAndInMemoryCertificateWithoutStore) {
    struct Case {
        std::string name;
        bool unencrypted;
        std::vector<SecurityPolicy> policies;
        std::vector<SecurityMode> modes;
    };
    const std::vector<Case> cases = {
        {"encrypted only",
         false,
         {SecurityPolicy::Basic256Sha256, SecurityPolicy::Aes128Sha256RsaOaep},
         {SecurityMode::Sign, SecurityMode::SignAndEncrypt}},
        {"unencrypted endpoint first",
         true,
         {SecurityPolicy::None, SecurityPolicy::Basic256Sha256,
          SecurityPolicy::Aes128Sha256RsaOaep},
         {SecurityMode::None, SecurityMode::Sign, SecurityMode::SignAndEncrypt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OpcUaSettings settings;
        settings.port = 4855;
        settings.enable_unencrypted_endpoint = c.unencrypted;
        settings.dns_name = "gateway.plant.local";
        // The whole description is compared, list order included, so a field that changes its
        // default or its position shows up here.
        const ServerConfig expected{
            4855,
            {CreateInMemorySelfSignedCertificate{}, c.policies, c.modes, "gateway.plant.local"},
            {std::string(kProductUri), "Dravik GmbH", "Dravik Mevra OPC UA Server", "2.0.0",
             "6120"},
            {"urn:dravik:mevra-opcua-server", "Dravik Mevra OPC UA Server"},
        };
        EXPECT_EQ(describe(settings), expected) << to_debug_string(describe(settings));
    }
    // The error mode's settings: port 4840, no DNS name, the defaults' lists.
    const auto defaults = describe(OpcUaSettings::default_value());
    EXPECT_EQ(defaults.port, 4840);
    EXPECT_EQ(defaults.security, vantic_sink_opcua::SecurityConfig::make_default());
}

// With a fingerprint configured, path, fingerprint and accept-all flag are passed on as they are.
// The store is not looked up, so even a path that does not exist gives a description.
TEST(ApplicationDescriptionTest, FingerprintNamesTheStoreWithoutOpeningIt) {
    const cm::test_certs::TempDir dir;
    const auto missing = dir.path() / "no-store-here";
    for (const bool accept_all : {false, true}) {
        SCOPED_TRACE(accept_all);
        OpcUaSettings settings;
        settings.certificate = {cm::StoreLocation::directory(missing),
                                std::vector<std::uint8_t>(20, 0xab), accept_all};
        EXPECT_EQ(describe(settings).security.certificate,
                  vantic_sink_opcua::CertificateConfig(
                      LoadFromStore{cm::StoreLocation::directory(missing),
                                    std::vector<std::uint8_t>(20, 0xab), accept_all}));
    }
    // Describing must not create the directory as a side effect either.
    EXPECT_FALSE(std::filesystem::exists(missing));
}

// With a store but no fingerprint, the first description has to create a certificate, and later
// ones must find that same one. Otherwise each restart would give the server a new identity that
// clients have not accepted yet.
TEST(ApplicationDescriptionTest, StoreWithoutFingerprintGetsOneCertificateKeptAcrossRestarts) {
    const TestStore store;
    OpcUaSettings settings;
    settings.certificate.store_path = cm::StoreLocation::directory(store.root());

    const auto first = describe(settings);
    const auto* loaded = std::get_if<LoadFromStore>(&first.security.certificate);
    // Fatal, since the pointer is null when the description holds the in-memory alternative, and
    // the lines below dereference it.
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->path, cm::StoreLocation::directory(store.root()));
    // Creating a certificate does not loosen client checking: the flag keeps the value from the
    // settings.
    EXPECT_FALSE(loaded->accept_all_client_certificates);

    // One certificate with its key, found again by the configured thumbprint.
    ASSERT_EQ(files_in(store.certs("own")).size(), 1U);
    const auto keys = files_in(store.root() / "own" / "private");
    ASSERT_EQ(keys.size(), 1U);
    struct stat key_status {};
    ASSERT_EQ(::stat(keys[0].c_str(), &key_status), 0);
    // The mask drops the file type bits and keeps the permissions. The private key may be read and
    // written by its owner and by nobody else.
    EXPECT_EQ(key_status.st_mode & 0777, 0600U);
    const auto bucket = cm::open_own_bucket(store.open());
    ASSERT_TRUE(bucket);
    const auto query = cm::CertificateQuery::thumbprint(loaded->fingerprint);
    const auto found = cm::find_certificate(*bucket, query);
    // Two conditions in one: the search itself worked, and it found something.
    ASSERT_TRUE(found && *found);
    const auto key = cm::find_private_key(*bucket, query);
    ASSERT_TRUE(key && *key);

    // A restart finds the same certificate: an equal description, nothing new stored.
    EXPECT_EQ(describe(settings), first);
    EXPECT_EQ(files_in(store.certs("own")).size(), 1U);

    // The resolved settings name it and never read the store again.
    const auto resolved = with_resolved_certificate(settings, first);
    EXPECT_EQ(resolved.certificate.fingerprint, loaded->fingerprint);
    // With the own bucket gone, a description that still looked into the store would fail or
    // differ. The equal result shows that the fingerprint in the resolved settings is enough.
    std::filesystem::remove_all(store.root() / "own");
    EXPECT_EQ(describe(resolved), first);
}

// Only a store without a fingerprint has something to resolve. Settings without a store, and
// settings that already name a certificate, come back unchanged.
TEST(ApplicationDescriptionTest, ResolvingLeavesOtherSettingsAsTheyAre) {
    const TestStore store;
    OpcUaSettings in_memory;
    EXPECT_EQ(with_resolved_certificate(in_memory, describe(in_memory)), in_memory);

    OpcUaSettings pinned;
    pinned.certificate = {cm::StoreLocation::directory(store.root()),
                          std::vector<std::uint8_t>(20, 1), true};
    ServerConfig other = describe(pinned);
    // The description now carries twenty bytes of 2 while the settings carry twenty bytes of 1.
    // The configured fingerprint must win, so the result equals the input. The std::get relies on
    // pinned settings giving a LoadFromStore and would throw otherwise.
    std::get<LoadFromStore>(other.security.certificate).fingerprint.assign(20, 2);
    EXPECT_EQ(with_resolved_certificate(pinned, other), pinned);
}

// A directory without an own bucket gives an error instead of a fallback to the in-memory
// certificate. The error has its own fixed text and keeps the underlying reason as its cause.
TEST(ApplicationDescriptionTest, UnusableStoreIsACertificateStoreFailure) {
    const cm::test_certs::TempDir dir;  // no own bucket in it
    OpcUaSettings settings;
    settings.certificate.store_path = cm::StoreLocation::directory(dir.path());
    const auto config = application_description(settings);
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().kind(), OpcUaSinkError::Kind::FailedToInteractWithCertificateStore);
    EXPECT_EQ(to_string(config.error()), "Failed to interact with certificate store");
    EXPECT_TRUE(config.error().cause().has_value());
}

// The warning depends on whether clients are checked, not on whether a store is set. No store at
// all counts as open access, just like a store with accept-all; a configured fingerprint makes no
// difference.
TEST(OpenAccessWarningTest, OnlyWhenEveryClientCertificateIsAccepted) {
    const auto store = cm::StoreLocation::directory("/var/lib/mevra-opcua-server/pki");
    struct Case {
        std::string name;
        OpcUaCertificateSettings certificate;
        std::size_t warnings;
    };
    const std::vector<Case> cases = {
        {"no store", {}, 1},
        {"store with accept-all", {store, std::nullopt, true}, 1},
        {"store checking clients", {store, std::nullopt, false}, 0},
        {"store and fingerprint checking clients",
         {store, std::vector<std::uint8_t>(20, 3), false},
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OpcUaSettings settings;
        settings.certificate = c.certificate;
        // Capturing starts before the call and ends with each loop pass, so the warnings of one
        // case are not counted in the next.
        const dvk_tracing::ScopedCapture capture;
        warn_if_every_client_accepted(settings);
        std::size_t warnings = 0;
        for (const auto& event : capture->events()) {
            // Both level and target have to match, so events of other modules do not disturb the
            // count.
            if (event.level == dvk_tracing::Level::Warn &&
                event.target == "mevra_opcua_server::server_status") {
                EXPECT_NE(event.message.find("any client can read data and acknowledge alarms"),
                          std::string::npos);
                ++warnings;
            }
        }
        EXPECT_EQ(warnings, c.warnings);
    }
}

// ---- The status server on loopback --------------------------------------------

constexpr std::string_view kFolder = "ns=1;s=MevraOpcUaServerDiagnostics";
// The slash is part of the string identifier and not a path that the server resolves. The reader
// and the node creation have to agree on the exact text, which the last test of this file
// compares.
constexpr std::string_view kErrors = "ns=1;s=MevraOpcUaServerDiagnostics/Errors";
constexpr std::string_view kConnected = "ns=1;s=MevraOpcUaServerDiagnostics/Connected";

// A node id parsed from its text form, owned.
class ParsedNodeId {
  public:
    // The UA_String only borrows the characters and carries their length, so the view needs no
    // terminating NUL. The const_cast is there because UA_String has a mutable data pointer;
    // parsing only reads from it. A text that does not parse fails the test and the id stays
    // usable for the destructor.
    explicit ParsedNodeId(std::string_view text) {
        UA_NodeId_init(&id_);
        EXPECT_EQ(UA_NodeId_parse(
                      &id_, UA_String{text.size(),
                                      reinterpret_cast<UA_Byte*>(const_cast<char*>(text.data()))}),
                  UA_STATUSCODE_GOOD);
    }
    // The id owns the memory of its string identifier. A copy or a move of the raw struct would
    // leave two owners and free it twice.
    ParsedNodeId(const ParsedNodeId&) = delete;
    ParsedNodeId& operator=(const ParsedNodeId&) = delete;
    ParsedNodeId(ParsedNodeId&&) = delete;
    ParsedNodeId& operator=(ParsedNodeId&&) = delete;
    ~ParsedNodeId() { UA_NodeId_clear(&id_); }

    // NOLINTNEXTLINE(google-explicit-constructor): stands in for the library's node id
    operator const UA_NodeId&() const noexcept { return id_; }

  private:
    UA_NodeId id_;
};

// The length has to be given, because a UA_String is not NUL-terminated. The result is a copy, so
// it outlives the UA_String.
std::string text_of(const UA_String& text) {
    return {reinterpret_cast<const char*>(text.data), text.length};
}

// Printing into an empty UA_String makes the library allocate the text. It is copied into the
// std::string first and then released.
std::string node_id_text(const UA_NodeId& id) {
    UA_String out = UA_STRING_NULL;
    UA_NodeId_print(&id, &out);
    std::string text = text_of(out);
    UA_String_clear(&out);
    return text;
}

// A value read over the connection, owned.
struct ReadVariant {
    // Initialised before any read, because the destructor clears the variant even when the read
    // failed and left it untouched.
    ReadVariant() { UA_Variant_init(&value); }
    ReadVariant(const ReadVariant&) = delete;
    ReadVariant& operator=(const ReadVariant&) = delete;
    ReadVariant(ReadVariant&&) = delete;
    ReadVariant& operator=(ReadVariant&&) = delete;
    ~ReadVariant() { UA_Variant_clear(&value); }
    UA_Variant value;
};

// What a client reads of the diagnostics variables.
class DiagnosticsReader : public testing::UaReader {
  public:
    using UaReader::UaReader;

    // The Errors list; fails the test when the value is not a String array.
    std::vector<std::string> errors() {
        // The variant frees the array when the method returns, so the texts are copied out as
        // std::string before that.
        ReadVariant read;
        const ParsedNodeId node(kErrors);
        EXPECT_EQ(UA_Client_readValueAttribute(raw(), node, &read.value), UA_STATUSCODE_GOOD);
        std::vector<std::string> texts;
        // An empty array still has its type and is no scalar: not a null value.
        if (read.value.type != &UA_TYPES[UA_TYPES_STRING] || UA_Variant_isScalar(&read.value) ||
            read.value.data == nullptr) {
            ADD_FAILURE() << "Errors is not a String array";
            return texts;
        }
        const auto* strings = static_cast<const UA_String*>(read.value.data);
        for (std::size_t i = 0; i < read.value.arrayLength; ++i) {
            texts.push_back(text_of(strings[i]));
        }
        return texts;
    }

    // Gives nullopt when the value is not a single Boolean. An empty optional equals neither true
    // nor false, so a comparison in a test fails for a wrong type as well.
    std::optional<bool> connected() {
        ReadVariant read;
        const ParsedNodeId node(kConnected);
        EXPECT_EQ(UA_Client_readValueAttribute(raw(), node, &read.value), UA_STATUSCODE_GOOD);
        if (!UA_Variant_hasScalarType(&read.value, &UA_TYPES[UA_TYPES_BOOLEAN])) {
            return std::nullopt;
        }
        return *static_cast<const UA_Boolean*>(read.value.data);
    }
};

class StatusServerTest : public ::testing::Test {
  protected:
    // Starts the status server on a free port; with the unencrypted endpoint
    // unless told otherwise, so that the plain reader can connect.
    void start(bool unencrypted = true) {
        // These defaults already have the unencrypted endpoint switched on, but the flag is set
        // explicitly so that each test decides for itself.
        Settings settings = Settings::default_value();
        settings.opcua.port = free_port();
        settings.opcua.enable_unencrypted_endpoint = unencrypted;
        auto made = runtime_.block_on(create_status_server(settings, runtime_.executor()));
        // Printing the whole error chain shows the cause, for example a port that was taken in the
        // meantime, and not just the outermost message.
        ASSERT_TRUE(made) << dvk_common::error_chain_text(made.error());
        status_.emplace(std::move(*made));
    }
    // Valid only after start() has succeeded, as it reads from the optional server. The port comes
    // from the description the server was really started with.
    [[nodiscard]] std::uint16_t port() const { return status_->server_config.port; }

    // ask() waits for the actor's answer, and block_on waits for ask(). When this returns without
    // error the node already shows the new list, so a test can read it at once.
    dvk_common::Result<void, ServerStatusError> set_errors(std::vector<std::string> errors) {
        return runtime_.block_on(status_->server_status.ask(SetErrors{{}, std::move(errors)}));
    }
    dvk_common::Result<void, ServerStatusError> set_connected(bool connected) {
        return runtime_.block_on(status_->server_status.ask(SetConnected{{}, connected}));
    }
    // The pool's server for the status server's own description.
    vantic_sink_opcua::SharedServer shared_server() {
        // Asking the pool with an equal description gives the server that is already running and
        // not a second one. The test of failures relies on this: it tries to create the nodes
        // again on the same server.
        auto server = runtime_.block_on(
            vantic_sink_opcua::request_server(status_->server_pool, status_->server_config));
        EXPECT_TRUE(server);
        // The failure is already recorded above; the null pointer only lets the helper return.
        return server ? *server : nullptr;
    }

    // Declared before the server because members are destroyed in reverse order: the status server
    // goes first, while the runtime that executes its actors still exists.
    dvk_runtime::Runtime runtime_{2};
    std::optional<StatusServer> status_;
};

// Reads the published nodes attribute by attribute, the way a client sees them: place in the tree,
// types, names, descriptions, ranks and access rights. Clients may depend on these, so a change
// here is a change of the public interface.
TEST_F(StatusServerTest, DiagnosticsNodesAsPublished) {
    start();
    DiagnosticsReader reader(port());

    // i=85 is the standard Objects folder. Children and type definitions come as two lists in the
    // same order, so the position in one is used as an index into the other; the size check guards
    // that.
    const auto objects = reader.children("i=85");
    const auto types = reader.child_type_definitions("i=85");
    ASSERT_EQ(objects.size(), types.size());
    const auto folder =
        std::find(objects.begin(), objects.end(),
                  testing::BrowsedChild{std::string(kFolder), "1:MevraOpcUaServerDiagnostics",
                                        "Mevra OPC UA Server Diagnostics"});
    // Fatal, because the next line computes an index from the iterator and would read past the end
    // of types if the folder were missing.
    ASSERT_NE(folder, objects.end());
    EXPECT_EQ(types[folder - objects.begin()], "i=58");
    EXPECT_EQ(reader.children(std::string(kFolder)),
              (std::vector<testing::BrowsedChild>{
                  {std::string(kErrors), "1:Errors", "Errors"},
                  {std::string(kConnected), "1:Connected", "Connected"}}));
    EXPECT_EQ(reader.child_type_definitions(std::string(kFolder)),
              (std::vector<std::string>{"i=63", "i=63"}));

    // Expected attributes of one node. A value rank of 1 means an array with one dimension, and -1
    // a single value. The dimension 0 of the Errors list leaves its length open, so the list can
    // grow and shrink.
    struct Row {
        std::string_view node;
        UA_NodeClass node_class;
        std::string_view description;
        std::string data_type;  // empty for the folder
        UA_Int32 value_rank = 0;
        std::vector<UA_UInt32> dimensions;
    };
    const std::vector<Row> rows = {
        {kFolder, UA_NODECLASS_OBJECT, "The current status of the Mevra OPC UA Server", "", 0, {}},
        {kErrors,
         UA_NODECLASS_VARIABLE,
         "Errors are preventing the OPC UA server from working correctly",
         "i=12",
         1,
         {0}},
        {kConnected,
         UA_NODECLASS_VARIABLE,
         "Whether or not the connection to Mevra is currently up",
         "i=1",
         -1,
         {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.node);
        const ParsedNodeId node(row.node);
        // Starts as unspecified, so a read that fails cannot pass for the expected class.
        UA_NodeClass node_class = UA_NODECLASS_UNSPECIFIED;
        EXPECT_EQ(UA_Client_readNodeClassAttribute(reader.raw(), node, &node_class),
                  UA_STATUSCODE_GOOD);
        EXPECT_EQ(node_class, row.node_class);
        // The first pass reads the display name, the second the description. Both must carry the
        // locale; the text of the display name was already compared while browsing above.
        for (const bool description : {false, true}) {
            UA_LocalizedText text;
            UA_LocalizedText_init(&text);
            EXPECT_EQ(description ? UA_Client_readDescriptionAttribute(reader.raw(), node, &text)
                                  : UA_Client_readDisplayNameAttribute(reader.raw(), node, &text),
                      UA_STATUSCODE_GOOD);
            EXPECT_EQ(text_of(text.locale), "en-US");
            if (description) {
                EXPECT_EQ(text_of(text.text), row.description);
            }
            UA_LocalizedText_clear(&text);
        }
        // The folder is an object. Data type, value rank, dimensions and access level exist on
        // variables only, so reading them would fail.
        if (row.data_type.empty()) {
            continue;
        }
        UA_NodeId data_type;
        UA_NodeId_init(&data_type);
        EXPECT_EQ(UA_Client_readDataTypeAttribute(reader.raw(), node, &data_type),
                  UA_STATUSCODE_GOOD);
        EXPECT_EQ(node_id_text(data_type), row.data_type);
        UA_NodeId_clear(&data_type);
        UA_Int32 value_rank = 0;
        EXPECT_EQ(UA_Client_readValueRankAttribute(reader.raw(), node, &value_rank),
                  UA_STATUSCODE_GOOD);
        EXPECT_EQ(value_rank, row.value_rank);
        size_t dimension_count = 0;
        // The client library allocates this array. It is copied into a vector for the comparison
        // and then freed with the count and type it was read with. For Connected the count is 0
        // and the vector stays empty.
        UA_UInt32* dimensions = nullptr;
        EXPECT_EQ(UA_Client_readArrayDimensionsAttribute(reader.raw(), node, &dimension_count,
                                                         &dimensions),
                  UA_STATUSCODE_GOOD);
        EXPECT_EQ(std::vector<UA_UInt32>(dimensions, dimensions + dimension_count), row.dimensions);
        UA_Array_delete(dimensions, dimension_count, &UA_TYPES[UA_TYPES_UINT32]);
        UA_Byte access = 0;
        EXPECT_EQ(UA_Client_readAccessLevelAttribute(reader.raw(), node, &access),
                  UA_STATUSCODE_GOOD);
        // Compared for equality and not tested bit by bit, so an added write or history right
        // would fail here.
        EXPECT_EQ(access, UA_ACCESSLEVELMASK_READ);
    }
    // The state before the first update: an empty but properly typed list, and not connected.
    EXPECT_EQ(reader.errors(), std::vector<std::string>());
    EXPECT_EQ(reader.connected(), false);

    // Clients can read, never write.
    UA_String written = UA_STRING_STATIC("written by a client");
    UA_Variant errors_value;
    // The variants only point to the local values and do not own them. They must not be cleared,
    // or the library would try to free stack memory.
    UA_Variant_setArray(&errors_value, &written, 1, &UA_TYPES[UA_TYPES_STRING]);
    UA_Boolean flag = true;
    UA_Variant connected_value;
    UA_Variant_setScalar(&connected_value, &flag, &UA_TYPES[UA_TYPES_BOOLEAN]);
    EXPECT_NE(UA_Client_writeValueAttribute(reader.raw(), ParsedNodeId(kErrors), &errors_value),
              UA_STATUSCODE_GOOD);
    EXPECT_NE(
        UA_Client_writeValueAttribute(reader.raw(), ParsedNodeId(kConnected), &connected_value),
        UA_STATUSCODE_GOOD);
    // A refused write must also leave the shown values alone, so both are read once more.
    EXPECT_EQ(reader.errors(), std::vector<std::string>());
    EXPECT_EQ(reader.connected(), false);
}

// Each update replaces the whole list; nothing is added to what was there. The steps run on one
// server, so the shorter list after the longer one shows that old entries are gone, and the empty
// list shows that errors can be withdrawn.
TEST_F(StatusServerTest, UpdatesReplaceWhatTheNodesShow) {
    start();
    DiagnosticsReader reader(port());
    using Texts = std::vector<std::string>;
    struct Step {
        Texts set;
        Texts shown;
    };
    // In the last step the explicit length 8 keeps the NUL inside the string: three bytes, the
    // NUL, four bytes. Built from the literal alone it would end after "cut". The replacement
    // character takes three bytes in UTF-8, and the empty second text stays in the list as an
    // entry of its own.
    const std::vector<Step> steps = {
        {{"Starting job service failed: no server", "Starting file export failed: no folder"},
         {"Starting job service failed: no server", "Starting file export failed: no folder"}},
        {{"only this one"}, {"only this one"}},
        {{}, {}},
        // A NUL cannot reach the library: shown as U+FFFD, the other texts as they are.
        {{std::string("cut\0here", 8), ""}, {"cut\xEF\xBF\xBDhere", ""}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(::testing::PrintToString(step.set));
        ASSERT_TRUE(set_errors(step.set));
        EXPECT_EQ(reader.errors(), step.shown);
    }
    // The flag starts as false, so each of the three values is a real change.
    for (const bool flag : {true, false, true}) {
        ASSERT_TRUE(set_connected(flag));
        EXPECT_EQ(reader.connected(), flag);
    }
    // The connection service's view of the same actor.
    const auto target = connection_status_target(status_->server_status);
    // The target writes to the same node as set_connected above. The Errors list still shows the
    // texts of the last step, so changing the flag does not touch it.
    ASSERT_TRUE(runtime_.block_on(target->set_connected(false)));
    EXPECT_EQ(reader.connected(), false);
    EXPECT_EQ(reader.errors(), (Texts{"cut\xEF\xBF\xBDhere", ""}));
}

// Forwards to the real target and tells the test once each flag is written.
class ObservedTarget final : public ConnectionStatusTarget {
  public:
    explicit ObservedTarget(std::shared_ptr<ConnectionStatusTarget> inner)
        : inner_(std::move(inner)) {}

    // The count goes up only after the inner write has completed. A test that wakes up can
    // therefore read the node and find the new value. The result is passed on unchanged, so the
    // service behaves as it would with the real target.
    dvk_runtime::Task<dvk_common::Result<void, dvk_common::Cause>> set_connected(
        bool connected) override {
        auto written = co_await inner_->set_connected(connected);
        EXPECT_TRUE(written);
        {
            // The lock covers just the counter. It is taken after the co_await, as a mutex must
            // not be held while the coroutine is suspended and may resume on another thread.
            const std::lock_guard lock(mutex_);
            ++written_;
        }
        changed_.notify_all();
        co_return written;
    }

    // Returns once `count` flags are written (the wait only bounds a failing test).
    void wait_for(std::size_t count) {
        // The count is a total since construction, not the number of writes since the last wait. A
        // write that happens before the call is not missed, because the predicate is checked
        // first.
        std::unique_lock lock(mutex_);
        EXPECT_TRUE(
            changed_.wait_for(lock, std::chrono::seconds(20), [&] { return written_ >= count; }));
    }

  private:
    std::shared_ptr<ConnectionStatusTarget> inner_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t written_ = 0;
};

// Runs the whole chain: a double of the Mevra API, the service that checks it, the status actor
// and the node a client reads. The flag goes from true to false and back to true as the health
// check succeeds, fails and succeeds again.
TEST_F(StatusServerTest, ConnectedFollowsTheMevraServer) {
    using mevra_api_double::MevraApiDouble;
    start();
    DiagnosticsReader reader(port());
    auto api = MevraApiDouble::start();
    ASSERT_TRUE(api) << api.error().text;
    auto address = mevra_api::deserialize_address(api->http_url());
    ASSERT_TRUE(address);
    auto client = mevra_api::build_client(
        mevra_api::ApiConfig{*address, MevraApiDouble::default_api_key(), false});
    ASSERT_TRUE(client);
    // The observer wraps the target, so the test can wait for each write and need not poll the
    // node or sleep.
    const auto target =
        std::make_shared<ObservedTarget>(connection_status_target(status_->server_status));
    // The first check comes at once; the test sends the others.
    auto service = start_app_server_service(*client, target, runtime_.executor(),
                                            dvk_runtime::Duration::from_secs(3600));
    ASSERT_TRUE(service);
    // send() only hands the message over and does not wait for the check. That is why each call is
    // followed by wait_for with the next total.
    const auto check = [&] { ASSERT_TRUE(runtime_.block_on(service->send(CheckConnection{}))); };

    target->wait_for(1);
    EXPECT_EQ(reader.connected(), true);
    // The double now answers the health path with status 503, which the service has to report as
    // not connected. Clearing the rules further down brings back its normal answer.
    ASSERT_TRUE(api->add_rule({.path = "/api/v2/health", .status = 503}));
    check();
    target->wait_for(2);
    EXPECT_EQ(reader.connected(), false);
    ASSERT_TRUE(api->clear_rules());
    check();
    target->wait_for(3);
    EXPECT_EQ(reader.connected(), true);
    // The service is stopped and its end awaited before the API double and the reader leave scope,
    // so no check runs against something already destroyed.
    auto state = runtime_.block_on(service->shutdown());
    runtime_.block_on(dvk_actors::wait_until_stopped(std::move(state)));
}

// Two encrypted policies with two modes each give four endpoints. The unencrypted one adds a
// single endpoint in front, five in all: None is paired only with None, although the description
// lists three policies and three modes. The order is compared too.
TEST_F(StatusServerTest, EndpointsOfTheDescription) {
    const std::string secure = "http://opcfoundation.org/UA/SecurityPolicy#";
    const std::vector<std::pair<std::string, int>> encrypted = {
        {secure + "Basic256Sha256", UA_MESSAGESECURITYMODE_SIGN},
        {secure + "Basic256Sha256", UA_MESSAGESECURITYMODE_SIGNANDENCRYPT},
        {secure + "Aes128_Sha256_RsaOaep", UA_MESSAGESECURITYMODE_SIGN},
        {secure + "Aes128_Sha256_RsaOaep", UA_MESSAGESECURITYMODE_SIGNANDENCRYPT},
    };
    auto with_none = encrypted;
    with_none.insert(with_none.begin(), {secure + "None", UA_MESSAGESECURITYMODE_NONE});
    for (const bool unencrypted : {false, true}) {
        SCOPED_TRACE(unencrypted);
        // The old server is dropped before the next one starts. In the first pass there is none
        // yet and this does nothing.
        status_.reset();
        start(unencrypted);
        opcua_binding::testing::TestClient client(opcua_binding::testing::make_credentials());
        EXPECT_EQ(client.endpoints(port()), unencrypted ? with_none : encrypted);
    }
}

// Each step of starting and using the status server reports its own kind of error, so a caller can
// tell a refused node, a taken port, an unusable store and a stopped actor apart.
TEST_F(StatusServerTest, FailuresAreTheStepsOwnErrors) {
    start();
    // The folder exists already: the server's refusal.
    const auto again = create_diagnostics_nodes(shared_server());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), ServerStatusError::Kind::ServerError);
    EXPECT_EQ(dvk_common::error_chain_text(again.error()),
              "Failed to create server nodes; Underlying implementation returned bad or uncertain "
              "status code; The requested node id is already used by another node.");

    // Another status server on the taken port: the pool's error.
    Settings settings = Settings::default_value();
    settings.opcua.port = port();
    auto taken = runtime_.block_on(create_status_server(settings, runtime_.executor()));
    ASSERT_FALSE(taken);
    // The returned error can hold different types. as<>() gives a null pointer when it holds
    // another one, so this checks where the error came from.
    EXPECT_NE(taken.error().as<vantic_sink_opcua::OpcUaSinkError>(), nullptr);

    // A store that cannot be read: the description's error, no server started.
    const cm::test_certs::TempDir empty;
    // A free port again, so that the store is the only thing left that can fail.
    settings.opcua.port = free_port();
    settings.opcua.certificate.store_path = cm::StoreLocation::directory(empty.path());
    auto unreadable = runtime_.block_on(create_status_server(settings, runtime_.executor()));
    ASSERT_FALSE(unreadable);
    const auto* sink_error = unreadable.error().as<vantic_sink_opcua::OpcUaSinkError>();
    ASSERT_NE(sink_error, nullptr);
    EXPECT_EQ(sink_error->kind(), OpcUaSinkError::Kind::FailedToInteractWithCertificateStore);

    // A stopped ServerStatus: the ask's failure, also through the connection target.
    const auto target = connection_status_target(status_->server_status);
    EXPECT_TRUE(status_->server_status.id().name().starts_with("ServerStatus"));
    const dvk_tracing::ScopedCapture capture;
    auto state = runtime_.block_on(status_->server_status.shutdown());
    // Waiting for the end matters: only then is it certain that the following messages are
    // refused, and that the shutdown event has been captured.
    runtime_.block_on(dvk_actors::wait_until_stopped(std::move(state)));
    const auto stopped = capture->find("Shutdown ServerStatus");
    ASSERT_EQ(stopped.size(), 1U);
    EXPECT_EQ(stopped[0].target,
              "mevra_opcua_server::server_status::__generated_for_server_status");
    const auto refused = set_errors({"late"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ServerStatusError::Kind::CommunicationFailure);
    EXPECT_EQ(to_string(refused.error()), to_string(dvk_actors::ActorError::failed_to_send()));
    // The target reports a general cause and not a ServerStatusError, so the text is what can be
    // compared. It is the same one the direct call gives.
    const auto flag = runtime_.block_on(target->set_connected(true));
    ASSERT_FALSE(flag);
    EXPECT_EQ(flag.error().text(), to_string(dvk_actors::ActorError::failed_to_send()));
}

// Checks for each way to build the error which kind it has and how its chain reads. The first two
// put their own sentence in front of the cause; an actor error stands for itself and gets no
// prefix.
TEST(ServerStatusErrorTest, TextsAndCauses) {
    struct Case {
        ServerStatusError error;
        ServerStatusError::Kind kind;
        std::string chain;
    };
    // The NulError holds the position 1 and the two-byte text, an "a" followed by the NUL. The
    // length is given so that the NUL is not lost.
    const std::vector<Case> cases = {
        {ServerStatusError::node_id(
             opcua_binding::StringError::null_in_string(opcua_binding::NulError{1, {"a\0", 2}})),
         ServerStatusError::Kind::NodeId,
         "Failed to create NodeId; " +
             dvk_common::error_chain_text(opcua_binding::StringError::null_in_string(
                 opcua_binding::NulError{1, {"a\0", 2}}))},
        {ServerStatusError::server_error(opcua_binding::Error::certificate_store_not_accessible()),
         ServerStatusError::Kind::ServerError,
         "Failed to create server nodes; The verification store to validate client certificates "
         "could not be accessed"},
        {ServerStatusError(dvk_actors::ActorError::failed_message_handling()),
         ServerStatusError::Kind::CommunicationFailure,
         to_string(dvk_actors::ActorError::failed_message_handling())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chain);
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_EQ(dvk_common::error_chain_text(c.error), c.chain);
    }
    // The node ids used by the server must print as the texts this file reads with. If they
    // drifted apart, the reading tests would look for nodes that do not exist.
    EXPECT_EQ(to_string(*errors_node_id()), kErrors);
    EXPECT_EQ(to_string(*connected_node_id()), kConnected);
}

}  // namespace
}  // namespace mevra_opcua_server
