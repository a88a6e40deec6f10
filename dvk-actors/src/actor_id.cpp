/*
 * Turns an actor's id into quoted debug text and a type name into snake_case.
 */
#include "dvk_actors/actor_id.hpp"

#include <cctype>

namespace dvk_actors {

std::string to_debug_string(const ActorId& id) {
    return "ActorId(\"" + id.name() + "\")";
}

// Underscores go before a capital that follows a lowercase letter or digit, and before the last
// capital of a run when a lowercase letter follows it. "HTTPServer2Go" gives "http_server2_go": S
// starts a word because of the "e" after it, G because of the "2" before it.
std::string snake_case(std::string_view type_name) {
    std::string out;
    for (std::size_t i = 0; i < type_name.size(); ++i) {
        // The character functions are undefined for negative values, which a plain char may hold.
        const auto c = static_cast<unsigned char>(type_name[i]);
        if (std::isupper(c) != 0) {
            const bool after_lower =
                i > 0 && (std::islower(static_cast<unsigned char>(type_name[i - 1])) != 0 ||
                          std::isdigit(static_cast<unsigned char>(type_name[i - 1])) != 0);
            const bool ends_acronym =
                i > 0 && std::isupper(static_cast<unsigned char>(type_name[i - 1])) != 0 &&
                i + 1 < type_name.size() &&
                std::islower(static_cast<unsigned char>(type_name[i + 1])) != 0;
            if (!out.empty() && (after_lower || ends_acronym)) {
                out += '_';
            }
            out += static_cast<char>(std::tolower(c));
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace dvk_actors
