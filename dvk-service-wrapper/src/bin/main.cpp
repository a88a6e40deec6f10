#include "dvk_service_wrapper/main.hpp"

#include "dvk_service_wrapper/service_role.hpp"

int main(int argc, char** argv) {
    return dvk_service_wrapper::wrapper_main(argc, argv, dvk_service_wrapper::run_service_role);
}
