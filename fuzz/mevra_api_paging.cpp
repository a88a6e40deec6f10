// The paging of the Mevra API's lists: the client's next page from the "Link"
// headers of a reply and the configured address.
// Input: the configured address on the first line (a fixed one when it does
// not parse), then one "name: value" header per line.

#include <string>

#include "fuzz_support.hpp"
#include "mevra_api/client.hpp"
#include "mevra_api/http.hpp"
#include "mevra_api/url.hpp"

namespace {

constexpr std::string_view kDefaultBase = "https://mevra.example:8443/api/v2/";

mevra_api::http::Headers headers_of(std::string_view lines) {
    mevra_api::http::Headers headers;
    while (!lines.empty()) {
        const std::size_t end = lines.find('\n');
        const std::string_view line = lines.substr(0, end);
        lines = end == std::string_view::npos ? std::string_view() : lines.substr(end + 1);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            headers.push_back({std::string(line), {}});
            continue;
        }
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') {
            value.remove_prefix(1);
        }
        headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
    }
    return headers;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace mevra_api;
    const std::string_view input = fuzz::as_text(data, size);
    const std::size_t first_end = input.find('\n');
    const std::string_view first = input.substr(0, first_end);
    auto base = Url::parse(first);
    if (!base) {
        base = Url::parse(kDefaultBase);
    }
    http::Response response;
    response.status = 200;
    response.headers = headers_of(
        first_end == std::string_view::npos ? std::string_view() : input.substr(first_end + 1));
    const auto next = next_page_url(*base, response);
    if (!next || !*next) {
        return 0;
    }
    // A link may never lead the client away from the configured server.
    fuzz::check((*next)->url.origin() == base->origin(),
                "the following page keeps the configured origin",
                base->text() + " " + (*next)->url.text());
    return 0;
}
