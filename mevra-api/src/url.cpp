#include "mevra_api/url.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>

namespace mevra_api {
namespace {

struct UrlHandleDeleter {
    void operator()(CURLU* handle) const noexcept { curl_url_cleanup(handle); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlHandleDeleter>;

struct CurlStringDeleter {
    void operator()(char* text) const noexcept { curl_free(text); }
};

UrlError url_error(CURLUcode code) {
    return UrlError{curl_url_strerror(code)};
}

std::optional<std::string> get_part(CURLU* handle, CURLUPart part) {
    char* raw = nullptr;
    if (curl_url_get(handle, part, &raw, 0) != CURLUE_OK || raw == nullptr) {
        return std::nullopt;
    }
    const std::unique_ptr<char, CurlStringDeleter> owned(raw);
    return std::string(owned.get());
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

struct SpecialScheme {
    std::string_view name;
    std::uint16_t default_port;
};
constexpr std::array<SpecialScheme, 5> kOriginSchemes = {
    {{"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}, {"ftp", 21}}};

}  // namespace

// Builds the Url from a handle that holds a parsed absolute URL.
class UrlAccess {
  public:
    static dvk_common::Result<Url, UrlError> from_handle(CURLU* handle) {
        Url url;
        auto text = get_part(handle, CURLUPART_URL);
        auto scheme = get_part(handle, CURLUPART_SCHEME);
        if (!text || !scheme) {
            return dvk_common::unexpected(url_error(CURLUE_MALFORMED_INPUT));
        }
        url.text_ = std::move(*text);
        url.scheme_ = lower(std::move(*scheme));
        url.host_ = lower(get_part(handle, CURLUPART_HOST).value_or(""));
        if (auto port = get_part(handle, CURLUPART_PORT)) {
            url.port_ = static_cast<std::uint16_t>(std::stoul(*port));  // curl checked the range
        }
        return url;
    }

    static dvk_common::Result<UrlHandle, UrlError> handle_of(const Url& url) {
        UrlHandle handle(curl_url());
        if (!handle) {
            return dvk_common::unexpected(url_error(CURLUE_OUT_OF_MEMORY));
        }
        if (const auto code = curl_url_set(handle.get(), CURLUPART_URL, url.text_.c_str(),
                                           CURLU_NON_SUPPORT_SCHEME);
            code != CURLUE_OK) {
            return dvk_common::unexpected(url_error(code));
        }
        return handle;
    }

    template <class Change>
    static dvk_common::Result<Url, UrlError> changed(const Url& url, Change change) {
        auto handle = handle_of(url);
        if (!handle) {
            return dvk_common::unexpected(handle.error());
        }
        if (const CURLUcode code = change(handle->get()); code != CURLUE_OK) {
            return dvk_common::unexpected(url_error(code));
        }
        return from_handle(handle->get());
    }
};

dvk_common::Result<Url, UrlError> Url::parse(std::string_view text) {
    UrlHandle handle(curl_url());
    if (!handle) {
        return dvk_common::unexpected(url_error(CURLUE_OUT_OF_MEMORY));
    }
    const std::string copy(text);
    if (copy.empty()) {  // curl takes an empty text as "no URL" instead of failing
        return dvk_common::unexpected(url_error(CURLUE_MALFORMED_INPUT));
    }
    if (const auto code =
            curl_url_set(handle.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME);
        code != CURLUE_OK) {
        return dvk_common::unexpected(url_error(code));
    }
    return UrlAccess::from_handle(handle.get());
}

dvk_common::Result<Url, UrlError> Url::join(std::string_view reference) const {
    const std::string copy(reference);
    if (copy.empty()) {
        return dvk_common::unexpected(url_error(CURLUE_MALFORMED_INPUT));
    }
    return UrlAccess::changed(*this, [&copy](CURLU* handle) {
        return curl_url_set(handle, CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME);
    });
}

dvk_common::Result<Url, UrlError> Url::with_path(std::string_view path) const {
    const std::string copy(path);
    return UrlAccess::changed(*this, [&copy](CURLU* handle) {
        CURLUcode code = curl_url_set(handle, CURLUPART_PATH, copy.c_str(), CURLU_URLENCODE);
        if (code == CURLUE_OK) {
            code = curl_url_set(handle, CURLUPART_QUERY, nullptr, 0);
        }
        if (code == CURLUE_OK) {
            code = curl_url_set(handle, CURLUPART_FRAGMENT, nullptr, 0);
        }
        return code;
    });
}

dvk_common::Result<Url, UrlError> Url::with_query_pairs(const QueryPairs& pairs) const {
    return UrlAccess::changed(*this, [&pairs](CURLU* handle) {
        for (const auto& [name, value] : pairs) {
            // With both flags curl form-encodes the pair (a space becomes "+")
            // and splits name from value at the first "=": our names hold none.
            std::string pair = name;
            pair += "=";
            pair += value;
            if (const CURLUcode code = curl_url_set(handle, CURLUPART_QUERY, pair.c_str(),
                                                    CURLU_APPENDQUERY | CURLU_URLENCODE);
                code != CURLUE_OK) {
                return code;
            }
        }
        return CURLUE_OK;
    });
}

std::optional<std::string> Url::origin() const {
    const auto* scheme = std::find_if(kOriginSchemes.begin(), kOriginSchemes.end(),
                                      [this](const SpecialScheme& s) { return s.name == scheme_; });
    if (scheme == kOriginSchemes.end() || host_.empty()) {
        return std::nullopt;
    }
    std::string origin = scheme_;
    origin += "://";
    origin += host_;
    if (port_ && *port_ != scheme->default_port) {
        origin += ":" + std::to_string(*port_);
    }
    return origin;
}

UrlError unsupported_scheme_error() {
    return url_error(CURLUE_UNSUPPORTED_SCHEME);
}

std::ostream& operator<<(std::ostream& out, const Url& url) {
    return out << url.text();
}

}  // namespace mevra_api
