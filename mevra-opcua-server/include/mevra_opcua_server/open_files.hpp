#pragma once

// The process's limit of open descriptors. A shell's soft limit is 1024,
// below what the program needs against a slow Mevra server with thousands of
// sensors (every waiting request holds a connection); the hard limit is what
// the system grants it.

namespace mevra_opcua_server {

// Raises the soft limit to the hard limit and logs both at DEBUG (the soft
// limit as found); a WARN when the system refuses.
void raise_open_files_limit();

}  // namespace mevra_opcua_server
