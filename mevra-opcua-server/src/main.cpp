// The process entry: the command line (help, version and usage errors end the
// process there), the runtime, and the exit code of the run.

#include <algorithm>
#include <csignal>
#include <cstddef>
#include <exception>
#include <iostream>
#include <optional>
#include <utility>

#include "dvk_runtime/runtime.hpp"
#include "mevra_opcua_server/app.hpp"
#include "mevra_opcua_server/settings/args.hpp"

// The arenas below are glibc malloc's own; linked with mimalloc (the CMake
// option MEVRA_OPCUA_SERVER_MIMALLOC), the program does not use it.
#if defined(__GLIBC__) && !defined(MEVRA_OPCUA_SERVER_MIMALLOC)
#include <malloc.h>
#endif

namespace {

// glibc gives each thread that meets a busy arena a new one, up to eight per
// CPU, and an arena keeps the pages freed in it for its own later use. Each
// tag read allocates a burst of replies, trees and node requests on whichever
// worker runs it, so with many arenas every one of them keeps its own
// high-water mark: in a long run under cycling Mevra faults the resident size
// grew by 15 % over half an hour without a leak, and stayed flat with two
// arenas, whose heap was then 95 % in use. A few arenas shared by the workers
// reuse that memory; the thread caches in front of them keep contention small.
void limit_malloc_arenas(std::size_t workers) {
#if defined(__GLIBC__) && !defined(MEVRA_OPCUA_SERVER_MIMALLOC)
    const auto arenas = std::clamp<std::size_t>(workers / 4, 2, 8);
    // NOLINTNEXTLINE(concurrency-mt-unsafe): called before any thread starts
    mallopt(M_ARENA_MAX, static_cast<int>(arenas));
#else
    (void)workers;
#endif
}

// A reader of standard output that goes away (`| head`, a service manager's
// pipe or socket) must cost lines, not the program: with SIGPIPE ignored a
// write there fails with EPIPE, which the console output reports once and
// survives. Before anything writes, the help included.
void ignore_broken_pipes() {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGPIPE, &action, nullptr);
}

}  // namespace

// Whatever escapes the run ends it as a failed run ends, never as an abort:
// "Error: " and the text on standard error, exit code 1.
int main(int argc, char** argv) try {
    using namespace mevra_opcua_server;
    ignore_broken_pipes();
    ClArgs args = parse_args(argc, argv);

    const auto workers = dvk_runtime::Runtime::default_worker_threads();
    // Before any thread starts: the arenas are chosen when a thread first allocates.
    limit_malloc_arenas(workers);
    std::optional<dvk_runtime::Runtime> runtime;
    try {
        runtime.emplace(workers);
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
} catch (const std::exception& error) {
    std::cerr << "Error: " << error.what() << std::endl;
    return 1;
} catch (...) {
    std::cerr << "Error: an unknown exception ended the program" << std::endl;
    return 1;
}
