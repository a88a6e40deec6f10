#include "dvk_service_wrapper/main.hpp"

#include "dvk_service_wrapper/service_role.hpp"

int main(int argc, char** argv) {
    // Before any thread: the service manager's stop signals are blocked here.
    const auto controller = dvk_service_wrapper::prepare_service_controller(argc, argv);
    return dvk_service_wrapper::wrapper_main(
        argc, argv, [&controller](const dvk_service_wrapper::WrapperArgs& args) {
            return dvk_service_wrapper::run_service_role(args, controller.get());
        });
}
