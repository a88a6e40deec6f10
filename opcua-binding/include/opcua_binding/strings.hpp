#pragma once

// The binding's owned library strings: `UaString`, `LocalizedText` and
// `QualifiedName`. Each holds memory of the library and releases it once.

#include <cstdint>
#include <string_view>

#include "dvk_common/result.hpp"
#include "opcua_binding/detail/lib_value.hpp"
#include "opcua_binding/errors.hpp"

namespace opcua_binding {

namespace detail {
struct Access;
}

// A library string (length and bytes). Default: the null string.
class UaString {
  public:
    UaString() = default;

  private:
    friend struct detail::Access;
    detail::LibValue<detail::StringTag> value_;
};

// A library localized text: locale and text. Default: null locale and text.
class LocalizedText {
  public:
    LocalizedText() = default;

  private:
    friend struct detail::Access;
    detail::LibValue<detail::LocalizedTextTag> value_;
};

// A library qualified name: namespace index and name. Default: namespace 0, null name.
class QualifiedName {
  public:
    QualifiedName() = default;

  private:
    friend struct detail::Access;
    detail::LibValue<detail::QualifiedNameTag> value_;
};

// The text as a library string: an empty text gives the null string; a text
// with a NUL character is refused.
[[nodiscard]] dvk_common::Result<UaString, NulError> ua_string_from_str(std::string_view text);

// An independent library copy.
[[nodiscard]] UaString ua_string_clone(const UaString& text);

// The text that a library string holds: no data gives the empty text, bytes
// that are not UTF-8 give "INVALID UTF-8 IN UA_STRING". The view lives as long
// as the string. For a localized text it is the text part alone.
[[nodiscard]] std::string_view ua_string_as_str(const UaString& text) noexcept;
[[nodiscard]] std::string_view ua_string_as_str(const LocalizedText& text) noexcept;

// The locale part of a localized text, viewed the same way.
[[nodiscard]] std::string_view localized_text_locale(const LocalizedText& text) noexcept;

// Locale "en-US" and the text (empty text: null text).
[[nodiscard]] dvk_common::Result<LocalizedText, NulError> localized_text_new(std::string_view text);

// Locale "en-US" and a null text.
[[nodiscard]] LocalizedText default_locale();

// Accepts a localized text whose locale, lower-cased, begins with "en";
// otherwise `UnsupportedLocale` with the locale's text.
[[nodiscard]] dvk_common::Result<void, Error> check_locale(const LocalizedText& text);

[[nodiscard]] dvk_common::Result<QualifiedName, NulError> qualified_name(
    std::uint16_t namespace_index, std::string_view name);
[[nodiscard]] dvk_common::Result<QualifiedName, NulError> qualified_name_ns0(std::string_view name);

}  // namespace opcua_binding
