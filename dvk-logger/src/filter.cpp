/*
 * Turns filter text into directives and decides with them which events and spans are let through.
 * The text is split at commas, each part becomes one directive, and the `Filter` constructor sorts
 * the directives into a static and a dynamic list, each with the most specific first. The queries
 * walk a list from the front and stop at the first match, so they depend on that order. Static
 * directives are judged by the target alone, dynamic ones against the spans that surround an
 * event. The queries are const and leave both lists as the constructor built them.
 */
#include "dvk_logger/filter.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "dvk_common/try.hpp"
#include "dvk_tracing/filter.hpp"

namespace dvk_logger {
namespace {

using dvk_tracing::Level;
using dvk_tracing::LevelFilter;

constexpr std::string_view kInvalidDirective = "invalid filter directive";
constexpr std::string_view kInvalidLevel =
    R"(error parsing level filter: expected one of "off", "error", "warn", "info", "debug", "trace", or a number 0-5)";

// Without a detail the bare text is used; with one it reads, for example, "invalid filter
// directive: expected `]`".
FilterError invalid(std::string_view detail = {}) {
    std::string text(kInvalidDirective);
    if (!detail.empty()) {
        text += ": ";
        text += detail;
    }
    return FilterError{std::move(text)};
}

std::string_view trim(std::string_view text) noexcept {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!text.empty() && blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && blank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

bool is_target_char(char c) noexcept {
    // The cast is needed because `std::isalnum` is undefined for a negative `char`, as bytes above
    // 127 can be.
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == ':' || c == '-' ||
           c == '.';
}

// Unlike a target, a span or field name may not hold a colon.
bool is_name_char(char c) noexcept {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '.' || c == '-';
}

// Splits at the commas outside brackets, so that field lists keep theirs.
std::vector<std::string_view> split_directives(std::string_view text) {
    std::vector<std::string_view> parts;
    // One counter serves both kinds of bracket, and a stray closing one leaves it at zero.
    // `a[s{k=1,j=2}]=info,warn` gives two parts: the comma between the fields is met at depth 2,
    // the last one at depth 0. After a bracket that is never closed, the rest stays one part.
    int depth = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '[' || c == '{') {
            ++depth;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        } else if (c == ',' && depth == 0) {
            parts.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    // The last piece is added even when empty, so there is at least one part: empty text gives one
    // empty part, and `a,` gives `a` and an empty one.
    parts.push_back(text.substr(start));
    return parts;
}

// Reads the text between the braces. Empty parts are errors here, while `parse_filter` skips them,
// so `{}` and `{a,}` are both refused.
dvk_common::Result<std::vector<FieldMatch>, FilterError> parse_fields(std::string_view text) {
    std::vector<FieldMatch> fields;
    for (auto part : split_directives(text)) {
        part = trim(part);
        if (part.empty()) {
            return dvk_common::unexpected(FilterError{"invalid field filter: empty field name"});
        }
        FieldMatch field;
        // Only the first `=` divides, so a value may contain more of them. Without one, `find`
        // gives `npos` and `substr` takes the whole part as the name.
        const auto equals = part.find('=');
        field.name = std::string(trim(part.substr(0, equals)));
        if (field.name.empty() ||
            !std::all_of(field.name.begin(), field.name.end(), is_name_char)) {
            return dvk_common::unexpected(
                FilterError{"invalid field filter: invalid field name `" + field.name + "`"});
        }
        // `id=` sets an empty value, which a field must then equal; plain `id` leaves the value
        // unset, and `span_matches` then asks only for the name.
        if (equals != std::string_view::npos) {
            field.value = std::string(trim(part.substr(equals + 1)));
        }
        fields.push_back(std::move(field));
    }
    return fields;
}

// Reads one part from left to right with `pos` as the cursor: target, bracketed span and fields,
// then `=level`. A part that is a level by itself is taken as such first, so `info` is not read as
// a target. Without `=level`, the directive keeps the level it was created with.
dvk_common::Result<Directive, FilterError> parse_directive(std::string_view text) {
    if (auto level = parse_level(text)) {
        return Directive{{}, {}, {}, *level};
    }
    Directive directive;
    std::size_t pos = 0;
    while (pos < text.size() && is_target_char(text[pos])) {
        ++pos;
    }
    if (pos > 0) {
        directive.target = std::string(text.substr(0, pos));
    }
    if (pos < text.size() && text[pos] == '[') {
        // The first `]` ends the bracket, so a field value cannot contain one. For `a[b]=info`,
        // `pos` is 1 and `close` 3, which makes `inner` `b` and moves `pos` to the `=` at 4.
        const auto close = text.find(']', pos);
        if (close == std::string_view::npos) {
            return dvk_common::unexpected(invalid("expected `]`"));
        }
        auto inner = text.substr(pos + 1, close - pos - 1);
        pos = close + 1;
        const auto brace = inner.find('{');
        auto name = trim(inner.substr(0, brace));
        if (!name.empty()) {
            if (!std::all_of(name.begin(), name.end(), is_name_char)) {
                return dvk_common::unexpected(invalid("invalid span name"));
            }
            directive.span = std::string(name);
        }
        if (brace != std::string_view::npos) {
            auto rest = inner.substr(brace + 1);
            // The closing brace has to be the last character before `]`; even a blank between the
            // two is refused.
            if (rest.empty() || rest.back() != '}') {
                return dvk_common::unexpected(invalid("expected `}`"));
            }
            rest.remove_suffix(1);
            DVK_TRY_ASSIGN(directive.fields, parse_fields(rest));
        }
    }
    if (pos < text.size()) {
        if (text[pos] != '=') {
            return dvk_common::unexpected(invalid());
        }
        // The text after `=` goes to `parse_level` untrimmed, since only the directive as a whole
        // was trimmed.
        auto level = parse_level(text.substr(pos + 1));
        if (!level) {
            return dvk_common::unexpected(FilterError{std::string(kInvalidLevel)});
        }
        directive.level = *level;
    }
    // A part has to be tied to something: `=info` gets this far with a valid level but is refused
    // here.
    if (!directive.target && !directive.is_dynamic()) {
        return dvk_common::unexpected(invalid());
    }
    return directive;
}

// Longer targets first, then directives with a span name, then more fields.
bool more_specific(const Directive& a, const Directive& b) noexcept {
    const auto length = [](const Directive& d) {
        // A missing target counts as -1 and so ranks behind even an empty one; the signed type
        // makes that possible.
        return d.target ? static_cast<long>(d.target->size()) : -1L;
    };
    if (length(a) != length(b)) {
        return length(a) > length(b);
    }
    if (a.span.has_value() != b.span.has_value()) {
        return a.span.has_value();
    }
    return a.fields.size() > b.fields.size();
}

// The level is left out on purpose, as the constructor uses this to find the directive that a
// later one replaces. Fields are compared in order, so `{a,b}` and `{b,a}` are different scopes.
bool same_scope(const Directive& a, const Directive& b) noexcept {
    return a.target == b.target && a.span == b.span && a.fields == b.fields;
}

bool target_matches(const Directive& directive, std::string_view target) noexcept {
    return !directive.target || dvk_tracing::is_module_prefix(*directive.target, target);
}

// Each field of the directive has to be found in the span, while further span fields do not
// matter. Values are compared as text, so the type of the recorded value plays no part beyond how
// it prints. A directive without fields passes this step at once.
bool span_matches(const Directive& directive, const dvk_tracing::SpanData& span) noexcept {
    if (!target_matches(directive, span.target) ||
        (directive.span && *directive.span != span.name)) {
        return false;
    }
    return std::all_of(directive.fields.begin(), directive.fields.end(), [&](const FieldMatch& m) {
        return std::any_of(span.fields.begin(), span.fields.end(),
                           [&](const dvk_tracing::Field& f) {
                               return f.name == m.name &&
                                      (!m.value || dvk_tracing::to_string(f.value) == *m.value);
                           });
    });
}

// The first match decides, so the list has to be sorted by `more_specific`. With
// `app=info,app::db=error`, the longer target stands first and `app::db` gets error. Empty means
// that no directive covers the target.
std::optional<LevelFilter> static_level(const std::vector<Directive>& directives,
                                        std::string_view target) noexcept {
    for (const auto& directive : directives) {
        if (target_matches(directive, target)) {
            return directive.level;
        }
    }
    return std::nullopt;
}

}  // namespace

// Takes a number from 0 to 5 or a level name in either case. A plus sign and leading zeros are
// accepted: `+003` is stripped to `3`, while `6` and `12` give nothing. The cast relies on the
// values of `LevelFilter` following these numbers.
std::optional<LevelFilter> parse_level(std::string_view text) noexcept {
    std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
    if (!digits.empty() &&
        std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        while (digits.size() > 1 && digits.front() == '0') {
            digits.remove_prefix(1);
        }
        if (digits.size() == 1 && digits[0] <= '5') {
            return static_cast<LevelFilter>(digits[0] - '0');
        }
        return std::nullopt;
    }
    // This has to come before the transform, which writes into an array of five characters.
    if (text.size() > 5) {
        return std::nullopt;
    }
    std::array<char, 5> lower{};
    std::transform(text.begin(), text.end(), lower.begin(), [](char c) {
        return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    });
    if (text.empty()) {
        return std::nullopt;
    }
    return dvk_tracing::level_filter_from_name(std::string_view(lower.data(), text.size()));
}

Filter::Filter(std::vector<Directive> directives) {
    for (auto& directive : directives) {
        auto& list = directive.is_dynamic() ? dynamic_ : static_;
        // An equal scope is overwritten in place, so `app=info,app=warn` leaves one directive, at
        // warn.
        auto same = std::find_if(list.begin(), list.end(),
                                 [&](const Directive& d) { return same_scope(d, directive); });
        max_level_ = std::max(max_level_, directive.level);
        if (same != list.end()) {
            *same = std::move(directive);  // a later directive replaces an equal earlier one
        } else {
            list.push_back(std::move(directive));
        }
    }
    // The sort is stable, so directives that are equally specific keep the order in which they
    // were given.
    std::stable_sort(static_.begin(), static_.end(), more_specific);
    std::stable_sort(dynamic_.begin(), dynamic_.end(), more_specific);
    // A replaced directive may have lowered its level again.
    max_level_ = LevelFilter::Off;
    for (const auto* list : {&static_, &dynamic_}) {
        for (const auto& d : *list) {
            max_level_ = std::max(max_level_, d.level);
        }
    }
    // A field value is known only once a span records it, so every span has
    // to be let in to be matched against it.
    for (const auto& d : dynamic_) {
        if (std::any_of(d.fields.begin(), d.fields.end(),
                        [](const FieldMatch& f) { return f.value.has_value(); })) {
            max_level_ = LevelFilter::Trace;
        }
    }
}

std::optional<LevelFilter> Filter::span_level(const dvk_tracing::SpanData& span) const noexcept {
    for (const auto& directive : dynamic_) {
        if (span_matches(directive, span)) {
            return directive.level;
        }
    }
    return std::nullopt;
}

// A refusal by the static list is not final: a surrounding span may still raise the level. With
// `warn,[job]=debug`, a debug event fails the static check but passes inside a span named `job`.
// The dynamic directive's target is compared with that of the span, not of the event.
bool Filter::enabled(Level level, std::string_view target, SpanScope scope) const noexcept {
    if (auto decided = static_level(static_, target); decided && admits(*decided, level)) {
        return true;
    }
    if (dynamic_.empty()) {
        return false;
    }
    return std::any_of(scope.begin(), scope.end(), [&](const auto& span) {
        auto scope_level = span_level(*span);
        return scope_level && admits(*scope_level, level);
    });
}

// A span that a dynamic directive matches is let in whatever its own level, so that it can count
// in the scope of later events.
bool Filter::span_enabled(const dvk_tracing::SpanData& span, SpanScope scope) const noexcept {
    return enabled(span.level, span.target, scope) || span_level(span).has_value();
}

// Answers without knowing the spans, so it may say yes where `enabled` later says no, but not the
// reverse. The target test is there for spans, which `span_enabled` admits on a match regardless
// of level.
bool Filter::may_enable(Level level, std::string_view target) const noexcept {
    if (auto decided = static_level(static_, target); decided && admits(*decided, level)) {
        return true;
    }
    return std::any_of(dynamic_.begin(), dynamic_.end(), [&](const Directive& d) {
        return admits(d.level, level) || target_matches(d, target);
    });
}

// Empty parts are skipped, so `info,,` equals `info`, and empty text gives a filter that enables
// nothing. The order of the text is kept, as the constructor lets later directives win.
dvk_common::Result<Filter, FilterError> parse_filter(std::string_view text) {
    std::vector<Directive> directives;
    for (auto part : split_directives(text)) {
        part = trim(part);
        if (part.empty()) {
            continue;
        }
        DVK_TRY_ASSIGN(auto directive, parse_directive(part));
        directives.push_back(std::move(directive));
    }
    return Filter(std::move(directives));
}

// The directive is added last so that it replaces one for the same target in the configured text.
// A configured longer target below it still ranks first.
std::string with_http_client_directive(const std::optional<std::string>& configured) {
    std::string text = configured ? *configured : std::string("trace");
    text += ',';
    text += kHttpClientTarget;
    text += "=error";
    return text;
}

// Built directly, so no parse error is possible; the constructor moves the entry with the target
// ahead of the general one.
Filter fallback_filter() {
    return Filter({Directive{{}, {}, {}, LevelFilter::Trace},
                   Directive{std::string(kHttpClientTarget), {}, {}, LevelFilter::Error}});
}

}  // namespace dvk_logger
