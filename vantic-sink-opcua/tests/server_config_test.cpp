/*
 * Checks how server and sink configurations are written as YAML and as diagnostic text, and that a
 * written sink configuration reads back as an equal one. server() gives a small base whose
 * security part keeps its initial values, sink() puts node settings around it, and the tests
 * change single fields on top. The writing tests compare exact text, which pins key order and
 * quoting. The round trip goes from a Config through its text to a second Config and compares the
 * two with ==.
 */
#include "vantic_sink_opcua/server_config.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dvk_yaml/emit.hpp"
#include "vantic_sink_opcua/config.hpp"

namespace vantic_sink_opcua {
namespace {

using dvk_certificate_manager::StoreLocation;
using dvk_certificate_manager::WindowsStoreLocation;
using opcua_binding::SecurityMode;
using opcua_binding::SecurityPolicy;
using vantic_core_job::ComponentFieldRef;
using vantic_core_job::ComponentId;

// The security part is left as constructed, so the policies and modes in the expected texts below
// are the initial values of that type. The version and build number are digits on purpose: they
// must come out quoted to stay texts.
ServerConfig server(std::uint16_t port = kDefaultPort) {
    ServerConfig config;
    config.port = port;
    config.build_info = {"urn:product", "Maker", "Product", "1.0", "6120"};
    config.application_info = {"urn:app", "App"};
    return config;
}

// The alarm, subfolder, description and array fields stay unset, which gives the null and [] forms
// in the written text. Tests that need them set them afterwards.
Config sink(ServerConfig server_config) {
    Config config;
    config.server = std::move(server_config);
    config.node = opcua_binding::node_id_string(1, "Device.42").value();
    config.parent_node = default_parent_node();
    config.browse_name = "Device42";
    config.display_name = "Device 42";
    return config;
}

// value() requires a component text that ComponentId accepts. The round trip therefore puts its
// awkward texts in the field part and keeps a plain component such as "_s".
ComponentFieldRef field_ref(const std::string& component, const std::string& field) {
    return {ComponentId::create(component).value(), field};
}

// Texts that YAML would read as something else when written plain.
std::vector<std::string> awkward_texts() {
    // A few entries aim at the sink's own text forms as well: "a/b" holds the slash that separates
    // component and field in a reference, so "_s" with "a/b" must split at the first slash.
    return {
        "",     "null", "~",    "NULL",        "true",    "False",  "6120", "0123",  "0x1F", "-1",
        "1.5",  "1e3",  ".inf", ".nan",        " lead",   "trail ", "a: b", "a #b",  "#c",   "- x",
        "!tag", "&a",   "*a",   "%x",          "@x",      "`x",     "'q'",  "\"d\"", "[x]",  "{x}",
        "|",    ">",    "?",    "multi\nline", "tab\tin", "é ü ß",  "${}",  ",",     "a/b",
    };
}

TEST(ServerConfigWritingTest, PortOnlyWhenItIsNotTheDefault) {
    const auto written = [](const ServerConfig& config) {
        // serialize() adds its keys to a mapping that the caller supplies. In a sink configuration
        // the server keys thus stand at the top level beside the sink's own keys.
        dvk_yaml::Node mapping = dvk_yaml::Node::mapping();
        config.serialize(mapping);
        return dvk_yaml::emit(mapping).value();
    };
    const std::string defaults = written(server());
    EXPECT_EQ(defaults,
              "security:\n"
              "  certificate: null\n"
              "  policies:\n"
              "  - Basic256Sha256\n"
              "  - Aes128Sha256RsaOaep\n"
              "  modes:\n"
              "  - Sign\n"
              "  - SignAndEncrypt\n"
              "  dns_name: null\n"
              "build_info:\n"
              "  product_uri: urn:product\n"
              "  manufacturer_name: Maker\n"
              "  product_name: Product\n"
              "  software_version: '1.0'\n"
              "  build_number: '6120'\n"
              "application_info:\n"
              "  uri: urn:app\n"
              "  name: App\n");
    // The port is written ahead of the other keys, so a port other than 4840 adds one line in
    // front and leaves the rest of the text as it was.
    EXPECT_EQ(written(server(4841)), "port: 4841\n" + defaults);

    ServerConfig store = server();
    // The first byte 0x0A checks that a leading zero digit is kept: the three bytes give the six
    // digits 0aff10.
    store.security.certificate =
        LoadFromStore{StoreLocation::directory("/pki"), {0x0A, 0xFF, 0x10}, true};
    EXPECT_NE(written(store).find("  certificate:\n"
                                  "    path: /pki\n"
                                  "    fingerprint: 0aff10\n"
                                  "    accept_all_client_certificates: true\n"),
              std::string::npos);
}

TEST(ServerConfigWritingTest, DiagnosticTextNamesRecordsAndFieldsInOrder) {
    // Two lower-case digits per byte. Without padding the same bytes would give "fa00", which
    // could not be split into bytes again.
    EXPECT_EQ(fingerprint_text({0x0F, 0xA0, 0x00}), "0fa000");
    ServerConfig config = server();
    config.security.dns_name = "host";
    // Unlike the YAML form, the diagnostic text names the default port too, and it shows a set
    // optional as Some("...").
    EXPECT_EQ(to_debug_string(config),
              "ServerConfig { port: 4840, security: SecurityConfig { certificate: "
              "CreateInMemorySelfSignedCertificate, policies: [Basic256Sha256, "
              "Aes128Sha256RsaOaep], modes: [Sign, SignAndEncrypt], dns_name: Some(\"host\") }, "
              "build_info: BuildInfo { product_uri: \"urn:product\", manufacturer_name: "
              "\"Maker\", product_name: \"Product\", software_version: \"1.0\", build_number: "
              "\"6120\" }, application_info: ApplicationConfig { uri: \"urn:app\", name: \"App\" "
              "} }");
    EXPECT_EQ(to_debug_string(CertificateConfig(
                  LoadFromStore{StoreLocation::directory("/pki"), {0xAB}, false})),
              "LoadFromStore { path: \"/pki\", fingerprint: \"ab\", "
              "accept_all_client_certificates: false }");
}

TEST(SinkConfigRoundTripTest, EveryWrittenConfigurationReadsBackEqual) {
    std::vector<Config> configs;
    configs.push_back(sink(server()));
    configs.push_back(sink(server(4841)));
    {
        // The edges of the value ranges: port 0, an empty policy list that must not come back as
        // the default policies, and a mode list whose order and duplicate must survive.
        ServerConfig store = server(0);
        store.security.certificate = LoadFromStore{StoreLocation::directory("/var/pki store"),
                                                   std::vector<std::uint8_t>(20, 0xAB), true};
        store.security.policies = {};
        store.security.modes = {SecurityMode::SignAndEncrypt, SecurityMode::Sign,
                                SecurityMode::Sign};
        // An empty name is a value of its own. It must be written as an empty text, because null
        // would read back as no name.
        store.security.dns_name = "";
        configs.push_back(sink(store));
    }
    for (const auto& location :
         {WindowsStoreLocation::local_machine(), WindowsStoreLocation::current_user(),
          WindowsStoreLocation::service("My Service")}) {
        ServerConfig windows = server(65535);
        windows.security.certificate =
            LoadFromStore{StoreLocation::windows(location), {0x01, 0x02}, false};
        windows.security.policies = {SecurityPolicy::None, SecurityPolicy::Basic128Rsa15,
                                     SecurityPolicy::Basic256};
        windows.security.modes = {SecurityMode::None};
        windows.security.dns_name = "host.example";
        configs.push_back(sink(windows));
    }
    {
        Config full = sink(server());
        // The largest 32-bit number must not overflow when it is read. The parent's identifier
        // holds a semicolon, which also separates the namespace from the identifier in the text
        // form.
        full.node = opcua_binding::node_id_numeric(3, 4294967295U);
        full.parent_node = opcua_binding::node_id_string(1, "a;b)").value();
        full.alarm = AlarmConfig{field_ref("source", "status/display"), "DOWN", "ACK", 500,
                                 MessageSource::ref(field_ref("source", "message"))};
        full.subfolder = SubFolderConfig{"sensors_", std::nullopt, std::nullopt};
        // The text "null" has to be quoted, or it would read back as a missing description.
        full.description = "null";
        full.array_fields = {{"sensors_", "|", "ns=1;i=${}", SupportedDataType::NodeId},
                             {"tags_", ",", "${}", SupportedDataType::String}};
        configs.push_back(full);
    }
    for (const std::string& text : awkward_texts()) {
        Config awkward = sink(server());
        // One text goes into many places at once because the quoting depends on the text, while
        // places such as a node id or a field reference add a prefix of their own around it.
        awkward.server.build_info = {text, text, text, text, text};
        awkward.server.application_info = {text, text};
        awkward.server.security.dns_name = text;
        awkward.node = opcua_binding::node_id_string(2, text).value();
        awkward.display_name = text;
        awkward.description = text;
        awkward.alarm =
            AlarmConfig{field_ref("_s", text), text, text, 0, MessageSource::constant(text)};
        awkward.subfolder = SubFolderConfig{text, text, text};
        awkward.array_fields = {{text, text, text, SupportedDataType::String}};
        configs.push_back(awkward);
    }
    for (const Config& config : configs) {
        const auto text = serialize_opcua_sink_config(config);
        // The fatal assertion stops before the result is dereferenced. From the next line on, a
        // failure also shows the written YAML.
        ASSERT_TRUE(text) << to_string(text.error());
        SCOPED_TRACE(*text);
        const auto read = parse_opcua_sink_config(*text);
        ASSERT_TRUE(read) << to_string(read.error());
        EXPECT_EQ(*read, config);
        // Every key is written; only the default port is left out.
        for (const char* key : {"security:", "node:", "alarm:", "subfolder:", "parent_node:",
                                "browse_name:", "display_name:", "description:", "array_fields:"}) {
            EXPECT_NE(text->find(key), std::string::npos) << key;
        }
        // Checks both directions: the ports 0, 4841 and 65535 must start the text, and 4840 must
        // not appear there.
        EXPECT_EQ(text->starts_with("port: "), config.server.port != kDefaultPort);
    }
}

TEST(SinkConfigRoundTripTest, WrittenFormOfTheOwnKeys) {
    Config config = sink(server());
    config.alarm =
        AlarmConfig{field_ref("src", "status"), "DOWN", "ACK", 500, MessageSource::constant("")};
    const std::string text = serialize_opcua_sink_config(config).value();
    // Node ids of namespace 0 are written without it, so the standard Objects folder is i=85. The
    // !const tag tells a fixed message from a reference to a field, which matters even for an
    // empty message.
    EXPECT_NE(text.find("node: ns=1;s=Device.42\n"
                        "alarm:\n"
                        "  observe: src/status\n"
                        "  condition: DOWN\n"
                        "  acknowledged_condition: ACK\n"
                        "  severity: 500\n"
                        "  message: !const ''\n"
                        "subfolder: null\n"
                        "parent_node: i=85\n"
                        "browse_name: Device42\n"
                        "display_name: Device 42\n"
                        "description: null\n"
                        "array_fields: []\n"),
              std::string::npos)
        << text;
}

}  // namespace
}  // namespace vantic_sink_opcua
