#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>

#include "dvk_service_wrapper/platform/process.hpp"

namespace dvk_service_wrapper::platform {
namespace {

TEST(ExitStatus, MapsHowAProcessEndedToTheReportedCode) {
    struct Row {
        const char* name;
        int wait_status;
        std::uint32_t code;
    };
    const Row rows[] = {
        {"exit 0", 0 << 8, 0},
        {"exit 5", 5 << 8, 5},
        {"exit 255", 255 << 8, 255},
        {"SIGINT", SIGINT, win32::kStatusControlCExit},
        {"SIGKILL", SIGKILL, 258},
        {"SIGTERM", SIGTERM, 128 + SIGTERM},
        {"SIGSEGV", SIGSEGV, 128 + SIGSEGV},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(ExitStatus::from_wait_status(row.wait_status).code, row.code);
    }
    EXPECT_EQ(ExitStatus{win32::kStatusControlCExit}.signed_code(), -1073741510);
}

}  // namespace
}  // namespace dvk_service_wrapper::platform
