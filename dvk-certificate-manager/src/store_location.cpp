/*
 * Translates between the text form of a store location and its value, and maps each bucket kind to
 * a place inside a store. Text starting with "Cert:\" is taken as a Windows store and checked;
 * other text becomes a directory path without a check. Later steps branch on whether
 * directory_path() is null, which marks a Windows location.
 */
#include "dvk_certificate_manager/store_location.hpp"

#include "dvk_certificate_manager/store_errors.hpp"

namespace dvk_certificate_manager {

namespace {
constexpr std::string_view kPrefix = "Cert:\\";
constexpr std::string_view kLocalMachine = "Cert:\\LocalMachine";
constexpr std::string_view kCurrentUser = "Cert:\\CurrentUser";
// Ends in a backslash, unlike the two above, so "Cert:\Services" without one does not match and is
// reported as NotAStoreLocation.
constexpr std::string_view kServices = "Cert:\\Services\\";

// The text, or the text less one trailing backslash, equals `name`.
bool names(std::string_view text, std::string_view name) {
    if (text.ends_with('\\')) {
        text.remove_suffix(1);
    }
    return text == name;
}

dvk_common::unexpected<CertificateManagerError> path_error(WindowsPathError::Kind kind,
                                                           std::string_view text) {
    return dvk_common::unexpected(CertificateManagerError::error_in_windows_cert_store_path(
        WindowsPathError(kind, std::string(text))));
}
}  // namespace

// The result can be given to parse_store_location again; a trailing backslash in the original
// input is not kept.
std::string to_string(const WindowsStoreLocation& location) {
    switch (location.kind()) {
        case WindowsStoreLocation::Kind::LocalMachine:
            return std::string(kLocalMachine);
        case WindowsStoreLocation::Kind::CurrentUser:
            return std::string(kCurrentUser);
        case WindowsStoreLocation::Kind::Service:
            return std::string(kServices) + location.service_name();
    }
    return {};
}

std::string_view to_string(WindowsStoreName name) {
    switch (name) {
        case WindowsStoreName::My:
            return "My";
        case WindowsStoreName::Trust:
            return "Trust";
        case WindowsStoreName::Disallowed:
            return "Disallowed";
    }
    // Reached only for a value outside the enumerators.
    return {};
}

std::string to_string(const StoreLocation& location) {
    if (const auto* path = location.directory_path()) {
        return path->string();
    }
    return to_string(*location.windows_location());
}

std::ostream& operator<<(std::ostream& stream, const StoreLocation& location) {
    return stream << to_string(location);
}

dvk_common::Result<StoreLocation, CertificateManagerError> parse_store_location(
    std::string_view text) {
    // The comparison is case-sensitive: "cert:\LocalMachine" is taken as a directory path. An
    // empty text is one as well.
    if (!text.starts_with(kPrefix)) {
        return StoreLocation::directory(std::filesystem::path(text));
    }
    if (names(text, kLocalMachine)) {
        return StoreLocation::windows(WindowsStoreLocation::local_machine());
    }
    if (names(text, kCurrentUser)) {
        return StoreLocation::windows(WindowsStoreLocation::current_user());
    }
    if (!text.starts_with(kServices)) {
        return path_error(WindowsPathError::Kind::NotAStoreLocation, text);
    }
    // Has to come before the name is cut out, so that a missing name gets its own error and not an
    // empty service name.
    if (text == kServices) {
        return path_error(WindowsPathError::Kind::MissingServiceName, {});
    }
    std::string_view name = text.substr(kServices.size());
    if (name.ends_with('\\')) {
        name.remove_suffix(1);
    }
    // One trailing backslash is already gone, so "Cert:\Services\UA\" gives "UA", while
    // "Cert:\Services\a\b" is refused with the name "a\b".
    if (name.find('\\') != std::string_view::npos) {
        return path_error(WindowsPathError::Kind::InvalidServiceName, name);
    }
    return StoreLocation::windows(WindowsStoreLocation::service(std::string(name)));
}

// These names are the folder names on disk; changing one would make existing stores lose sight of
// that bucket.
std::string_view bucket_folder_name(BucketKind kind) {
    switch (kind) {
        case BucketKind::Own:
            return "own";
        case BucketKind::Trusted:
            return "trusted";
        case BucketKind::Rejected:
            return "rejected";
    }
    return {};
}

WindowsStoreName bucket_store_name(BucketKind kind) {
    switch (kind) {
        case BucketKind::Own:
            return WindowsStoreName::My;
        case BucketKind::Trusted:
            return WindowsStoreName::Trust;
        case BucketKind::Rejected:
            return WindowsStoreName::Disallowed;
    }
    return WindowsStoreName::My;
}

// The same kind becomes a sub-folder or a named system store: Trusted in "/pki" is "/pki/trusted",
// and in a Windows location it is the store "Trust".
BucketLocation bucket_location(const StoreLocation& store, BucketKind kind) {
    if (const auto* path = store.directory_path()) {
        return {kind, BucketLocation::Directory{*path / bucket_folder_name(kind)}};
    }
    return {kind, BucketLocation::Windows{*store.windows_location(), bucket_store_name(kind)}};
}

}  // namespace dvk_certificate_manager
