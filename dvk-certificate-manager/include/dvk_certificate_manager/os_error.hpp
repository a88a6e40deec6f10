#pragma once

#include <string>
#include <system_error>

namespace dvk_certificate_manager {

// An error of the operating system (or of an output stream), shown with the
// system's own text.
class OsError {
  public:
    explicit OsError(std::error_code code) : code_(code) {}
    [[nodiscard]] std::error_code code() const { return code_; }

  private:
    std::error_code code_;
};

inline std::string to_string(const OsError& error) {
    return error.code().message();
}

}  // namespace dvk_certificate_manager
