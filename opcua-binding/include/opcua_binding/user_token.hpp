#pragma once

// A user name and a password, the identity a session may present when it is
// activated instead of an anonymous one.

#include <string>

#include "dvk_certificate_manager/secure_bytes.hpp"

namespace opcua_binding {

struct UserToken {
    std::string user_name;
    // The password's text; overwritten with zeros when released.
    dvk_certificate_manager::SecureBytes password;
};

}  // namespace opcua_binding
