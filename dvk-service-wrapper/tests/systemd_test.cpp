#include "dvk_service_wrapper/systemd.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace dvk_service_wrapper {
namespace {

TEST(SystemdNotification, OneDatagramPerReport) {
    const struct {
        ServiceStatus status;
        std::string message;
    } rows[] = {
        {running_status(), "READY=1\nSTATUS=running"},
        {stop_pending_status(std::chrono::seconds(30)),
         "STOPPING=1\nEXTEND_TIMEOUT_USEC=30000000\nSTATUS=stop pending, wait hint 30000 ms"},
        // The saturated wait hint still fits the microseconds.
        {stop_pending_status(std::chrono::seconds(5'000'000)),
         "STOPPING=1\nEXTEND_TIMEOUT_USEC=4294967295000\nSTATUS=stop pending, wait hint "
         "4294967295 ms"},
        {stopped_status(ServiceExitCode::win32(0)),
         "STATUS=stopped, exit code Win32(0) (win32 exit code 0, service-specific exit code 0)"},
        {stopped_status(ServiceExitCode::service_specific(3)),
         "STATUS=stopped, exit code ServiceSpecific(3) (win32 exit code 1066, service-specific "
         "exit code 3)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.message);
        EXPECT_EQ(notify_message(row.status), row.message);
    }
}

}  // namespace
}  // namespace dvk_service_wrapper
