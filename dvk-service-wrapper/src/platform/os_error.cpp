/*
 * Turns failed system calls into OsError values: a code with its text. A Linux number enters
 * through errno_error, which looks for it in kErrnoCodes and hands the matching code to
 * win32_error, which in turn takes the text from kWin32Texts. A number without a row keeps its
 * Linux value and gets the C library's text. The tables are constant, but last_os_error depends on
 * errno, so it has to run before another call overwrites it.
 */
#include "dvk_service_wrapper/platform/os_error.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

#include "dvk_common/text.hpp"

namespace dvk_service_wrapper::platform {

namespace {

struct Win32Text {
    std::uint32_t code;
    std::string_view text;
};

// The texts Windows gives for the codes the wrapper reports.
constexpr std::array kWin32Texts{
    Win32Text{win32::kFileNotFound, "The system cannot find the file specified."},
    Win32Text{win32::kAccessDenied, "Access is denied."},
    Win32Text{win32::kInvalidParameter, "The parameter is incorrect."},
    Win32Text{win32::kCallNotImplemented, "This function is not supported on this system."},
    Win32Text{win32::kSemTimeout, "The semaphore timeout period has expired."},
    Win32Text{win32::kInvalidName,
              "The filename, directory name, or volume label syntax is incorrect."},
    Win32Text{win32::kPipeBusy, "All pipe instances are busy."},
    Win32Text{win32::kWaitTimeout, "The wait operation timed out."},
    Win32Text{win32::kPipeConnected, "There is a process on other end of the pipe."},
    Win32Text{win32::kOperationAborted,
              "The I/O operation has been aborted because of either a thread exit or an "
              "application request."},
    Win32Text{win32::kServiceRequestTimeout,
              "The service did not respond to the start or control request in a timely "
              "fashion."},
    Win32Text{win32::kFailedServiceControllerConnect,
              "The service process could not connect to the service controller."},
    Win32Text{win32::kServiceSpecificError,
              "The service has returned a service-specific error code."},
};

// Several numbers may share a code, so the mapping cannot be turned back: ENOENT and ECONNREFUSED
// both become kFileNotFound.
struct ErrnoCode {
    int number;
    std::uint32_t code;
};

// Linux error numbers of the same meaning as a Win32 code of the table.
constexpr std::array kErrnoCodes{
    ErrnoCode{ENOENT, win32::kFileNotFound},     ErrnoCode{ECONNREFUSED, win32::kFileNotFound},
    ErrnoCode{EACCES, win32::kAccessDenied},     ErrnoCode{EPERM, win32::kAccessDenied},
    ErrnoCode{EADDRINUSE, win32::kAccessDenied}, ErrnoCode{ESRCH, win32::kInvalidParameter},
    ErrnoCode{EINVAL, win32::kInvalidParameter}, ErrnoCode{ENOSYS, win32::kCallNotImplemented},
    ErrnoCode{ETIMEDOUT, win32::kSemTimeout},    ErrnoCode{ENAMETOOLONG, win32::kInvalidName},
    ErrnoCode{EISCONN, win32::kPipeConnected},
};

// Cuts blanks and line ends from the end only; a text of nothing else becomes empty.
std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\r' ||
                             text.back() == '\t')) {
        text.pop_back();
    }
    return text;
}

}  // namespace

// A code without a row gives an empty text, not a failure; to_string then begins with the space
// before its bracket.
std::string win32_message(std::uint32_t code) {
    for (const auto& row : kWin32Texts) {
        if (row.code == code) {
            return std::string(row.text);
        }
    }
    return {};
}

OsError win32_error(std::uint32_t code) {
    return {code, win32_message(code)};
}

OsError errno_error(int number) {
    for (const auto& row : kErrnoCodes) {
        if (row.number == number) {
            return win32_error(row.code);
        }
    }
    std::array<char, 256> buffer{};
    // The GNU strerror_r gives a pointer to the text, which need not be the buffer.
    const char* text = strerror_r(number, buffer.data(), buffer.size());
    // EMFILE, for one, has no row and keeps its Linux value 24 as the code. The string is built
    // while buffer still lives, since text may point into it.
    return {static_cast<std::uint32_t>(number), trimmed(text)};
}

// A caller that cleans up after a failure takes the error first, as create_pipe_server does before
// its unlink calls, which may set errno anew.
OsError last_os_error() {
    return errno_error(errno);
}

std::string to_string(const OsError& error) {
    return error.message + " (os error " + std::to_string(error.code) + ")";
}

std::string to_debug_string(const OsError& error) {
    return "Os { code: " + std::to_string(error.code) +
           ", message: " + dvk_common::debug_quoted(error.message) + " }";
}

std::ostream& operator<<(std::ostream& out, const OsError& error) {
    return out << to_string(error);
}

}  // namespace dvk_service_wrapper::platform
