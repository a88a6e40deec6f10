#pragma once

// Where a certificate store lives: a directory tree, or a system certificate
// store named by a "Cert:\" path; and where each of its buckets lives.

#include <cstddef>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>

#include "dvk_common/result.hpp"

namespace dvk_certificate_manager {

class CertificateManagerError;

class WindowsStoreLocation {
  public:
    enum class Kind { LocalMachine, CurrentUser, Service };

    static WindowsStoreLocation local_machine() { return WindowsStoreLocation(Kind::LocalMachine); }
    static WindowsStoreLocation current_user() { return WindowsStoreLocation(Kind::CurrentUser); }
    static WindowsStoreLocation service(std::string name) {
        return WindowsStoreLocation(Kind::Service, std::move(name));
    }

    [[nodiscard]] Kind kind() const { return kind_; }
    // The service's name; empty for the other kinds.
    [[nodiscard]] const std::string& service_name() const { return service_name_; }

    bool operator==(const WindowsStoreLocation&) const = default;

  private:
    explicit WindowsStoreLocation(Kind kind, std::string service_name = {})
        : kind_(kind), service_name_(std::move(service_name)) {}

    Kind kind_;
    std::string service_name_;
};

// "Cert:\LocalMachine", "Cert:\CurrentUser" or "Cert:\Services\" and the name.
std::string to_string(const WindowsStoreLocation& location);

enum class WindowsStoreName { My, Trust, Disallowed };

std::string_view to_string(WindowsStoreName name);

class StoreLocation {
  public:
    static StoreLocation directory(std::filesystem::path path) {
        return StoreLocation(std::move(path));
    }
    static StoreLocation windows(WindowsStoreLocation location) {
        return StoreLocation(std::move(location));
    }

    // The root folder of a directory store, or null.
    [[nodiscard]] const std::filesystem::path* directory_path() const {
        return std::get_if<std::filesystem::path>(&value_);
    }
    // The system store location, or null.
    [[nodiscard]] const WindowsStoreLocation* windows_location() const {
        return std::get_if<WindowsStoreLocation>(&value_);
    }

    // Paths compare element by element.
    bool operator==(const StoreLocation&) const = default;

  private:
    explicit StoreLocation(std::variant<std::filesystem::path, WindowsStoreLocation> value)
        : value_(std::move(value)) {}

    std::variant<std::filesystem::path, WindowsStoreLocation> value_;
};

// The path as text for a directory, the "Cert:\" form for a system store.
std::string to_string(const StoreLocation& location);
std::ostream& operator<<(std::ostream& stream, const StoreLocation& location);

// A text that begins with "Cert:\" names a system store; any other text is a
// directory path. Never touches the disk.
dvk_common::Result<StoreLocation, CertificateManagerError> parse_store_location(
    std::string_view text);

enum class BucketKind { Own, Trusted, Rejected };

// Unknown client certificates are filed into the rejected bucket, one entry
// each. So that a client presenting ever new certificates cannot fill the
// disk, the store keeps at most this many of the entries it wrote there and
// removes the oldest beyond. Generous: an operator moves the wanted ones out.
inline constexpr std::size_t kMaxRejectedCertificates = 1000;

// The sub-folder name of the bucket in a directory store: "own", "trusted", "rejected".
std::string_view bucket_folder_name(BucketKind kind);

// The system store that holds the bucket: My, Trust, Disallowed.
WindowsStoreName bucket_store_name(BucketKind kind);

// Where one bucket lives before it is opened.
class BucketLocation {
  public:
    struct Directory {
        std::filesystem::path folder;  // the store path joined with the bucket's folder name
        bool operator==(const Directory&) const = default;
    };
    struct Windows {
        WindowsStoreLocation location;
        WindowsStoreName name;
        bool operator==(const Windows&) const = default;
    };

    BucketLocation(BucketKind kind, std::variant<Directory, Windows> where)
        : kind_(kind), where_(std::move(where)) {}

    [[nodiscard]] BucketKind kind() const { return kind_; }
    [[nodiscard]] const std::variant<Directory, Windows>& where() const { return where_; }

    bool operator==(const BucketLocation&) const = default;

  private:
    BucketKind kind_;
    std::variant<Directory, Windows> where_;
};

BucketLocation bucket_location(const StoreLocation& store, BucketKind kind);
inline BucketLocation trusted_bucket(const StoreLocation& store) {
    return bucket_location(store, BucketKind::Trusted);
}
inline BucketLocation own_bucket(const StoreLocation& store) {
    return bucket_location(store, BucketKind::Own);
}
inline BucketLocation rejected_bucket(const StoreLocation& store) {
    return bucket_location(store, BucketKind::Rejected);
}

}  // namespace dvk_certificate_manager
