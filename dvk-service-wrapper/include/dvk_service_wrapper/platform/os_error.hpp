#pragma once

// Errors of the operating system as the wrapper reports them: the Win32 error
// code that the service's logs and exit codes have always shown, and the
// system's message text. A Linux error number is mapped to the Win32 code of
// the same meaning where there is one; an unmapped number is kept as it is,
// with the system's own text.

#include <cstdint>
#include <ostream>
#include <string>

namespace dvk_service_wrapper::platform {

// The Win32 codes that appear in the wrapper's texts and exit codes.
namespace win32 {
inline constexpr std::uint32_t kFileNotFound = 2;
inline constexpr std::uint32_t kAccessDenied = 5;
inline constexpr std::uint32_t kInvalidParameter = 87;
inline constexpr std::uint32_t kCallNotImplemented = 120;
inline constexpr std::uint32_t kSemTimeout = 121;
inline constexpr std::uint32_t kInvalidName = 123;
inline constexpr std::uint32_t kPipeBusy = 231;
inline constexpr std::uint32_t kWaitTimeout = 258;
inline constexpr std::uint32_t kPipeConnected = 535;
inline constexpr std::uint32_t kOperationAborted = 995;
inline constexpr std::uint32_t kServiceRequestTimeout = 1053;
inline constexpr std::uint32_t kFailedServiceControllerConnect = 1063;
inline constexpr std::uint32_t kServiceSpecificError = 1066;
// The exit status of a process ended by Ctrl+C (STATUS_CONTROL_C_EXIT).
inline constexpr std::uint32_t kStatusControlCExit = 0xC000013A;
}  // namespace win32

struct OsError {
    std::uint32_t code = 0;
    std::string message;  // the system's text, without trailing white space

    friend bool operator==(const OsError&, const OsError&) = default;
};

// The Win32 text of a code of the table above; empty for any other code.
[[nodiscard]] std::string win32_message(std::uint32_t code);

// The error of a Win32 code of the table above, with its text.
[[nodiscard]] OsError win32_error(std::uint32_t code);

// The error of a Linux error number (errno).
[[nodiscard]] OsError errno_error(int number);

// The error of the calling thread's errno.
[[nodiscard]] OsError last_os_error();

// "<message> (os error <code>)"
[[nodiscard]] std::string to_string(const OsError& error);
// Os { code: 2, message: "..." }
[[nodiscard]] std::string to_debug_string(const OsError& error);
std::ostream& operator<<(std::ostream& out, const OsError& error);

}  // namespace dvk_service_wrapper::platform
