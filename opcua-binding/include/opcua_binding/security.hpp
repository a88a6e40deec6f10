#pragma once

// The security policies and message security modes a server can offer.

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "opcua_binding/strings.hpp"

namespace opcua_binding {

// In this order: comparisons use it (the highest listed policy encrypts the
// user tokens).
enum class SecurityPolicy : std::uint8_t {
    None,
    Basic128Rsa15,
    Basic256,
    Basic256Sha256,
    Aes128Sha256RsaOaep,
};

// The library's message-security mode is the position plus one.
enum class SecurityMode : std::uint8_t {
    None,
    Sign,
    SignAndEncrypt,
};

// The member names.
[[nodiscard]] std::string to_string(SecurityPolicy policy);
[[nodiscard]] std::string to_string(SecurityMode mode);
std::ostream& operator<<(std::ostream& out, SecurityPolicy policy);
std::ostream& operator<<(std::ostream& out, SecurityMode mode);

// The standard's URI of the policy, e.g.
// "http://opcfoundation.org/UA/SecurityPolicy#Aes128_Sha256_RsaOaep".
[[nodiscard]] std::string_view security_policy_uri_text(SecurityPolicy policy) noexcept;
[[nodiscard]] UaString security_policy_uri(SecurityPolicy policy);

}  // namespace opcua_binding
