/*
 * Checks how the YAML configuration is read into Settings and written back. Most tests put a small
 * document together, send it through parse and read_settings, and compare either the resulting
 * fields or the beginning of the error text. The later ones go the other way: they write a
 * Settings tree as YAML and read it again, which must give an equal tree. Two sets of defaults
 * matter here, one for keys missing from a file and one for the printed example, and they are not
 * the same.
 */
#include "mevra_opcua_server/settings.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "dvk_yaml/parse.hpp"

namespace mevra_opcua_server {
namespace {

// The smallest document that is accepted. It ends with a newline inside the mevra section, so a
// test can append lines indented by two spaces to continue that section, or unindented ones to
// open another.
constexpr std::string_view kMevra = "mevra:\n  address: http://monitor\n  api_key: key\n";

// Errors of the YAML parser and errors of the settings reader come back through the same result
// type, so the tests need not tell them apart.
dvk_yaml::Result<Settings> read(std::string_view text) {
    auto node = dvk_yaml::parse(text);
    if (!node) {
        return dvk_common::unexpected(node.error());
    }
    return read_settings(*node);
}

// Gives a fixed text for a document that is accepted. A test expecting a refusal then fails with a
// readable message and never asks a successful result for its error.
std::string error_text(std::string_view text) {
    auto settings = read(text);
    return settings ? std::string("no error") : dvk_yaml::to_string(settings.error());
}

// These are the values for keys that a file leaves out. The unencrypted endpoint is off here, so
// it has to be switched on explicitly in a configuration.
TEST(SettingsTest, OnlyTheMevraSectionGivesTheDefaults) {
    auto settings = read(kMevra);
    ASSERT_TRUE(settings.has_value()) << dvk_yaml::to_string(settings.error());
    EXPECT_EQ(settings->opcua, OpcUaSettings::default_value());
    EXPECT_EQ(settings->opcua.port, 4840);
    EXPECT_FALSE(settings->opcua.enable_unencrypted_endpoint);
    EXPECT_EQ(settings->opcua.browse_name.text, "%TYPE");
    EXPECT_EQ(settings->opcua.display_name.text, "%NAME");
    EXPECT_EQ(settings->opcua.node_id.text, "%ID");
    EXPECT_EQ(settings->logging, dvk_logger::Config{});
    EXPECT_EQ(settings->export_, FileExportSettings{});
    // Missing tags stay unset, which is different from an empty list.
    EXPECT_FALSE(settings->mevra.app_server.tags);
    EXPECT_EQ(settings->mevra.update_interval, 30U);
    EXPECT_EQ(settings->mevra.tag_check_interval, 600U);
    EXPECT_FALSE(settings->mevra.disable_tag_inheritance);
    EXPECT_EQ(settings->mevra.app_server.api.address.text(), "http://monitor/");
    EXPECT_EQ(settings->mevra.app_server.api.api_key, "key");
}

// Sets keys of all sections to values that differ from the defaults, so a key that is not read
// shows up as a default. The unknown key "colour" is accepted and ignored.
TEST(SettingsTest, ReadsEveryKey) {
    auto settings =
        read(std::string(kMevra) +
             "  tags: [a, b]\n  allow_invalid_certificates: true\n"
             "  update_interval: 5\n  disable_tag_inheritance: true\n"
             "  tag_check_interval: 60\n  colour: red\n"
             "opcua:\n  port: 4841\n  dns_name: host\n  enable_unencrypted_endpoint: true\n"
             "  certificate: {store_path: /srv/pki, fingerprint: AB01, "
             "accept_all_client_certificates: true}\n"
             "  browse_name: b\n  display_name: d\n  node_id: n\n"
             "export: {path: /tmp/nodes.csv, enable: true}\n"
             "logging: {console: {level: info}}\n");
    ASSERT_TRUE(settings.has_value()) << dvk_yaml::to_string(settings.error());
    const OpcUaSettings& opcua = settings->opcua;
    EXPECT_EQ(opcua.port, 4841);
    EXPECT_EQ(opcua.dns_name, "host");
    EXPECT_TRUE(opcua.enable_unencrypted_endpoint);
    EXPECT_EQ(opcua.certificate.store_path,
              dvk_certificate_manager::StoreLocation::directory("/srv/pki"));
    // Two hex digits make one byte, so "AB01" becomes the two bytes 0xab and 0x01.
    EXPECT_EQ(opcua.certificate.fingerprint, (std::vector<std::uint8_t>{0xab, 0x01}));
    EXPECT_TRUE(opcua.certificate.accept_all_client_certificates);
    EXPECT_EQ(opcua.browse_name.text, "b");
    EXPECT_EQ(opcua.display_name.text, "d");
    EXPECT_EQ(opcua.node_id.text, "n");
    EXPECT_EQ(settings->mevra.app_server.tags, (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(settings->mevra.app_server.api.allow_invalid_certificates);
    EXPECT_EQ(settings->mevra.update_interval, 5U);
    EXPECT_TRUE(settings->mevra.disable_tag_inheritance);
    EXPECT_EQ(settings->mevra.tag_check_interval, 60U);
    EXPECT_EQ(settings->export_, (FileExportSettings{"/tmp/nodes.csv", true}));
    EXPECT_EQ(settings->logging.console.level, dvk_tracing::LevelFilter::Info);
}

// A section that is present but incomplete is filled up key by key. Setting only the port must not
// reset or change the others, which is why the whole struct is compared.
TEST(SettingsTest, AbsentKeysOfOpcUaKeepTheirDefaults) {
    auto settings = read(std::string(kMevra) + "opcua:\n  port: 4841\n  colour: blue\n");
    ASSERT_TRUE(settings.has_value()) << dvk_yaml::to_string(settings.error());
    OpcUaSettings expected = OpcUaSettings::default_value();
    expected.port = 4841;
    EXPECT_EQ(settings->opcua, expected);
}

// The three ways YAML has to write a null are all covered: the tilde, the word, and nothing after
// the colon. For optional keys each counts as not given. Keys that are not optional refuse a null,
// as the cases further down show.
TEST(SettingsTest, NullMeansAbsentForOptionalKeys) {
    auto settings = read(std::string(kMevra) +
                         "  tags: ~\n"
                         "opcua:\n  dns_name: null\n  certificate:\n    store_path:\n"
                         "    fingerprint: null\n");
    ASSERT_TRUE(settings.has_value()) << dvk_yaml::to_string(settings.error());
    EXPECT_EQ(settings->opcua, OpcUaSettings::default_value());
    EXPECT_FALSE(settings->mevra.app_server.tags);
}

// Quotes make a YAML scalar a string, whatever it looks like. The fingerprint '1234' is therefore
// read as hex digits and gives 0x12 and 0x34, not the number 1234. The unquoted forms are refused,
// see the cases below.
TEST(SettingsTest, TextSettingsTakeNumbersAndBooleansInQuotes) {
    auto settings = read(std::string(kMevra) +
                         "  tags: ['7', 'true']\n"
                         "opcua:\n  dns_name: '7'\n  browse_name: 'true'\n  display_name: '1.5'\n"
                         "  node_id: '12'\n  certificate: {store_path: '12', fingerprint: '1234'}\n"
                         "export: {path: '7'}\n");
    ASSERT_TRUE(settings.has_value()) << dvk_yaml::to_string(settings.error());
    EXPECT_EQ(settings->opcua.dns_name, "7");
    EXPECT_EQ(settings->opcua.browse_name.text, "true");
    EXPECT_EQ(settings->opcua.display_name.text, "1.5");
    EXPECT_EQ(settings->opcua.node_id.text, "12");
    EXPECT_EQ(settings->opcua.certificate.store_path,
              dvk_certificate_manager::StoreLocation::directory("12"));
    EXPECT_EQ(settings->opcua.certificate.fingerprint, (std::vector<std::uint8_t>{0x12, 0x34}));
    EXPECT_EQ(settings->mevra.app_server.tags, (std::vector<std::string>{"7", "true"}));
    EXPECT_EQ(settings->export_.path, "7");
}

TEST(SettingsTest, RefusesWithTheKeyNamed) {
    // Each message begins with the path of the key, and list entries carry an index counted from
    // zero: the 7 in [a, 7] is tags[1]. A section written as "opcua:" with nothing behind it is a
    // null and refused, while leaving it out gives the defaults. The port 70000 does not fit into
    // 16 bits. The two interval cases lie just outside the range that the first of them names: 0
    // below it and 18446744073709552 above.
    const std::pair<std::string, std::string_view> cases[] = {
        {"opcua: {}", "missing field `mevra`"},
        {"mevra: {}", "mevra: missing field `address`"},
        {"mevra: {api_key: k}", "mevra: missing field `address`"},
        {"mevra: {address: http://x}", "mevra: missing field `api_key`"},
        {std::string(kMevra) + "opcua:\n", "opcua: invalid type: unit value, expected struct"},
        {std::string(kMevra) + "opcua: {port: null}", "opcua.port: invalid type: unit value"},
        {std::string(kMevra) + "opcua: {port: 70000}",
         "opcua.port: invalid value: integer, expected u16"},
        {std::string(kMevra) + "opcua: {port: '4841'}",
         "opcua.port: invalid type: string, expected u16"},
        {std::string(kMevra) + "opcua: {certificate: {fingerprint: abc}}",
         "opcua.certificate.fingerprint: Odd number of digits"},
        {std::string(kMevra) + "opcua: {certificate: {fingerprint: zz}}",
         "opcua.certificate.fingerprint: Invalid character 'z' at position 0"},
        {std::string(kMevra) + "opcua: {browse_name: null}",
         "opcua.browse_name: invalid type: unit value, expected a string"},
        {std::string(kMevra) + "  update_interval: 0",
         "mevra.update_interval: invalid value: integer, expected a number of seconds from 1 to "
         "18446744073709551"},
        {std::string(kMevra) + "  tag_check_interval: 18446744073709552",
         "mevra.tag_check_interval: invalid value: integer, expected a number of seconds"},
        {std::string(kMevra) + "  tags: {a: 1}", "mevra.tags: invalid type: map"},
        {std::string(kMevra) + "export: {enable: 'yes'}",
         "export.enable: invalid type: string, expected a boolean"},
        // A text setting takes a number or a Boolean only in quotes.
        {std::string(kMevra) + "opcua: {dns_name: 7}",
         "opcua.dns_name: invalid type: integer, expected a string"},
        {std::string(kMevra) + "opcua: {browse_name: true}",
         "opcua.browse_name: invalid type: boolean, expected a string"},
        {std::string(kMevra) + "opcua: {display_name: 1.5}",
         "opcua.display_name: invalid type: floating point, expected a string"},
        {std::string(kMevra) + "opcua: {node_id: 12}",
         "opcua.node_id: invalid type: integer, expected a string"},
        {std::string(kMevra) + "  tags: [a, 7]",
         "mevra.tags[1]: invalid type: integer, expected a string"},
        {std::string(kMevra) + "  tags: [false]",
         "mevra.tags[0]: invalid type: boolean, expected a string"},
        {std::string(kMevra) + "opcua: {certificate: {store_path: 12}}",
         "opcua.certificate.store_path: invalid type: integer `12`, expected a string"},
        {std::string(kMevra) + "opcua: {certificate: {fingerprint: 1234}}",
         "opcua.certificate.fingerprint: invalid type: integer `1234`, expected a string"},
        {std::string(kMevra) + "export: {path: 7}",
         "export.path: invalid type: integer, expected a string"},
    };
    for (const auto& [yaml, message] : cases) {
        SCOPED_TRACE(yaml);
        // With 0 as the start position rfind looks at the beginning only, so this asks whether the
        // text starts with the message. Some expected messages are therefore shorter than the full
        // text.
        EXPECT_EQ(error_text(yaml).rfind(message, 0), 0U) << error_text(yaml);
    }
}

// Error texts may end up in logs, so a wrongly typed key or password-like value must not be
// repeated in them. Each pair holds a document that is refused and the part of it that must not
// appear.
TEST(SettingsTest, MessagesNameKeyAndKindButNeverTheValue) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"mevra: {address: http://x, api_key: 12345678}", "12345678"},
        {"mevra: {address: 'http://bad host', api_key: k}", "bad host"},
        {"mevra: {address: http://x, api_key: k}\nopcua: {port: secret-ish}", "secret-ish"},
        {"mevra: {address: http://x, api_key: k, tags: [[hidden]]}", "hidden"},
        {"mevra: {address: http://x, api_key: k, tags: [a, 12345678]}", "12345678"},
        {"mevra: {address: http://x, api_key: k}\nlogging: {console: {level: 31337}}", "31337"},
        {"mevra: {address: http://x, api_key: k}\nlogging: {console: {level: s3cr3t}}", "s3cr3t"},
    };
    for (const auto& [yaml, value] : cases) {
        SCOPED_TRACE(yaml);
        const std::string text = error_text(yaml);
        // Without this check a document that is accepted would pass, because "no error" does not
        // contain the value either.
        EXPECT_NE(text, "no error");
        EXPECT_EQ(text.find(value), std::string::npos) << text;
    }
    // Leaving out the value must not make the message useless: it still names the key and what was
    // expected.
    EXPECT_EQ(error_text("mevra: {address: 'http://bad host', api_key: k}")
                  .rfind("mevra.address: invalid value: string, expected", 0),
              0U);
}

// Upper and lower case digits are read alike, and writing gives lower case. The length is checked
// before the digits, so "zzz" is reported as odd and not for its first character. Positions count
// characters from zero: in "0g" the wrong one is at 1.
TEST(SettingsTest, FingerprintTexts) {
    EXPECT_EQ(deserialize_fingerprint("AB01"), (std::vector<std::uint8_t>{0xab, 0x01}));
    EXPECT_EQ(deserialize_fingerprint("ab01"), (std::vector<std::uint8_t>{0xab, 0x01}));
    // An empty text is valid and gives an empty list of bytes, which is not the same as a
    // fingerprint that is not set.
    EXPECT_EQ(deserialize_fingerprint("").value(), std::vector<std::uint8_t>{});
    EXPECT_EQ(deserialize_fingerprint("abc").error(), "Odd number of digits");
    EXPECT_EQ(deserialize_fingerprint("zz").error(), "Invalid character 'z' at position 0");
    EXPECT_EQ(deserialize_fingerprint("0g").error(), "Invalid character 'g' at position 1");
    EXPECT_EQ(deserialize_fingerprint("zzz").error(), "Odd number of digits");
    EXPECT_EQ(serialize_fingerprint({0xab, 0x01}), "ab01");
}

// The printed example must be a file the program accepts, and it must mean exactly the default
// settings.
TEST(SettingsTest, TheExampleReadsBackAsTheDefault) {
    auto text = settings_to_yaml(Settings::default_value());
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(read(*text), Settings::default_value());
    // The example switches the unencrypted endpoint on, while a file without the key leaves it
    // off. The written text therefore has to contain the key, or reading it back would give a
    // different tree.
    EXPECT_TRUE(Settings::default_value().opcua.enable_unencrypted_endpoint);
    EXPECT_EQ(Settings::default_value().logging.file->directory, "/var/log/mevra-opcua-server");

    std::ostringstream out;
    ASSERT_TRUE(print_config_file_example(out).has_value());
    // The example is the plain YAML text with one more newline at the end.
    EXPECT_EQ(out.str(), *text + "\n");
}

// Changes the fields that are easiest to lose on the way: optional ones, bytes written as hex, and
// a text that looks like a number.
TEST(SettingsTest, AWrittenTreeReadsBack) {
    Settings settings = Settings::default_value();
    settings.opcua.certificate.fingerprint = std::vector<std::uint8_t>{0xab, 0x01};
    settings.opcua.certificate.store_path =
        dvk_certificate_manager::StoreLocation::directory("/srv/pki");
    settings.opcua.dns_name = "host";
    // An unset list must be left out of the text, not written as an empty one, so that it is still
    // unset after reading.
    settings.mevra.app_server.tags.reset();
    // A key made of digits only has to be written so that it is read as a string again, since an
    // unquoted number is refused for this setting.
    settings.mevra.app_server.api.api_key = "0123";
    settings.export_ = {"/tmp/x.csv", true};
    auto text = settings_to_yaml(settings);
    ASSERT_TRUE(text.has_value());
    EXPECT_NE(text->find("fingerprint: ab01\n"), std::string::npos) << *text;
    // No other key contains "tags"; tag_check_interval, for instance, does not match, so the
    // search finds the list itself.
    EXPECT_EQ(text->find("tags"), std::string::npos) << *text;
    EXPECT_EQ(read(*text), settings);
}

TEST(SettingsTest, APathThatIsNotUtf8CannotBeWritten) {
    Settings settings = Settings::default_value();
    // The byte 0xff cannot occur in valid UTF-8. Such a path is fine in memory, but writing it has
    // to fail with an error and must not produce altered text.
    settings.export_.path = "\xff.csv";
    EXPECT_EQ(dvk_yaml::to_string(settings_to_yaml(settings).error()),
              "path contains invalid UTF-8 characters");
}

TEST(SettingsTest, DebugTextHidesTheKey) {
    const std::string text = to_debug_string(Settings::default_value());
    EXPECT_EQ(text.find("ds-gsmfe-nwoufo-awr"), std::string::npos) << text;
    // The mask has to be present as well. This shows that the field is still printed and only its
    // value is hidden.
    EXPECT_NE(text.find("******"), std::string::npos) << text;
    // Only the beginning is compared, up to the browse name. Values that are not set are printed
    // as None, and the port and the endpoint flag show the defaults of the example.
    EXPECT_EQ(text.rfind("Settings { opcua: OpcUaSettings { port: 4840, "
                         "enable_unencrypted_endpoint: true, dns_name: None, certificate: "
                         "OpcUaCertificateSettings { store_path: None, fingerprint: None, "
                         "accept_all_client_certificates: false }, browse_name: "
                         "BrowseNameTemplate(\"%TYPE\")",
                         0),
              0U)
        << text;
}

}  // namespace
}  // namespace mevra_opcua_server
