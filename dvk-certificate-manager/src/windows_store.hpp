#pragma once

// The buckets of a "Cert:\" location: the system stores My, Trust and
// Disallowed of the current user, the local machine or a service, with the
// private keys in the key storage, linked to their certificates.

#include <optional>

#include "dvk_certificate_manager/certificate.hpp"
#include "dvk_certificate_manager/certificate_query.hpp"
#include "dvk_certificate_manager/store_errors.hpp"
#include "dvk_certificate_manager/store_location.hpp"
#include "dvk_common/result.hpp"
#include "system_store.hpp"

namespace dvk_certificate_manager {

// An open system store; released, it closes.
class WindowsStore {
  public:
    [[nodiscard]] const WindowsStoreLocation& location() const { return location_; }
    [[nodiscard]] WindowsStoreName name() const { return name_; }
    [[nodiscard]] const system_store::Roots& roots() const { return roots_; }
    [[nodiscard]] const system_store::Store& store() const { return store_; }

  private:
    friend dvk_common::Result<WindowsStore, WindowsStoreError> open_windows_store(
        const WindowsStoreLocation&, WindowsStoreName, bool, const system_store::Roots&);
    WindowsStore(WindowsStoreLocation location, WindowsStoreName name, system_store::Roots roots,
                 system_store::Store store)
        : location_(std::move(location)),
          name_(name),
          roots_(std::move(roots)),
          store_(std::move(store)) {}

    WindowsStoreLocation location_;
    WindowsStoreName name_;
    system_store::Roots roots_;
    system_store::Store store_;
};

// The name of the system store: the store name, or "<service>\<store name>".
std::string windows_store_path(const WindowsStoreLocation& location, WindowsStoreName name);

// Without `create`, a missing store is FailedToOpenCertificateStore.
dvk_common::Result<WindowsStore, WindowsStoreError> open_windows_store(
    const WindowsStoreLocation& location, WindowsStoreName name, bool create,
    const system_store::Roots& roots);

dvk_common::Result<std::optional<Certificate>, WindowsStoreError> windows_find_certificate(
    const WindowsStore& store, const CertificateQuery& query);

// Absence when no certificate matches or it has no key; FailedToLoadPrivateKey
// when the key's export policy forbids plain-text export.
dvk_common::Result<std::optional<PrivateKey>, WindowsStoreError> windows_find_private_key(
    const WindowsStore& store, const CertificateQuery& query);

// Adds the certificate, with its key imported under a new name "dvk-<uuid>" (a
// machine key for the local machine, a user key otherwise). In the Disallowed
// store, the oldest entries are removed beyond kMaxRejectedCertificates.
dvk_common::Result<void, WindowsStoreError> windows_add_certificate(const WindowsStore& store,
                                                                    const Certificate& certificate,
                                                                    const PrivateKey* key);

}  // namespace dvk_certificate_manager
