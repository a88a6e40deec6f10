// The process entry: the command line (help, version and usage errors end the
// process there), the runtime, and the exit code of the run.

#include <exception>
#include <iostream>
#include <optional>
#include <utility>

#include "dvk_runtime/runtime.hpp"
#include "mevra_opcua_server/app.hpp"
#include "mevra_opcua_server/settings/args.hpp"

int main(int argc, char** argv) {
    using namespace mevra_opcua_server;
    ClArgs args = parse_args(argc, argv);

    std::optional<dvk_runtime::Runtime> runtime;
    try {
        runtime.emplace();
    } catch (const std::exception& error) {
        std::cerr << "Failed building the Runtime: " << error.what() << std::endl;
        return 101;
    }
    auto result = runtime->block_on(async_main(std::move(args), runtime->executor()));
    // Drops every actor and task still running.
    runtime.reset();
    if (!result) {
        std::cerr << "Error: " << error_report(result.error()) << std::endl;
        return 1;
    }
    return 0;
}
