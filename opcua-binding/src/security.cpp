/*
 * Turns security policies and modes into their names and policy URIs, using constant tables
 * indexed by the enum's numeric value. The string conversions and the stream operators read the
 * same tables, so log lines and error texts agree.
 */
#include "opcua_binding/security.hpp"

#include <array>

namespace opcua_binding {

namespace {

struct PolicyRow {
    std::string_view name;
    std::string_view uri;
};

// The row position is the enumerator's value, so a new or moved enumerator needs the same change
// here. Value 3, for example, yields Basic256Sha256.
constexpr std::array<PolicyRow, 5> policy_rows = {{
    {"None", "http://opcfoundation.org/UA/SecurityPolicy#None"},
    {"Basic128Rsa15", "http://opcfoundation.org/UA/SecurityPolicy#Basic128Rsa15"},
    {"Basic256", "http://opcfoundation.org/UA/SecurityPolicy#Basic256"},
    {"Basic256Sha256", "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256"},
    {"Aes128Sha256RsaOaep", "http://opcfoundation.org/UA/SecurityPolicy#Aes128_Sha256_RsaOaep"},
}};

constexpr std::array<std::string_view, 3> mode_names = {"None", "Sign", "SignAndEncrypt"};

const PolicyRow& row_of(SecurityPolicy policy) {
    return policy_rows.at(static_cast<std::size_t>(policy));
}

}  // namespace

std::string to_string(SecurityPolicy policy) {
    return std::string(row_of(policy).name);
}

std::string to_string(SecurityMode mode) {
    return std::string(mode_names.at(static_cast<std::size_t>(mode)));
}

std::ostream& operator<<(std::ostream& out, SecurityPolicy policy) {
    return out << row_of(policy).name;
}

std::ostream& operator<<(std::ostream& out, SecurityMode mode) {
    return out << mode_names.at(static_cast<std::size_t>(mode));
}

// The index is not range-checked here, unlike in row_of, so the policy must have a row in the
// table.
std::string_view security_policy_uri_text(SecurityPolicy policy) noexcept {
    return policy_rows[static_cast<std::size_t>(policy)].uri;
}

UaString security_policy_uri(SecurityPolicy policy) {
    // The URIs hold no NUL character.
    return *ua_string_from_str(security_policy_uri_text(policy));
}

}  // namespace opcua_binding
