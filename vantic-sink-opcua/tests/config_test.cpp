/*
 * Pins down how the YAML text of a sink configuration becomes a Config, and which message each
 * refused text gives. The tests assemble their input from small text blocks, append or prepend the
 * keys under test, and pass it to parse_opcua_sink_config through read, which expects success, or
 * message, which reduces the outcome to one string. Accepted spellings are checked by comparing
 * whole records, refused ones by exact text. Some expectations contain line and column numbers, so
 * the blocks' line counts are part of the tests.
 */
#include "vantic_sink_opcua/config.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace vantic_sink_opcua {
namespace {

using opcua_binding::SecurityMode;
using opcua_binding::SecurityPolicy;

// Nine lines of text. The version and build number are quoted because a plain 6120 is an integer,
// which these string fields refuse.
std::string server_keys() {
    return "build_info:\n"
           "  product_uri: urn:product\n"
           "  manufacturer_name: Maker\n"
           "  product_name: Product\n"
           "  software_version: '1.0'\n"
           "  build_number: '6120'\n"
           "application_info:\n"
           "  uri: urn:app\n"
           "  name: App\n";
}

std::string own_keys() {
    return "node: ns=1;s=Device.42\nbrowse_name: Device\ndisplay_name: Device\n";
}

// The own keys and the server keys that must be there, and nothing else.
std::string minimal() {
    return own_keys() + server_keys();
}

Config read(const std::string& text) {
    auto config = parse_opcua_sink_config(text);
    // A failed parse is reported with the text and the full error, but does not stop the test; the
    // caller then goes on with a default Config.
    EXPECT_TRUE(config) << text << "\n" << to_string(config.error());
    return config ? std::move(*config) : Config{};
}

// "ok", or the error's message without path and position.
std::string message(const std::string& text) {
    auto config = parse_opcua_sink_config(text);
    return config ? "ok" : config.error().message();
}

// Establishes the defaults from the smallest valid text, then uses that same record as the
// yardstick for other spellings of it.
TEST(SinkConfigReadingTest, MinimalConfigurationTakesTheDefaults) {
    const Config config = read(minimal());
    EXPECT_EQ(config.node, opcua_binding::node_id_string(1, "Device.42").value());
    EXPECT_EQ(config.parent_node, default_parent_node());
    // i=85 is the standard Objects folder, so a device without a parent_node appears there.
    EXPECT_EQ(to_string(default_parent_node()), "i=85");
    EXPECT_FALSE(config.alarm);
    EXPECT_FALSE(config.subfolder);
    EXPECT_FALSE(config.description);
    EXPECT_TRUE(config.array_fields.empty());
    // 4840 is the registered OPC UA port.
    EXPECT_EQ(config.server.port, 4840);
    EXPECT_EQ(config.server.security, SecurityConfig::make_default());
    // The default leaves out None and the older policies, and the order of the list is part of the
    // value.
    EXPECT_EQ(config.server.security.policies,
              (std::vector{SecurityPolicy::Basic256Sha256, SecurityPolicy::Aes128Sha256RsaOaep}));
    EXPECT_EQ(config.server.security.modes,
              (std::vector{SecurityMode::Sign, SecurityMode::SignAndEncrypt}));
    EXPECT_EQ(config.server.build_info.build_number, "6120");
    EXPECT_EQ(config.server.application_info, (ApplicationConfig{"urn:app", "App"}));

    // The same record, spelled out, reordered, or through other forms.
    const std::vector<std::string> same = {
        "port: 4840\nsecurity: {}\nparent_node: i=85\narray_fields:\n" + minimal(),
        server_keys() + "display_name: Device\nbrowse_name: Device\nnode: 'ns=1;s=Device.42'\n",
        minimal() + "array_fields: []\nsecurity:\n  certificate:\n  unknown: 1\n",
        minimal() +
            "security: {certificate: ~, policies: [Basic256Sha256, {4: }], "
            "modes: [{Sign: }, {2: {}}], dns_name: }\n",
        minimal() + "security: [~, [Basic256Sha256, Aes128Sha256RsaOaep]]\n",
        "browse_name: &name Device\ndisplay_name: *name\nnode: NodeId(ns=+1;s=Device.42)\n" +
            server_keys(),
        own_keys() +
            "build_info: [urn:product, Maker, Product, '1.0', '6120']\n"
            "application_info: {0: urn:app, 1: App, 2: ignored, other: x}\n",
    };
    // Enum entries may be names, single-key maps or maps keyed by index: {4: } is
    // Aes128Sha256RsaOaep and {2: {}} is SignAndEncrypt, counted from None as 0. Records may be
    // sequences filled by position, and a short security sequence takes defaults for the rest. An
    // array_fields key with nothing after it means an empty list, though a written null or ~ is
    // refused. Unknown keys inside security and application_info are ignored, unlike those at the
    // top level.
    for (const std::string& text : same) {
        SCOPED_TRACE(text);
        EXPECT_EQ(read(text), config);
    }
}

// Covers the optional keys, mostly with values whose YAML form differs from the stored one.
TEST(SinkConfigReadingTest, ValuesOfTheOwnKeys) {
    const Config config = read(server_keys() +
                               "node: i=1\n"
                               "browse_name: sensor status summary\n"
                               "display_name: 123\n"
                               "description: 'null'\n"
                               "subfolder: {prefix: sensors_, browse_name: my folder}\n"
                               "alarm:\n"
                               "  observe: source/status/display\n"
                               "  condition: DOWN\n"
                               "  acknowledged_condition: ACK\n"
                               "  severity: 0x1F4\n"
                               "  message: !const\n"
                               "  unknown: [1, 2]\n"
                               "array_fields:\n"
                               "  - prefix: a_\n"
                               "  - {prefix: b_, separator: ',', format: 'ns=1;i=${}', "
                               "data_type: NodeId, other: 1}\n"
                               "  - {prefix: c_, data_type: !String }\n");
    // The device's browse name is turned into joined capitalised words, while the subfolder's "my
    // folder" below stays as written.
    EXPECT_EQ(config.browse_name, "SensorStatusSummary");
    // A plain number is accepted as text here, although dns_name refuses one.
    EXPECT_EQ(config.display_name, "123");
    // The quotes make this the four-letter text; a plain null would leave the description absent.
    EXPECT_EQ(config.description, "null");
    EXPECT_EQ(config.subfolder, (SubFolderConfig{"sensors_", "my folder", std::nullopt}));
    ASSERT_TRUE(config.alarm);
    EXPECT_EQ(config.alarm->observe.component.text(), "source");
    // The reference splits at its first slash: "source/status/display" gives component "source"
    // and field "status/display", so field names may contain slashes and components may not.
    EXPECT_EQ(config.alarm->observe.field, "status/display");
    // 0x1F4 is 256 + 240 + 4 = 500; hexadecimal integers are read as numbers.
    EXPECT_EQ(config.alarm->severity, 500);
    // A !const tag with nothing after it is a constant empty message, not a missing one.
    EXPECT_EQ(config.alarm->message, MessageSource::constant(""));
    // The first entry names only its prefix and so shows the defaults: separator "|", format "${}"
    // and type String. The third shows that the tag form !String selects the same type as the
    // plain name.
    EXPECT_EQ(config.array_fields, (std::vector<ArrayFieldConfig>{
                                       {"a_", "|", "${}", SupportedDataType::String},
                                       {"b_", ",", "ns=1;i=${}", SupportedDataType::NodeId},
                                       {"c_", "|", "${}", SupportedDataType::String},
                                   }));

    const std::string alarm =
        "alarm:\n  observe: s/f\n  condition: D\n"
        "  acknowledged_condition: A\n";
    const Config ref = read(minimal() + alarm + "  severity: 65535\n  message: !ref src/message\n");
    // 65535 is the largest value a 16-bit severity holds; 65536 is among the refused texts below.
    EXPECT_EQ(ref.alarm->severity, 65535);
    EXPECT_EQ(ref.alarm->message.field_ref()->to_text(), "src/message");
    // A leading plus and the binary prefix are both accepted: 0b11 is 3.
    EXPECT_EQ(read(minimal() + alarm + "  severity: +0b11\n  message: !const x\n").alarm->severity,
              3);
    EXPECT_FALSE(read(minimal() + "description: null\nalarm: ~\nsubfolder:\n").description);
    // Any tag, even an unknown one, turns the null into the text "null".
    EXPECT_EQ(read(minimal() + "description: !x null\n").description, "null");
}

// Equality of two configurations must follow what was written where it matters and ignore pure
// spelling. Each pair below differs in one respect only, because both sides start from the minimal
// text.
TEST(SinkConfigReadingTest, ServerKeysOfDifferentValuesGiveDifferentConfigs) {
    const Config base = read(minimal());
    const auto with = [](const std::string& security) {
        return read(minimal() + "security:\n" + security);
    };
    // The lists compare in order, so swapping two modes gives a different configuration.
    EXPECT_NE(with("  modes: [SignAndEncrypt, Sign]\n"), with("  modes: [Sign, SignAndEncrypt]\n"));
    // Repeated entries are kept, not merged.
    EXPECT_EQ(with("  modes: [Sign, Sign]\n").server.security.modes,
              (std::vector{SecurityMode::Sign, SecurityMode::Sign}));
    EXPECT_EQ(with("  modes: [{Sign: ~}]\n"), with("  modes: [Sign]\n"));
    // An explicit empty list stays empty and does not fall back to the default policies, so it
    // also differs from the base.
    EXPECT_TRUE(with("  policies: []\n").server.security.policies.empty());
    EXPECT_NE(with("  policies: []\n"), base);
    // An empty dns_name is a value of its own, distinct from leaving the key out.
    EXPECT_NE(with("  dns_name: ''\n"), base);
    EXPECT_EQ(with("  dns_name: ''\n").server.security.dns_name, "");
    // Zero is accepted by the reader; the range check is only that of an unsigned 16-bit number.
    EXPECT_EQ(read(minimal() + "port: 0\n").server.port, 0);
    const auto store = [&](const std::string& fields) {
        return with("  certificate: {" + fields + "}\n");
    };
    const Config lower = store("path: /store, fingerprint: 0aff");
    // std::get also proves that a certificate map with a path and a fingerprint selects the
    // LoadFromStore alternative.
    const auto& certificate = std::get<LoadFromStore>(lower.server.security.certificate);
    // Two digits make a byte, so "0aff" becomes 0x0A, 0xFF. The upper-case spelling below gives
    // the same bytes and therefore an equal configuration.
    EXPECT_EQ(certificate.fingerprint, (std::vector<std::uint8_t>{0x0A, 0xFF}));
    // Accepting all client certificates has to be asked for; leaving the key out means false.
    EXPECT_FALSE(certificate.accept_all_client_certificates);
    EXPECT_EQ(store("path: /store, fingerprint: 0AFF"), lower);
    EXPECT_NE(store("path: /store, fingerprint: 0aff, accept_all_client_certificates: true"),
              lower);
    EXPECT_NE(store("path: /other, fingerprint: 0aff"), lower);
    // A trailing backslash after the Windows store location is dropped, so both spellings name the
    // same place.
    EXPECT_EQ(store("path: 'Cert:\\LocalMachine\\', fingerprint: ''"),
              store("path: 'Cert:\\LocalMachine', fingerprint: ''"));
    // A path that begins with the same letters in lower case is a directory.
    EXPECT_TRUE(std::get<LoadFromStore>(
                    store("path: 'cert:\\x', fingerprint: ab").server.security.certificate)
                    .path.directory_path() != nullptr);
}

// Checks message texts word for word, so any rewording in the reader shows up here. The order in
// which faults are found is pinned as well, through texts that contain more than one.
TEST(SinkConfigReadingTest, FaultsAreReportedWithTheReadersMessages) {
    // Every refused certificate entry gives this one message, whatever is wrong inside it; the
    // detail is kept in the error's cause, which the next test checks.
    const std::string untagged =
        "data did not match any variant of untagged enum CertificateConfig";
    // A valid beginning of an alarm that lacks severity and message, so each row can append its
    // own pair and fail on just that.
    const std::string alarm =
        "alarm:\n  observe: s/f\n  condition: D\n"
        "  acknowledged_condition: A\n";
    // An empty text has no document, but "---" starts one that is null and reads as a record
    // without keys, hence the missing node. With several faults, own keys win: "nodes: 1", "port:
    // x" and "node: i=x" together report the node id, although it comes last. A bad port is
    // likewise hidden by a missing node, and build_info is missed before application_info. Range
    // faults differ by key: -1 is an invalid value for port but an invalid type for severity. A
    // null array entry counts as an empty record, so its prefix is missing.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"", "EOF while parsing a value"},
        {"# only a comment\n", "EOF while parsing a value"},
        {minimal() + "---\n" + minimal(),
         "deserializing from YAML containing more than one document is not supported"},
        {"---\n", "missing field `node`"},
        {"- a\n", "invalid type: sequence, expected struct Config"},
        {"abc\n", R"(invalid type: string "abc", expected struct Config)"},
        {server_keys(), "missing field `node`"},
        {"node: i=1\n" + server_keys(), "missing field `browse_name`"},
        {"node: i=1\nbrowse_name: b\n" + server_keys(), "missing field `display_name`"},
        {own_keys() + "application_info: {uri: u, name: n}\n", "missing field `build_info`"},
        {own_keys(), "missing field `build_info`"},
        {own_keys() + "build_info: [a, b, c, d, e]\n", "missing field `application_info`"},
        {minimal() + "nodes: x\n", "unknown field `nodes`"},
        {minimal() + "Port: 4840\n", "unknown field `Port`"},
        {minimal() + "nodes: [!x y]\n",
         "untagged and internally tagged enums do not support enum input"},
        {minimal() + "node: i=2\n", "duplicate field `node`"},
        {minimal() + "build_info: [a, b, c, d, e]\n", "duplicate field `build_info`"},
        // Own keys fail at once; the server keys and unknown keys only at the end.
        {"nodes: 1\nport: x\nnode: i=x\n" + server_keys(),
         "Detected numeric NodeId but id is not a number"},
        {"port: '1'\n" + server_keys(), "missing field `node`"},
        {"port: 70000\n" + minimal(), "invalid value: integer `70000`, expected u16"},
        {"port: -1\n" + minimal(), "invalid value: integer `-1`, expected u16"},
        {"port: '4840'\n" + minimal(), R"(invalid type: string "4840", expected u16)"},
        {"port: 1.0\n" + minimal(), "invalid type: floating point `1.0`, expected u16"},
        {"port:\n" + minimal(), "invalid type: unit value, expected u16"},
        {minimal() + "security:\n", "invalid type: unit value, expected struct SecurityConfig"},
        {minimal() + "security: [~, [], [], ~, x]\n",
         "invalid length 5, expected 4 elements in sequence"},
        {minimal() + "security: {modes: [sign]}\n",
         "unknown variant `sign`, expected one of `None`, `Sign`, `SignAndEncrypt`"},
        {minimal() + "security: {policies: [None, Basic, x]}\n",
         "unknown variant `Basic`, expected one of `None`, `Basic128Rsa15`, `Basic256`, "
         "`Basic256Sha256`, `Aes128Sha256RsaOaep`"},
        {minimal() + "security: {policies: [3]}\n",
         "invalid type: integer `3`, expected string or map"},
        {minimal() + "security: {policies: }\n", "invalid type: unit value, expected a sequence"},
        {minimal() + "security: {policies: None}\n",
         R"(invalid type: string "None", expected a sequence)"},
        {minimal() + "security: {modes: [{Sign: , None: }]}\n",
         "invalid value: map, expected map with a single key"},
        {minimal() + "security: {modes: [{3: }]}\n",
         "invalid value: integer `3`, expected variant index 0 <= i < 3"},
        {minimal() + "security: {policies: [{5: }]}\n",
         "invalid value: integer `5`, expected variant index 0 <= i < 5"},
        {minimal() + "security: {modes: [{Sign: x}]}\n",
         R"(invalid type: string "x", expected unit variant)"},
        {minimal() + "security: {dns_name: 5}\n", "invalid type: integer `5`, expected a string"},
        {minimal() + "security: {certificate: CreateInMemorySelfSignedCertificate}\n", untagged},
        {minimal() + "security: {certificate: {}}\n", untagged},
        {minimal() + "security: {certificate: [/s, ab]}\n", untagged},
        {minimal() + "security: {certificate: {path: /s, fingerprint: ab, extra: 1}}\n", untagged},
        {minimal() + "security: {certificate: {path: /s}}\n", untagged},
        {minimal() + "security: {certificate: {path: 'Cert:\\Nowhere', fingerprint: ab}}\n",
         untagged},
        {minimal() + "security: {certificate: {path: /s, fingerprint: abc}}\n", untagged},
        {minimal() + "security: {certificate: {path: /s, fingerprint: zz}}\n", untagged},
        {minimal() + "security: {certificate: {path: /s, fingerprint: ab, "
                     "accept_all_client_certificates: 'true'}}\n",
         untagged},
        {own_keys() + "application_info: [u, n]\nbuild_info:\n  product_uri: u\n"
                      "  manufacturer_name: m\n  product_name: p\n  software_version: v\n"
                      "  build_number: 6120\n",
         "invalid type: integer `6120`, expected a string"},
        {own_keys() + "application_info: [u, n]\nbuild_info: [a, b]\n",
         "invalid length 2, expected struct BuildInfo with 5 elements"},
        {own_keys() + "build_info: [a, b, c, d, e]\napplication_info: [u]\n",
         "invalid length 1, expected struct ApplicationConfig with 2 elements"},
        {own_keys() + "build_info: [a, b, c, d, e]\napplication_info: {uri: u}\n",
         "missing field `name`"},
        {own_keys() + "build_info: [a, b, c, d, e]\napplication_info:\n",
         "invalid type: unit value, expected struct ApplicationConfig"},
        {minimal() + alarm + "  severity: 65536\n  message: !const m\n",
         "invalid value: integer `65536`, expected u16"},
        {minimal() + alarm + "  severity: -1\n  message: !const m\n",
         "invalid type: integer `-1`, expected u16"},
        {minimal() + alarm + "  severity: '500'\n  message: !const m\n",
         R"(invalid type: string "500", expected u16)"},
        {minimal() + alarm + "  severity: 1\n  message: {const: m}\n",
         "invalid type: map, expected a YAML tag starting with '!'"},
        {minimal() + alarm + "  severity: 1\n  message: [m]\n",
         "invalid type: sequence, expected a YAML tag starting with '!'"},
        {minimal() + alarm + "  severity: 1\n  message: const\n",
         "invalid type: unit variant, expected newtype variant"},
        {minimal() + alarm + "  severity: 1\n  message: text\n",
         "unknown variant `text`, expected `const` or `ref`"},
        {minimal() + alarm + "  severity: 1\n  message: !other m\n",
         "unknown variant `other`, expected `const` or `ref`"},
        {minimal() + alarm + "  severity: 1\n  message: !ref status\n",
         "The reference 'status' is invalid. It is missing the '/' separator between component "
         "and field name"},
        {minimal() + alarm + "  severity: 1\n", "missing field `message`"},
        {minimal() + "alarm: {message: !const m}\n", "missing field `observe`"},
        {minimal() + "alarm: {observe: 1abc/x}\n",
         "The identifier '1abc' is not a valid ComponentId. IDs must start with a ASCII "
         "alphabetic character or '_'"},
        {minimal() + "alarm: {observe: /x}\n", "The given identifier was empty"},
        {minimal() + "alarm: {observe: a-b/x}\n",
         "The identifier 'a-b' is not a valid ComponentId. IDs must be valid C++ identifiers"},
        {minimal() + "alarm: x\n", R"(invalid type: string "x", expected struct AlarmConfig)"},
        {minimal() + "subfolder: {browse_name: b}\n", "missing field `prefix`"},
        {minimal() + "subfolder: [p]\n", "invalid type: sequence, expected struct SubFolderConfig"},
        {minimal() + "subfolder: {prefix: a, prefix: b}\n", "duplicate field `prefix`"},
        {minimal() + "array_fields: null\n", "invalid type: unit value, expected a sequence"},
        {minimal() + "array_fields: ~\n", "invalid type: unit value, expected a sequence"},
        {minimal() + "array_fields:\n  -\n", "missing field `prefix`"},
        {minimal() + "array_fields: [x]\n",
         R"(invalid type: string "x", expected struct ArrayFieldConfig)"},
        {minimal() + "array_fields: [{prefix: p, data_type: nodeid}]\n",
         "unknown variant `nodeid`, expected `String` or `NodeId`"},
        {server_keys() + "node: i=1\nbrowse_name: b\ndisplay_name: [x]\n",
         "invalid type: sequence, expected a string"},
    };
    // Enum indexes are valid only as map keys: a bare 3 in policies is a wrong type, while {3: }
    // in modes is out of range, since the three modes have the indexes 0 to 2. With five policies
    // the first refused index is 5.
    for (const auto& [text, expected] : rows) {
        SCOPED_TRACE(text);
        // A text that is wrongly accepted yields "ok" and so fails the comparison with the
        // expected message.
        EXPECT_EQ(message(text), expected);
    }
}

// The fixed text of a refused certificate entry comes first; why the store
// record was refused follows as its cause, so that the error chain shows it.
TEST(SinkConfigReadingTest, RefusedCertificateEntryKeepsItsReasonAsTheCause) {
    // The causes start with the key inside the certificate record, or with no key when the record
    // as a whole has the wrong form. "abc" fails because three digits cannot be paired into bytes.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"{path: /s, fingerprint: abc}",
         R"(fingerprint: invalid value: string "abc", expected hexadecimal digits, two per byte)"},
        {"{path: /s}", "missing field `fingerprint`"},
        {"{path: /s, fingerprint: ab, extra: 1}", "extra: unknown field `extra`"},
        {"{path: 'Cert:\\Nowhere', fingerprint: ab}",
         "path: Not a Windows Certificate Store location: Cert:\\Nowhere"},
        {"{path: /s, fingerprint: ab, accept_all_client_certificates: 'true'}",
         R"(accept_all_client_certificates: invalid type: string "true", expected a boolean)"},
        {"[/s, ab]", "invalid type: sequence, expected struct LoadFromStore"},
    };
    for (const auto& [certificate, cause] : rows) {
        SCOPED_TRACE(certificate);
        // The entry under test is always the value of certificate, so all rows share one position
        // and one outer message.
        const auto config = parse_opcua_sink_config(
            minimal().append("security:\n  certificate: ").append(certificate).append("\n"));
        // Must stop the test on success, because the lines below read the error.
        ASSERT_FALSE(config);
        EXPECT_EQ(to_string(config.error()),
                  "security.certificate: data did not match any variant of untagged enum "
                  "CertificateConfig at line 14 column 16");
        // Only the beginning is compared, as long as the expected text, so whatever the cause says
        // after it does not matter here.
        EXPECT_EQ(config.error().cause().text().substr(0, cause.size()), cause);
    }
}

// Both node and parent_node pass on the node id parser's own message instead of a general one.
TEST(SinkConfigReadingTest, NodeIdsAreReadThroughTheParser) {
    // A null node is handed to the parser and refused as invalid text, whereas a map is refused
    // earlier by its type. GUID and opaque ids (g= and b=) are not supported, although OPC UA
    // defines them. A namespace index must fit 16 bits, so 70000 fails, and "ns=1s=a" fails for
    // want of the semicolon after the index.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"node:\n", "Invalid string input"},
        {"node: ~\n", "Invalid string input"},
        {"node: i\n", "Invalid string input"},
        {"node: g=09087e75-8e5e-499b-954f-f2a9603db28a\n", "Invalid string input"},
        {"node: b=YWJj\n", "Invalid string input"},
        {"node: NodeId(ns=1;s=a\n", "Detected NodeId string but missing closing bracket"},
        {"node: ns=1s=a\n", "Detected namespace but did not find delimiter"},
        {"node: ns=70000;i=1\n", "Could not parse namespace index"},
        {"node: i=x\n", "Detected numeric NodeId but id is not a number"},
        {"node: {i: 1}\n",
         "invalid type: map, expected an OPC UA NodeId string representation "
         "according to OPC UA Part 6 - 5.3.1.10 "
         "(https://reference.opcfoundation.org/Core/Part6/v105/docs/5.3.1.10)"},
        {"parent_node: x\nnode: i=1\n", "Invalid string input"},
    };
    for (const auto& [node, expected] : rows) {
        SCOPED_TRACE(node);
        // The row's text comes first and all other required keys follow, so the node id is the
        // only possible fault.
        EXPECT_EQ(message(std::string(node)
                              .append("browse_name: b\ndisplay_name: d\n")
                              .append(server_keys())),
                  expected);
    }
    // The whole display text carries the key path and the position.
    const auto located = parse_opcua_sink_config(minimal() + "alarm:\n  observe: x\n");
    // Ends the test if the text was accepted, since there would be no error to print.
    ASSERT_FALSE(located);
    EXPECT_EQ(to_string(located.error()),
              "alarm.observe: The reference 'x' is invalid. It is missing the '/' separator "
              "between component and field name at line 14 column 12");
}

}  // namespace
}  // namespace vantic_sink_opcua
