/*
 * Raises this process's soft limit of open files to its hard limit, and when that fails logs a
 * warning and lets the program go on with the old limit.
 */
#include "mevra_opcua_server/open_files.hpp"

#include <sys/resource.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>

#include "dvk_tracing.hpp"
#include "mevra_opcua_server/startup_steps.hpp"

namespace mevra_opcua_server {

void raise_open_files_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        const std::string reason = std::generic_category().message(errno);
        DVK_WARN(kStartupTarget, "Could not read the limit of open files", {"error", reason});
        return;
    }
    // Both values are kept before rlim_cur is overwritten, so that the messages can show the old
    // soft limit.
    const auto soft = static_cast<std::uint64_t>(limit.rlim_cur);
    const auto hard = static_cast<std::uint64_t>(limit.rlim_max);
    // A process may raise its soft limit as far as the hard limit without special rights.
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        const std::string reason = std::generic_category().message(errno);
        DVK_WARN(kStartupTarget, "Could not raise the soft limit of open files to the hard limit",
                 {"soft", soft}, {"hard", hard}, {"error", reason});
        return;
    }
    DVK_DEBUG(kStartupTarget, "Raised the soft limit of open files to the hard limit",
              {"soft", soft}, {"hard", hard});
}

}  // namespace mevra_opcua_server
