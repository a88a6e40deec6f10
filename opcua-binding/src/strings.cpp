/*
 * Converts between program text and the library's strings, localized texts and qualified names.
 * Text going in is checked for NUL and then copied into library memory; text coming out is a view
 * into the library's bytes, checked for UTF-8. The constructors share one conversion and build
 * their value only when it succeeds, so a refused text allocates no library string.
 */
#include "opcua_binding/strings.hpp"

#include <cstring>

#include "dvk_common/try.hpp"
#include "lib_access.hpp"
#include "lib_string.hpp"
#include "utf8.hpp"

namespace opcua_binding {

namespace detail {

dvk_common::Result<void, NulError> check_no_nul(std::string_view text) {
    // The error carries the offset of the first NUL and the whole text: "ab", NUL, "c" gives 2.
    if (const auto at = text.find('\0'); at != std::string_view::npos) {
        return dvk_common::unexpected(NulError{at, std::string(text)});
    }
    return {};
}

UA_String lib_string_copy(std::string_view text) noexcept {
    UA_String out = UA_STRING_NULL;
    if (text.empty()) {
        // The sentinel marks an empty string that is not null; it is no allocation and must not be
        // written to or read from.
        out.data = static_cast<UA_Byte*>(UA_EMPTY_ARRAY_SENTINEL);
        return out;
    }
    if (UA_ByteString_allocBuffer(&out, text.size()) == UA_STATUSCODE_GOOD) {
        std::memcpy(out.data, text.data(), text.size());
    }
    return out;
}

std::string_view view_of(const UA_String& text) noexcept {
    // Null and empty strings read the same here, though the library tells them apart.
    if (text.data == nullptr || text.length == 0) {
        return {};
    }
    const std::string_view bytes(reinterpret_cast<const char*>(text.data), text.length);
    // Callers get this fixed text in place of the bytes, so a view is valid UTF-8 in either case.
    // Otherwise the view borrows the bytes and must not outlive `text`.
    if (check_utf8(bytes)) {
        return "INVALID UTF-8 IN UA_STRING";
    }
    return bytes;
}

std::vector<UA_String> shallow_strings(const std::vector<UaString>& strings) {
    std::vector<UA_String> shallow;
    shallow.reserve(strings.size());
    for (const UaString& text : strings) {
        // Copies just the length and pointer, so the elements share their bytes with `strings`,
        // which must outlive them; clearing an element would free memory that it does not own.
        shallow.push_back(raw(text));
    }
    return shallow;
}

}  // namespace detail

namespace {

constexpr std::string_view binding_locale = "en-US";

// The rule for library strings made from program text: NUL refused, the empty
// text is the null string.
dvk_common::Result<UA_String, NulError> string_from_text(std::string_view text) {
    DVK_TRY(detail::check_no_nul(text));
    // Decided before the copy, since lib_string_copy would turn an empty text into an empty but
    // non-null string.
    if (text.empty()) {
        return UA_STRING_NULL;
    }
    return detail::lib_string_copy(text);
}

}  // namespace

dvk_common::Result<UaString, NulError> ua_string_from_str(std::string_view text) {
    return string_from_text(text).transform(
        [](UA_String value) { return detail::adopt<UaString>(value); });
}

UaString ua_string_clone(const UaString& text) {
    return detail::copy_into<UaString>(detail::raw(text), UA_TYPES[UA_TYPES_STRING]);
}

std::string_view ua_string_as_str(const UaString& text) noexcept {
    return detail::view_of(detail::raw(text));
}

std::string_view ua_string_as_str(const LocalizedText& text) noexcept {
    return detail::view_of(detail::raw(text).text);
}

std::string_view localized_text_locale(const LocalizedText& text) noexcept {
    return detail::view_of(detail::raw(text).locale);
}

dvk_common::Result<LocalizedText, NulError> localized_text_new(std::string_view text) {
    return string_from_text(text).transform([](UA_String value) {
        LocalizedText out = default_locale();
        // The new string moves in without a second copy, and `out` is responsible for it from here
        // on.
        detail::raw(out).text = value;
        return out;
    });
}

LocalizedText default_locale() {
    LocalizedText out;
    detail::raw(out).locale = detail::lib_string_copy(binding_locale);
    return out;
}

dvk_common::Result<void, Error> check_locale(const LocalizedText& text) {
    const std::string_view locale = localized_text_locale(text);
    // The language prefix decides, in either case: "en-US" and "EN" pass, "de" fails, and so does
    // a missing locale, which reads as an empty text.
    if (detail::lower_case_starts_with(locale, "en")) {
        return {};
    }
    return dvk_common::unexpected(Error::unsupported_locale(std::string(locale)));
}

dvk_common::Result<QualifiedName, NulError> qualified_name(std::uint16_t namespace_index,
                                                           std::string_view name) {
    return string_from_text(name).transform([namespace_index](UA_String value) {
        QualifiedName out;
        detail::raw(out).namespaceIndex = namespace_index;
        detail::raw(out).name = value;
        return out;
    });
}

dvk_common::Result<QualifiedName, NulError> qualified_name_ns0(std::string_view name) {
    return qualified_name(0, name);
}

}  // namespace opcua_binding
