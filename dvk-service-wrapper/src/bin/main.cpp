#include "dvk_service_wrapper/main.hpp"

#include "dvk_service_wrapper/platform/os_error.hpp"

namespace {

// Until the service host is in: the service role cannot reach a service manager.
dvk_common::Result<void, dvk_common::Cause> no_service_host(
    const dvk_service_wrapper::WrapperArgs& /*args*/) {
    namespace platform = dvk_service_wrapper::platform;
    return dvk_common::unexpected(dvk_common::Cause(dvk_service_wrapper::MainError{
        "IO error in winapi call",
        platform::win32_error(platform::win32::kFailedServiceControllerConnect)}));
}

}  // namespace

int main(int argc, char** argv) {
    return dvk_service_wrapper::wrapper_main(argc, argv, no_service_host);
}
