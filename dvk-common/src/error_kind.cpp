/*
 * Derives an error's display text, debug text and cause from a table row and the data it carries.
 * The row's rule decides whether the inner error is the cause, speaks for this error, or stays out
 * of the chain.
 */
#include "dvk_common/error_kind.hpp"

#include "dvk_common/debug.hpp"
#include "dvk_common/text.hpp"

namespace dvk_common {

Carried carried_text(std::string text) {
    // Quoted before the text is moved into the result; the other order would quote a moved-from
    // string.
    std::string debug = debug_quoted(text);
    return {{std::move(text)}, {}, std::move(debug)};
}

const Cause& ErrorBase::cause() const noexcept {
    switch (row_->rule) {
        case CauseRule::Carried:
            return carried_.inner;
        case CauseRule::AsInner:
            // The inner error's text already serves as this error's own, so the chain continues
            // with the inner error's cause and does not name it twice.
            return carried_.inner.cause();
        case CauseRule::None:
        case CauseRule::TextOnly:
            break;
    }
    // A static object, because the function returns a reference.
    static const Cause none;
    return none;
}

const std::string& ErrorBase::text() const noexcept {
    static const std::string none;
    return carried_.texts.empty() ? none : carried_.texts.front();
}

std::string ErrorBase::display_text() const {
    if (row_->rule == CauseRule::AsInner || row_->rule == CauseRule::TextOnly) {
        return carried_.inner.text();
    }
    std::string text;
    std::string_view rest = row_->display;
    // The carried texts are inserted as they are: a "{}" inside one stays.
    for (const auto& carried : carried_.texts) {
        const auto at = rest.find("{}");
        if (at == std::string_view::npos) {
            break;
        }
        text += rest.substr(0, at);
        text += carried;
        rest.remove_prefix(at + 2);
    }
    text += rest;
    return text;
}

std::string ErrorBase::debug_text() const {
    if (!carried_.debug) {
        return std::string(row_->name);
    }
    return debug_tuple(row_->name, *carried_.debug);
}

}  // namespace dvk_common
