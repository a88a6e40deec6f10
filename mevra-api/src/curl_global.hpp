#pragma once

#include <curl/curl.h>

namespace mevra_api::detail {

// curl_global_init must run once before other curl calls and is not safe to
// race with itself; a function-local static runs it exactly once, thread-safely,
// and leaves the library initialised for the life of the program. This is the
// one piece of process-wide state of the HTTP layer.
inline bool curl_initialised() {
    static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return initialised;
}

}  // namespace mevra_api::detail
