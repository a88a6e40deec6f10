#include "mevra_api/url.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <memory>
#include <optional>

#include "dvk_common/try.hpp"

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

// Every call into curl's URL API goes through one of these two, so that no
// failure is taken for an absent part.
dvk_common::Result<void, UrlError> checked(CURLUcode code) {
    if (code != CURLUE_OK) {
        return dvk_common::unexpected(url_error(code));
    }
    return {};
}

dvk_common::Result<void, UrlError> set_part(CURLU* handle, CURLUPart part, const char* text,
                                            unsigned int flags) {
    return checked(curl_url_set(handle, part, text, flags));
}

bool is_absent_part(CURLUcode code) {
    switch (code) {
        case CURLUE_NO_SCHEME:
        case CURLUE_NO_USER:
        case CURLUE_NO_PASSWORD:
        case CURLUE_NO_OPTIONS:
        case CURLUE_NO_HOST:
        case CURLUE_NO_PORT:
        case CURLUE_NO_QUERY:
        case CURLUE_NO_FRAGMENT:
        case CURLUE_NO_ZONEID:
            return true;
        default:
            return false;
    }
}

// The part's text; nothing when the URL has no such part.
dvk_common::Result<std::optional<std::string>, UrlError> get_part(CURLU* handle, CURLUPart part) {
    char* raw = nullptr;
    const CURLUcode code = curl_url_get(handle, part, &raw, 0);
    const std::unique_ptr<char, CurlStringDeleter> owned(raw);
    if (is_absent_part(code)) {
        return std::optional<std::string>();
    }
    DVK_TRY(checked(code));
    if (owned == nullptr) {
        return std::optional<std::string>();
    }
    return std::optional<std::string>(owned.get());
}

// The zone of a link-local IPv6 address names an interface of this machine:
// an origin has no place for it, and dropping it would reach another host.
UrlError zone_id_error() {
    return UrlError{"IPv6 address with a zone id is not supported"};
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
        DVK_TRY_ASSIGN(auto zone, get_part(handle, CURLUPART_ZONEID));
        if (zone) {
            return dvk_common::unexpected(zone_id_error());
        }
        DVK_TRY_ASSIGN(auto text, get_part(handle, CURLUPART_URL));
        DVK_TRY_ASSIGN(auto scheme, get_part(handle, CURLUPART_SCHEME));
        DVK_TRY_ASSIGN(auto host, get_part(handle, CURLUPART_HOST));
        DVK_TRY_ASSIGN(auto port, get_part(handle, CURLUPART_PORT));
        if (!text || !scheme) {
            return dvk_common::unexpected(url_error(CURLUE_MALFORMED_INPUT));
        }
        Url url;
        url.text_ = std::move(*text);
        url.scheme_ = lower(std::move(*scheme));
        url.host_ = lower(host.value_or(""));
        if (port) {
            std::uint16_t number = 0;  // curl checked the range
            const auto [end, error] =
                std::from_chars(port->data(), port->data() + port->size(), number);
            if (error != std::errc() || end != port->data() + port->size()) {
                return dvk_common::unexpected(url_error(CURLUE_BAD_PORT_NUMBER));
            }
            url.port_ = number;
        }
        return url;
    }

    static dvk_common::Result<UrlHandle, UrlError> handle_of(const Url& url) {
        UrlHandle handle(curl_url());
        if (!handle) {
            return dvk_common::unexpected(url_error(CURLUE_OUT_OF_MEMORY));
        }
        DVK_TRY(set_part(handle.get(), CURLUPART_URL, url.text_.c_str(), CURLU_NON_SUPPORT_SCHEME));
        return handle;
    }

    template <class Change>
    static dvk_common::Result<Url, UrlError> changed(const Url& url, Change change) {
        DVK_TRY_ASSIGN(auto handle, handle_of(url));
        DVK_TRY(change(handle.get()));
        return from_handle(handle.get());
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
    DVK_TRY(set_part(handle.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME));
    return UrlAccess::from_handle(handle.get());
}

dvk_common::Result<Url, UrlError> Url::join(std::string_view reference) const {
    const std::string copy(reference);
    if (copy.empty()) {
        return dvk_common::unexpected(url_error(CURLUE_MALFORMED_INPUT));
    }
    return UrlAccess::changed(*this, [&copy](CURLU* handle) {
        return set_part(handle, CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME);
    });
}

namespace {

// Characters that a path keeps as they are when curl encodes it; dots are
// left out, as curl may take "." and ".." segments away.
bool is_plain_path(std::string_view path) {
    return path.starts_with('/') && path.find("//") == std::string_view::npos &&
           std::all_of(path.begin(), path.end(), [](char c) {
               const auto byte = static_cast<unsigned char>(c);
               return std::isalnum(byte) != 0 || c == '/' || c == '-' || c == '_' || c == '~';
           });
}

// The end of the scheme and authority of an http(s) URL as curl writes it:
// where its path begins.
std::optional<std::size_t> end_of_authority(const std::string& text, const std::string& scheme) {
    if (scheme != "http" && scheme != "https") {
        return std::nullopt;
    }
    const std::size_t after = scheme.size() + 3;
    if (text.compare(scheme.size(), 3, "://") != 0) {
        return std::nullopt;
    }
    const auto end = text.find_first_of("/?#", after);
    if (end == std::string::npos || text[end] != '/') {
        return std::nullopt;
    }
    return end;
}

}  // namespace

dvk_common::Result<Url, UrlError> Url::with_path(std::string_view path) const {
    // Most paths the client asks for are plain: the text is this URL's origin
    // and the path as it is, which saves a round through curl's parser.
    if (is_plain_path(path)) {
        if (const auto end = end_of_authority(text_, scheme_)) {
            Url url;
            url.text_.reserve(*end + path.size());  // one allocation for the whole text
            url.text_.append(text_, 0, *end).append(path);
            url.scheme_ = scheme_;
            url.host_ = host_;
            url.port_ = port_;
            return url;
        }
    }
    const std::string copy(path);
    return UrlAccess::changed(*this, [&copy](CURLU* handle) {
        return set_part(handle, CURLUPART_PATH, copy.c_str(), CURLU_URLENCODE)
            .and_then([handle] { return set_part(handle, CURLUPART_QUERY, nullptr, 0); })
            .and_then([handle] { return set_part(handle, CURLUPART_FRAGMENT, nullptr, 0); });
    });
}

namespace {

// Characters that form-encoding keeps as they are.
bool is_plain_query_text(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return std::isalnum(byte) != 0 || c == '-' || c == '.' || c == '_' || c == '~';
    });
}

}  // namespace

dvk_common::Result<Url, UrlError> Url::with_query_pairs(const QueryPairs& pairs) const {
    // A URL without query and fragment and pairs that form-encoding leaves
    // as they are (the client's own, mostly) need no round through curl's
    // parser: the pairs are written after the text as curl would write them.
    const bool plain = !pairs.empty() && std::all_of(pairs.begin(), pairs.end(), [](const auto& p) {
        return !p.first.empty() && is_plain_query_text(p.first) && is_plain_query_text(p.second);
    });
    if (plain) {
        if (const auto end = end_of_authority(text_, scheme_);
            end && text_.find_first_of("?#", *end) == std::string::npos) {
            Url url = *this;
            char separator = '?';
            for (const auto& [name, value] : pairs) {
                url.text_ += separator;
                url.text_ += name;
                url.text_ += '=';
                url.text_ += value;
                separator = '&';
            }
            return url;
        }
    }
    return UrlAccess::changed(*this, [&pairs](CURLU* handle) -> dvk_common::Result<void, UrlError> {
        for (const auto& [name, value] : pairs) {
            // With both flags curl form-encodes the pair (a space becomes "+")
            // and splits name from value at the first "=": our names hold none.
            std::string pair = name;
            pair += "=";
            pair += value;
            DVK_TRY(set_part(handle, CURLUPART_QUERY, pair.c_str(),
                             CURLU_APPENDQUERY | CURLU_URLENCODE));
        }
        return {};
    });
}

dvk_common::Result<Url, UrlError> Url::with_origin_of(const Url& other) const {
    DVK_TRY_ASSIGN(auto own, UrlAccess::handle_of(*this));
    DVK_TRY_ASSIGN(auto path, get_part(own.get(), CURLUPART_PATH));
    DVK_TRY_ASSIGN(auto query, get_part(own.get(), CURLUPART_QUERY));
    // Set as parts, the path stays a path: one that begins with "//" cannot
    // name another host, as it would in a reference.
    return UrlAccess::changed(other, [&path, &query](CURLU* handle) {
        return set_part(handle, CURLUPART_PATH, path ? path->c_str() : "/", 0)
            .and_then([&] {
                return set_part(handle, CURLUPART_QUERY, query ? query->c_str() : nullptr, 0);
            })
            .and_then([&] { return set_part(handle, CURLUPART_FRAGMENT, nullptr, 0); });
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
