/*
 * Tests the conversions between C++ text and the library's string, localized text and qualified
 * name types. Values are built through the binding's functions and then inspected through raw(),
 * which exposes the library struct underneath. Where a test needs content that the constructors
 * refuse or would never produce, it writes that struct directly with lib_string_copy. Throughout,
 * empty input is expected to become a null string, with length 0 and no data pointer.
 */
#include "opcua_binding/strings.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "lib_access.hpp"
#include "lib_string.hpp"

namespace opcua_binding {
namespace {

using detail::raw;

// Both parts must hold: a string of length 0 with a non-null data pointer is empty but does not
// count as null here.
bool is_null(const UA_String& text) {
    return text.length == 0 && text.data == nullptr;
}

// A localized text as the library could deliver it: any locale bytes, or none.
LocalizedText received(std::optional<std::string_view> locale) {
    LocalizedText text;
    if (locale) {
        // Writes the locale directly because localized_text_new sets en-US. Without a locale the
        // field keeps its default state.
        raw(text).locale = detail::lib_string_copy(*locale);
    }
    return text;
}

TEST(StringsTest, TextsBecomeLibraryStringsAndReadBack) {
    auto text = ua_string_from_str("Plant/Line 1");
    ASSERT_TRUE(text);
    EXPECT_EQ(ua_string_as_str(*text), "Plant/Line 1");

    auto empty = ua_string_from_str("");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(is_null(raw(*empty)));
    EXPECT_EQ(ua_string_as_str(*empty), "");

    auto copy = ua_string_clone(*text);
    // Different data pointers show that the clone owns its own bytes, so either string can be
    // released without touching the other.
    EXPECT_NE(raw(copy).data, raw(*text).data);
    EXPECT_EQ(ua_string_as_str(copy), "Plant/Line 1");

    UaString moved = std::move(*text);
    // The moved-from value is empty.
    // NOLINTNEXTLINE(bugprone-use-after-move,clang-analyzer-cplusplus.Move)
    EXPECT_TRUE(is_null(raw(*text)));
    EXPECT_EQ(ua_string_as_str(moved), "Plant/Line 1");
}

TEST(StringsTest, TextsWithNulAreRefusedWithThePositionOfTheFirstNul) {
    // The explicit length 4 keeps both NULs; built from the literal alone, the string would end
    // after "a". The first NUL is at index 1, and the error carries all four bytes.
    const std::string text("a\0b\0", 4);
    const auto result = ua_string_from_str(text);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().position, 1U);
    EXPECT_EQ(result.error().bytes, text);
    EXPECT_FALSE(localized_text_new(text));
    EXPECT_FALSE(qualified_name_ns0(text));
}

TEST(StringsTest, BytesThatAreNotUtf8ReadAsAFixedText) {
    for (const std::string_view bytes : {"\xff", "ab\xc3", "\xed\xa0\x80", "\xc0\xaf"}) {
        UaString text;
        // The bytes bypass ua_string_from_str. One bad sequence replaces the whole text, so the
        // valid "ab" of the second input is not kept.
        raw(text) = detail::lib_string_copy(bytes);
        EXPECT_EQ(ua_string_as_str(text), "INVALID UTF-8 IN UA_STRING");
    }
    UaString text;
    // The literal is split before "e" because a hex escape takes every hex digit that follows it,
    // so "\x9f" would swallow the letter.
    raw(text) = detail::lib_string_copy(
        "Gr\xc3\xbc\xc3\x9f"
        "e \xe2\x82\xac \xf0\x9f\x98\x80");
    EXPECT_EQ(ua_string_as_str(text),
              "Gr\xc3\xbc\xc3\x9f"
              "e \xe2\x82\xac \xf0\x9f\x98\x80");
}

TEST(StringsTest, LocalizedTextsCarryTheBindingsLocale) {
    auto text = localized_text_new("Errors");
    ASSERT_TRUE(text);
    EXPECT_EQ(localized_text_locale(*text), "en-US");
    EXPECT_EQ(ua_string_as_str(*text), "Errors");

    auto empty = localized_text_new("");
    ASSERT_TRUE(empty);
    EXPECT_EQ(localized_text_locale(*empty), "en-US");
    EXPECT_TRUE(is_null(raw(*empty).text));

    const LocalizedText none = default_locale();
    EXPECT_EQ(localized_text_locale(none), "en-US");
    EXPECT_TRUE(is_null(raw(none).text));
}

TEST(StringsTest, CheckLocaleAcceptsEnglishOnly) {
    struct Row {
        std::optional<std::string_view> locale;
        std::optional<std::string> refused_as;  // none: accepted
    };
    // Upper and lower case count as equal, and a region may follow: "eN-gb" passes, while "e" is
    // too short. A missing locale and an empty one are both refused as "", and bytes that are not
    // UTF-8 are reported by the fixed text.
    const Row rows[] = {
        {"en-US", std::nullopt},
        {"EN", std::nullopt},
        {"en", std::nullopt},
        {"eN-gb", std::nullopt},
        {"es", "es"},
        {"fr-FR", "fr-FR"},
        {"e", "e"},
        {"", ""},
        {std::nullopt, ""},
        {"\xff\xfe", "INVALID UTF-8 IN UA_STRING"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.locale.value_or("(null)"));
        [&] {  // a failed assertion ends this row only
            const auto result = check_locale(received(row.locale));
            if (!row.refused_as) {
                EXPECT_TRUE(result);
                // An accepted locale has no error to read, so the row ends here.
                return;
            }
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().kind(), Error::Kind::UnsupportedLocale);
            EXPECT_EQ(result.error().text(), *row.refused_as);
        }();
    }
}

TEST(StringsTest, QualifiedNamesKeepNamespaceAndName) {
    auto name = qualified_name(3, "Errors");
    ASSERT_TRUE(name);
    EXPECT_EQ(raw(*name).namespaceIndex, 3);
    EXPECT_EQ(detail::view_of(raw(*name).name), "Errors");

    auto empty = qualified_name_ns0("");
    ASSERT_TRUE(empty);
    EXPECT_EQ(raw(*empty).namespaceIndex, 0);
    EXPECT_TRUE(is_null(raw(*empty).name));
}

}  // namespace
}  // namespace opcua_binding
