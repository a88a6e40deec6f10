/*
 * Checks the readers that turn a parsed tree into C++ values: scalars, lists and whole records.
 * The sample records are filled field by field through read_fields or read_record, and a failure
 * travels up as a Result, gaining its path on the way. Since read_fields returns the entries it
 * did not use, a second call can read another record from the same mapping. The helper
 * read_text_with joins parsing and reading, and the tables compare either the value or the full
 * error text, so wording, path and position are all fixed. The last tests cover records that may
 * also be written as sequences.
 */
#include "dvk_yaml/read.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dvk_yaml/parse.hpp"

namespace {

using dvk_yaml::Node;
using dvk_yaml::Result;

// A record shaped like the source configurations: an own key, and the keys
// of an embedded connection record in the same mapping.
struct Device {
    std::uint32_t device_id = 0;
    std::string address;
    std::string api_key;
    bool allow_invalid_certificates = false;
    // The tests compare whole records with this, so a field wrongly left at its default shows up
    // too.
    friend bool operator==(const Device&, const Device&) = default;
};

Result<Device> read_device(const Node& root) {
    Device device;
    // The first pass takes only the record's own key and returns the remaining entries. The
    // struct's name ends up in the message when the root is not a mapping.
    auto rest = dvk_yaml::read_fields(
        root, "struct Device",
        {dvk_yaml::required_field("device_id", device.device_id, dvk_yaml::read_u32)});
    if (!rest) {
        return dvk_common::unexpected(rest.error());
    }
    // The second pass reads the embedded keys from what the first set aside, so its faults come
    // out only once device_id is in order. What is left after it are unknown keys, and they are
    // dropped.
    auto unused = dvk_yaml::read_fields(
        *rest, {
                   dvk_yaml::required_field("address", device.address, dvk_yaml::read_string),
                   dvk_yaml::required_field("api_key", device.api_key, dvk_yaml::read_string),
                   dvk_yaml::optional_field("allow_invalid_certificates",
                                            device.allow_invalid_certificates, dvk_yaml::read_bool),
               });
    if (!unused) {
        return dvk_common::unexpected(unused.error());
    }
    return device;
}

// The return type is the reader's own Result, so a parse error and a read error leave the same
// way. The parsed document is gone when the call returns, so a reader must hand back values that
// own their data, not pointers into the nodes.
template <class Reader>
auto read_text_with(const std::string& text, Reader reader)
    -> decltype(reader(std::declval<const Node&>())) {
    auto document = dvk_yaml::parse(text);
    if (!document) {
        return dvk_common::unexpected(document.error());
    }
    return reader(*document);
}

// The value or the error's display text.
template <class T>
std::string outcome(const Result<T>& result) {
    return result ? "ok" : to_string(result.error());
}

// Holds the required embedded keys but not device_id, so a complete record needs that line in
// front.
std::string connection() {
    return "address: http://monitor\napi_key: k\n";
}

TEST(YamlRecordReading, ReadsOwnAndEmbeddedKeysInAnyOrderIgnoringUnknownOnes) {
    const Device expected{7, "http://monitor", "k", false};
    EXPECT_EQ(read_text_with("device_id: 7\n" + connection(), read_device), expected);
    EXPECT_EQ(
        read_text_with("{api_key: k, 'device_id': 7, \"address\": http://monitor}", read_device),
        expected);
    // 4294967295 is the largest u32. The unknown keys bring nested lists, a tagged value and an
    // integer key, and none of them disturbs the reading, because read_device passes no check for
    // entries set aside.
    const Device allowed{4294967295U, "http://monitor", "k", true};
    EXPECT_EQ(read_text_with("zzz: [1, {a: [b, {c: d}]}]\n"
                             "api_key: k\n"
                             "other: {x: !tag [1]}\n"
                             "address: http://monitor\n"
                             "7: seven\n"
                             "device_id: 4294967295\n"
                             "allow_invalid_certificates: true\n",
                             read_device),
              allowed);
    // The parser has already replaced the alias, so the reader sees a 7, and the unknown key that
    // holds the anchor is ignored.
    EXPECT_EQ(read_text_with("v: &v 7\ndevice_id: *v\n" + connection(), read_device)->device_id,
              7U);
}

TEST(YamlRecordReading, ReportsTheFirstFaultWithItsFixedText) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "EOF while parsing a value"},
        {"device_id: 1\n---\ndevice_id: 2\n",
         "deserializing from YAML containing more than one document is not supported"},
        {"---\n", "missing field `device_id` at line 2 column 1"},
        {"5", "invalid type: integer `5`, expected struct Device"},
        {"abc", R"(invalid type: string "abc", expected struct Device)"},
        {"~", "invalid type: unit value, expected struct Device"},
        {"- device_id: 1", "invalid type: sequence, expected struct Device"},
        {connection(), "missing field `device_id`"},
        {"Device_id: 1\n" + connection(), "missing field `device_id`"},
        {"device_id: 1\n", "missing field `address`"},
        {"device_id: 1\naddress: a\n", "missing field `api_key`"},
        {"device_id: 1\ndevice_id: 1\n" + connection(),
         "duplicate field `device_id` at line 2 column 1"},
        {"address: a\naddress: b\napi_key: k\ndevice_id: x\n",
         R"(device_id: invalid type: string "x", expected u32 at line 4 column 12)"},
        {"address: a\naddress: b\napi_key: k\ndevice_id: 1\n",
         "duplicate field `address` at line 2 column 1"},
        {"device_id: 4294967296\n" + connection(),
         "device_id: invalid value: integer `4294967296`, expected u32 at line 1 column 12"},
        {"device_id: -1\n",
         "device_id: invalid type: integer `-1`, expected u32 at line 1 column 12"},
        {"device_id: '5'\n",
         R"(device_id: invalid type: string "5", expected u32 at line 1 column 12)"},
        {"device_id: 1.5\n",
         "device_id: invalid type: floating point `1.5`, expected u32 at line 1 column 12"},
        {"device_id: true\n",
         "device_id: invalid type: boolean `true`, expected u32 at line 1 column 12"},
        {"device_id: ~\n", "device_id: invalid type: unit value, expected u32 at line 1 column 12"},
        {"device_id:\n", "device_id: invalid type: unit value, expected u32 at line 1 column 11"},
        {"device_id: [1]\n", "device_id: invalid type: sequence, expected u32 at line 1 column 12"},
        {"device_id: {a: 1}\n", "device_id: invalid type: map, expected u32 at line 1 column 12"},
        {"device_id: 1\naddress: a\napi_key: 12345\n",
         "api_key: invalid type: integer `12345`, expected a string at line 3 column 10"},
        {"device_id: 1\naddress: ~\napi_key: k\n",
         "address: invalid type: unit value, expected a string at line 2 column 10"},
        {"device_id: 1\nallow_invalid_certificates: \"true\"\n" + connection(),
         R"(allow_invalid_certificates: invalid type: string "true", expected a boolean at line 2 column 29)"},
        {"allow_invalid_certificates: 1\ndevice_id: x\n" + connection(),
         R"(device_id: invalid type: string "x", expected u32 at line 2 column 12)"},
        {"[a]: 1\ndevice_id: 1\n", "invalid type: sequence, expected field identifier"},
        {"device_id: 1\n? {a: 1}\n: 2\n",
         "invalid type: map, expected field identifier at line 2 column 3"},
    };
    for (const auto& [text, message] : cases) {
        EXPECT_EQ(outcome(read_text_with(text, read_device)), message) << text;
    }
}

TEST(YamlRecordReading, EmbeddedRecordTakesOnlyKeysThatAreTexts) {
    // The own reading matches any scalar key by its text; the reading of the
    // entries set aside wants keys that are texts, so a plain true is no "true".
    std::string own;
    std::string embedded;
    const auto root = dvk_yaml::parse("true: a\n1: b\n");
    ASSERT_TRUE(root);
    auto rest = dvk_yaml::read_fields(*root, "struct X",
                                      {dvk_yaml::optional_field("true", own, dvk_yaml::read_text)});
    ASSERT_TRUE(rest);
    EXPECT_EQ(own, "a");
    ASSERT_EQ(rest->entries().size(), 1U);
    // The key `1` resolves to an integer, so the field named "1" is not found. Being optional, it
    // leaves embedded as it was, and the entry stays among the unused ones.
    auto unused = dvk_yaml::read_fields(
        *rest, {dvk_yaml::optional_field("1", embedded, dvk_yaml::read_text)});
    ASSERT_TRUE(unused);
    EXPECT_EQ(embedded, "");
    EXPECT_EQ(unused->entries().size(), 1U);
}

// A record with lists, defaults, optional values and nested records.
struct Item {
    std::string prefix;
    // This default holds when the key is absent, because an optional field then leaves its target
    // untouched.
    std::string separator = "|";
    friend bool operator==(const Item&, const Item&) = default;
};

// Takes a node and returns a Result, so it can be passed to list_of. Its errors know nothing of
// the item's place in the list; `items[1]` is put in front on the way out.
Result<Item> read_item(const Node& node) {
    Item item;
    auto rest = dvk_yaml::read_fields(
        node, "struct Item",
        {dvk_yaml::required_field("prefix", item.prefix, dvk_yaml::read_text),
         dvk_yaml::optional_field("separator", item.separator, dvk_yaml::read_text)});
    if (!rest) {
        return dvk_common::unexpected(rest.error());
    }
    return item;
}

struct Summary {
    std::vector<std::string> tags;
    std::optional<std::string> description;
    std::vector<Item> items;
    friend bool operator==(const Summary&, const Summary&) = default;
};

// Local tags are refused in entries that are set aside.
Result<void> refuse_local_tags(const dvk_yaml::Entry& entry) {
    // Only the value is searched, down through nested nodes. The error gets the tagged node's
    // position, and read_fields adds the key, which gives `other: tagged`.
    if (const Node* tagged = dvk_yaml::find_local_tag(entry.value)) {
        return dvk_common::unexpected(dvk_yaml::Error::custom("tagged").at(*tagged));
    }
    return {};
}

Result<Summary> read_summary(const Node& root) {
    Summary summary;
    // The check passed last sees only entries that match no listed field. So `!x null` is accepted
    // for description, while a tag below `other` is refused.
    auto rest = dvk_yaml::read_fields(
        root, "struct Summary",
        {
            dvk_yaml::required_field("tags", summary.tags, dvk_yaml::read_text_list),
            dvk_yaml::optional_field("description", summary.description,
                                     dvk_yaml::or_none(dvk_yaml::read_text)),
            dvk_yaml::optional_field("items", summary.items, dvk_yaml::list_of(read_item)),
        },
        refuse_local_tags);
    if (!rest) {
        return dvk_common::unexpected(rest.error());
    }
    return summary;
}

TEST(YamlRecordReading, ReadsListsOptionalValuesAndNestedRecords) {
    // Elements of tags are read as written: 7 and `~` keep their spelling. A key with nothing
    // behind it gives an empty list for tags and no value for description. Both `'null'` and `!x
    // null` give the text "null", because is_none holds for neither.
    const std::vector<std::pair<std::string, Summary>> cases = {
        {"tags:\n", {}},
        {"tags: []\n", {}},
        {"tags: [7, a, ~, 'q', '']\n", {{"7", "a", "~", "q", ""}}},
        {"tags: [a, b]\ndescription:\n", {{"a", "b"}}},
        {"tags: [a]\ndescription: null\n", {{"a"}}},
        {"tags: [a]\ndescription: 'null'\n", {{"a"}, "null"}},
        {"tags: [a]\ndescription: !x null\n", {{"a"}, "null"}},
        {"tags: [a]\nitems:\n  - prefix: p\n  - {prefix: q, separator: ','}\n",
         {{"a"}, std::nullopt, {{"p", "|"}, {"q", ","}}}},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(read_text_with(text, read_summary), expected) << text;
    }
}

TEST(YamlRecordReading, PlacesErrorsOfNestedValuesByTheirPath) {
    // A missing field is placed at the record that lacks it, a repeated one at its second key: in
    // `items: [{prefix: p, prefix: q}]` that is column 21. A dash with nothing behind it is an
    // empty record, so the item lacks prefix. An explicit `~` is not an empty list, unlike a value
    // left out.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"tags: abc\n",
         R"(tags: invalid type: string "abc", expected a sequence at line 1 column 7)"},
        {"tags: ~\n", "tags: invalid type: unit value, expected a sequence at line 1 column 7"},
        {"tags: [a, [b]]\n",
         "tags[1]: invalid type: sequence, expected a string at line 1 column 11"},
        {"tags: [a, {b: c}]\n",
         "tags[1]: invalid type: map, expected a string at line 1 column 11"},
        {"tags: []\nitems: [{prefix: p}, {}]\n",
         "items[1]: missing field `prefix` at line 2 column 22"},
        {"tags: []\nitems:\n  - prefix: p\n  -\n",
         "items[1]: missing field `prefix` at line 4 column 4"},
        {"tags: []\nitems:\n- prefix: [x]\n",
         "items[0].prefix: invalid type: sequence, expected a string at line 3 column 11"},
        {"tags: []\nitems: [{prefix: p, prefix: q}]\n",
         "items[0]: duplicate field `prefix` at line 2 column 21"},
        {"tags: []\nitems: [x]\n",
         R"(items[0]: invalid type: string "x", expected struct Item at line 2 column 9)"},
        {"tags: []\nitems: ~\n",
         "items: invalid type: unit value, expected a sequence at line 2 column 8"},
        {"tags: []\nother: [1, !t 2]\n", "other: tagged at line 2 column 12"},
    };
    for (const auto& [text, message] : cases) {
        EXPECT_EQ(outcome(read_text_with(text, read_summary)), message) << text;
    }
}

// Reads the one scalar of a text with `reader` and shows the value or the error.
template <class Reader>
std::string read_scalar(const std::string& text, Reader reader) {
    auto result = read_text_with(text, reader);
    if (!result) {
        return to_string(result.error());
    }
    // std::to_string does not take a std::string and would show a bool as 1 or 0, so both have a
    // branch of their own. A plain `if` would not compile, because the branches not taken do not
    // fit the other types.
    if constexpr (std::is_same_v<std::decay_t<decltype(*result)>, std::string>) {
        return *result;
    } else if constexpr (std::is_same_v<std::decay_t<decltype(*result)>, bool>) {
        return *result ? "true" : "false";
    } else {
        return std::to_string(*result);
    }
}

TEST(YamlScalarReading, IntegersWrittenInTheText) {
    // The kind of error depends on the number. 65536 is merely too large for u16 and is an invalid
    // value, but -1 for an unsigned type is an invalid type, and so is 18446744073709551616 for
    // u64. Notation does not matter: 0x1F4 is 256 + 240 + 4 = 500. A local tag is ignored.
    const auto u16 = dvk_yaml::read_u16;
    EXPECT_EQ(read_scalar("65535", u16), "65535");
    EXPECT_EQ(read_scalar("0x1F4", u16), "500");
    EXPECT_EQ(read_scalar("+0o17", u16), "15");
    EXPECT_EQ(read_scalar("0b11", u16), "3");
    EXPECT_EQ(read_scalar("!local 7", u16), "7");
    EXPECT_EQ(read_scalar("65536", u16), "invalid value: integer `65536`, expected u16");
    EXPECT_EQ(read_scalar("-1", u16), "invalid type: integer `-1`, expected u16");
    EXPECT_EQ(read_scalar("'500'", u16), R"(invalid type: string "500", expected u16)");
    EXPECT_EQ(read_scalar("0123", u16), R"(invalid type: string "0123", expected u16)");
    EXPECT_EQ(read_scalar("18446744073709551616", dvk_yaml::read_u64),
              "invalid type: integer `18446744073709551616` as u128, expected u64");
    EXPECT_EQ(read_scalar("18446744073709551615", dvk_yaml::read_u64), "18446744073709551615");
    EXPECT_EQ(read_scalar("-9223372036854775808", dvk_yaml::read_i64), "-9223372036854775808");
    EXPECT_EQ(read_scalar("9223372036854775808", dvk_yaml::read_i64),
              "invalid type: integer `9223372036854775808`, expected i64");
    EXPECT_EQ(read_scalar("-129", dvk_yaml::read_int<std::int8_t>),
              "invalid value: integer `-129`, expected i8");
    // -0x80 is -128, the smallest i8. The range check has to look at the signed value, since 128
    // without its sign would not fit.
    EXPECT_EQ(read_scalar("-0x80", dvk_yaml::read_int<std::int8_t>), "-128");
}

TEST(YamlScalarReading, IntegersAsResolvedValues) {
    // Unlike read_u16, this reader calls -1 an invalid value, not an invalid type. A core tag
    // counts, so `!!int '12'` is 12 in spite of its quotes. Nothing is converted from a float:
    // even 1.0 is refused.
    const auto u16 = dvk_yaml::read_resolved_int<std::uint16_t>;
    EXPECT_EQ(read_scalar("4840", u16), "4840");
    EXPECT_EQ(read_scalar("!!int '12'", u16), "12");
    EXPECT_EQ(read_scalar("-1", u16), "invalid value: integer `-1`, expected u16");
    EXPECT_EQ(read_scalar("70000", u16), "invalid value: integer `70000`, expected u16");
    EXPECT_EQ(read_scalar("'1'", u16), R"(invalid type: string "1", expected u16)");
    EXPECT_EQ(read_scalar("1.0", u16), "invalid type: floating point `1.0`, expected u16");
}

TEST(YamlScalarReading, BooleansNumbersAndTexts) {
    EXPECT_EQ(read_scalar("True", dvk_yaml::read_bool), "true");
    EXPECT_EQ(read_scalar("FALSE", dvk_yaml::read_bool), "false");
    // Nothing is converted to a boolean: quoted `true`, 1 and `yes` are refused, the last because
    // it resolves to a string.
    EXPECT_EQ(read_scalar("'true'", dvk_yaml::read_bool),
              R"(invalid type: string "true", expected a boolean)");
    EXPECT_EQ(read_scalar("1", dvk_yaml::read_bool),
              "invalid type: integer `1`, expected a boolean");
    EXPECT_EQ(read_scalar("yes", dvk_yaml::read_bool),
              R"(invalid type: string "yes", expected a boolean)");

    EXPECT_EQ(read_text_with("1.5", dvk_yaml::read_f64), 1.5);
    // An integer is accepted for a double, so `-3` needs no decimal point.
    EXPECT_EQ(read_text_with("-3", dvk_yaml::read_f64), -3.0);
    EXPECT_EQ(read_text_with("-.inf", dvk_yaml::read_f64), -1.0 / 0.0);
    EXPECT_EQ(read_scalar("'1.5'", dvk_yaml::read_f64),
              R"(invalid type: string "1.5", expected f64)");

    // read_text takes a scalar's text whatever its type, so `null` and an empty document give
    // texts too. read_string below wants a node that resolves to a string: 7 is refused, but `'7'`
    // passes, and so does `0123`, a string by its leading zero.
    EXPECT_EQ(read_scalar("7", dvk_yaml::read_text), "7");
    EXPECT_EQ(read_scalar("null", dvk_yaml::read_text), "null");
    EXPECT_EQ(read_scalar("---\n", dvk_yaml::read_text), "");
    EXPECT_EQ(read_scalar("'x y'", dvk_yaml::read_text), "x y");
    EXPECT_EQ(read_scalar("[1]", dvk_yaml::read_text), "invalid type: sequence, expected a string");
    EXPECT_EQ(read_scalar("{}", dvk_yaml::read_text), "invalid type: map, expected a string");

    EXPECT_EQ(read_scalar("abc", dvk_yaml::read_string), "abc");
    EXPECT_EQ(read_scalar("'7'", dvk_yaml::read_string), "7");
    EXPECT_EQ(read_scalar("0123", dvk_yaml::read_string), "0123");
    EXPECT_EQ(read_scalar("7", dvk_yaml::read_string),
              "invalid type: integer `7`, expected a string");
    EXPECT_EQ(read_scalar("~", dvk_yaml::read_string),
              "invalid type: unit value, expected a string");
    EXPECT_EQ(read_scalar("false", dvk_yaml::read_string),
              "invalid type: boolean `false`, expected a string");
}

}  // namespace

namespace {

struct Info {
    std::string uri;
    std::string name;
    int extra = 0;
    friend bool operator==(const Info&, const Info&) = default;
};

// A record in the forms of values set aside untyped: a mapping (integer keys
// naming fields by position) or a sequence; the third field is optional.
dvk_yaml::RecordForm info_form(bool deny_unknown) {
    // The braces fill RecordForm by position. The fourth value is the one that varies: with true,
    // a key that names no field is an error; with false, it is ignored.
    return {"struct Info", true, true, deny_unknown, false};
}

Result<Info> read_info(const Node& node, bool deny_unknown) {
    Info info;
    // The order of this list is part of the format: uri is 0, name 1 and extra 2, for index keys
    // as well as for the elements of a sequence. Moving a line changes what `{0: u, 1: n}` means.
    auto read = dvk_yaml::read_record(
        node, info_form(deny_unknown),
        {dvk_yaml::required_field("uri", info.uri, dvk_yaml::read_string),
         dvk_yaml::required_field("name", info.name, dvk_yaml::read_string),
         dvk_yaml::optional_field("extra", info.extra, dvk_yaml::read_resolved_int<int>)});
    if (!read) {
        return dvk_common::unexpected(std::move(read).error());
    }
    return info;
}

TEST(YamlRecordForms, MappingsSequencesAndIndexKeys) {
    const auto lenient = [](const Node& node) { return read_info(node, false); };
    // An index outside the list, such as 7, and the key `true` count as unknown and are ignored.
    // `[u, n]` is complete, because only the optional third element is absent.
    const std::vector<std::pair<std::string, Info>> accepted = {
        {"{uri: u, name: n}", {"u", "n"}},
        {"{name: n, uri: u, other: [1], 7: x, true: y}", {"u", "n"}},
        {"{0: u, 1: n, 2: 5}", {"u", "n", 5}},
        {"[u, n]", {"u", "n"}},
        {"[u, n, 3]", {"u", "n", 3}},
    };
    for (const auto& [text, expected] : accepted) {
        SCOPED_TRACE(text);
        EXPECT_EQ(read_text_with(text, lenient), expected);
    }
    // `0` and `uri` name the same field, so having both is a duplicate, placed at the second key
    // in column 10. A sequence fails by its length when a required element is missing or there are
    // more than three. A bad element is named by its index, as in `.[1]`.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"[u]", "invalid length 1, expected struct Info with 3 elements"},
        {"[u, n, 1, 2]", "invalid length 4, expected 3 elements in sequence"},
        {"[u, 5]", ".[1]: invalid type: integer `5`, expected a string at line 1 column 5"},
        {"~", "invalid type: unit value, expected struct Info"},
        {"'x'", R"(invalid type: string "x", expected struct Info)"},
        {"{uri: u}", "missing field `name`"},
        {"{uri: u, 0: v, name: n}", "duplicate field `uri` at line 1 column 10"},
        {"{uri: 6120, name: n}",
         "uri: invalid type: integer `6120`, expected a string at line 1 "
         "column 7"},
    };
    for (const auto& [text, expected] : refused) {
        SCOPED_TRACE(text);
        EXPECT_EQ(outcome(read_text_with(text, lenient)), expected);
    }
    // An unknown key is both the path of the error and its place, here column 19.
    EXPECT_EQ(outcome(read_text_with("{uri: u, name: n, pth: x}",
                                     [](const Node& node) { return read_info(node, true); })),
              "pth: unknown field `pth` at line 1 column 19");
}

TEST(YamlRecordForms, ResolvedListsAndRefusedTags) {
    // This reader needs a real sequence: an empty document is refused, whereas read_text_list
    // takes a key with nothing behind it as an empty list.
    const auto list = [](const Node& node) {
        return dvk_yaml::read_resolved_list(node, dvk_yaml::read_string);
    };
    EXPECT_EQ(read_text_with("[a, b]", list), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(read_text_with("[]", list), std::vector<std::string>{});
    EXPECT_EQ(outcome(read_text_with("---\n", list)),
              "invalid type: unit value, expected a sequence at line 2 column 1");
    EXPECT_EQ(outcome(read_text_with("a", list)),
              R"(invalid type: string "a", expected a sequence)");

    const auto root = dvk_yaml::parse("plain: {a: [1, 2]}\ntagged: {a: [1, !t 2]}\n");
    ASSERT_TRUE(root);
    EXPECT_TRUE(dvk_yaml::refuse_local_tags(root->entries()[0]));
    // Called directly on an entry, the check gives a position but no path, since no caller has
    // added the key. Column 17 is where `!t` starts.
    const auto refused = dvk_yaml::refuse_local_tags(root->entries()[1]);
    ASSERT_FALSE(refused);
    EXPECT_EQ(to_string(refused.error()),
              "untagged and internally tagged enums do not support enum input at line 2 column 17");
}

}  // namespace
