#pragma once

#include <string>

namespace dvk_certificate_manager {

// A random (version 4) UUID in its 36-character lowercase hyphenated form.
std::string random_uuid();

}  // namespace dvk_certificate_manager
