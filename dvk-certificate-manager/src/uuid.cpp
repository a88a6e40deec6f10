/*
 * Draws a random UUID from libuuid and returns it as text.
 */
#include "uuid.hpp"

#include <uuid/uuid.h>

#include <array>

namespace dvk_certificate_manager {

std::string random_uuid() {
    uuid_t id;
    uuid_generate_random(id);
    // 36 characters plus the terminating zero.
    std::array<char, 37> text{};
    uuid_unparse_lower(id, text.data());
    return text.data();
}

}  // namespace dvk_certificate_manager
