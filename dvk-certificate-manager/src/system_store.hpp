#pragma once

// The system certificate stores and key storage, kept in files. They stand in
// for the platform's own where it has none, offering what the "Cert:\" store
// logic calls: stores by location and name, opened with or without creation;
// finding a certificate by SHA-1 hash or the first one; adding a certificate
// with a link to its key; and a key storage whose keys each have a name, an
// algorithm and an export policy.
//
// Layout under the roots (folders 0700, key files 0600):
//
//   <current user root>/stores/<store>/NNNNNNNNNN.entry    current user's stores
//   <current user root>/keys/<key name>.key                user keys
//   <local machine root>/stores/<store>/NNNNNNNNNN.entry   local machine's stores
//   <local machine root>/services/<service>/<store>/...    a service's stores
//   <local machine root>/keys/<key name>.key               machine keys
//
// Entries are numbered in the order they were added. An entry holds a few
// "name=value" lines (the key link), an empty line, then the certificate's
// DER; a key file the same, with the key's algorithm and export policy and
// its PKCS#8 DER. Files are written whole under a temporary name, then renamed.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "dvk_certificate_manager/secure_bytes.hpp"
#include "dvk_certificate_manager/store_errors.hpp"
#include "dvk_common/result.hpp"

namespace dvk_certificate_manager::system_store {

struct Roots {
    std::filesystem::path current_user;
    std::filesystem::path local_machine;

    // Local machine: /var/lib/mevra-opcua-server/system-store. Current user:
    // .local/share/mevra-opcua-server/system-store in the home folder that the
    // user database gives for the process's user.
    static Roots system_default();
};

enum class Scope { CurrentUser, LocalMachine, Services };

// An open store: its folder, held open until the Store is released.
class Store {
  public:
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;
    Store(Store&& other) noexcept;
    Store& operator=(Store&& other) noexcept;
    ~Store();

    [[nodiscard]] const std::filesystem::path& folder() const { return folder_; }
    [[nodiscard]] int descriptor() const { return fd_; }

  private:
    friend dvk_common::Result<Store, SystemStoreError> open_store(const Roots&, Scope,
                                                                  std::string_view, bool);
    Store(std::filesystem::path folder, int fd) : folder_(std::move(folder)), fd_(fd) {}

    std::filesystem::path folder_;
    int fd_ = -1;
};

// `store_path` is the store's name, or for Services "<service>\<name>".
// Without `create`, a missing store is StoreNotFound.
dvk_common::Result<Store, SystemStoreError> open_store(const Roots& roots, Scope scope,
                                                       std::string_view store_path, bool create);

// Where a certificate's key lives in the key storage.
struct KeyProviderInfo {
    std::string container_name;
    std::string provider_name;
    bool machine_key = false;
    bool operator==(const KeyProviderInfo&) const = default;
};

class Key;

// A certificate with its properties, in memory.
class CertificateContext {
  public:
    [[nodiscard]] std::span<const std::uint8_t> encoded() const { return encoded_; }
    [[nodiscard]] const std::optional<KeyProviderInfo>& key_provider_info() const {
        return provider_info_;
    }

    // Drops every link to a key.
    void remove_key_context();
    // Links the key for as long as this context lives; not stored with it.
    void set_key_handle(const Key& key);
    // The link that is stored with the certificate when it is added.
    void set_key_provider_info(KeyProviderInfo info) { provider_info_ = std::move(info); }

  private:
    friend class ContextAccess;
    explicit CertificateContext(SecureBytes encoded) : encoded_(std::move(encoded)) {}

    SecureBytes encoded_;
    std::optional<KeyProviderInfo> provider_info_;
    std::optional<KeyProviderInfo> key_handle_;
};

enum class FindType { Any, Sha1Hash };

// The first entry that matches, in the order of adding; NotFound when none does.
dvk_common::Result<CertificateContext, SystemStoreError> find_certificate_in_store(
    const Store& store, FindType type, std::span<const std::uint8_t> hash = {});

// A context for the DER of one certificate (BadData when it is not one).
dvk_common::Result<CertificateContext, SystemStoreError> create_certificate_context(
    std::span<const std::uint8_t> encoded);

// Adds a new entry, also when the same certificate is there already.
dvk_common::Result<void, SystemStoreError> add_certificate_to_store(
    const Store& store, const CertificateContext& context);

// Removes the oldest entries beyond `keep`; best effort.
void remove_oldest_certificates(const Store& store, std::size_t keep);

// The name of the one key storage provider.
inline constexpr std::string_view kSoftwareKeyStorageProvider =
    "Microsoft Software Key Storage Provider";

class KeyStorageProvider {
  public:
    [[nodiscard]] const Roots& roots() const { return roots_; }

  private:
    friend dvk_common::Result<KeyStorageProvider, SystemStoreError> open_storage_provider(
        const Roots&, std::string_view);
    explicit KeyStorageProvider(Roots roots) : roots_(std::move(roots)) {}
    Roots roots_;
};

dvk_common::Result<KeyStorageProvider, SystemStoreError> open_storage_provider(
    const Roots& roots, std::string_view name);

struct ExportPolicy {
    bool allow_export = false;
    bool allow_plaintext_export = false;
    bool operator==(const ExportPolicy&) const = default;
};

// Pkcs8PrivateKey: a PKCS#8 PrivateKeyInfo. PrivateBlob: this storage's own
// form, which also names the key's algorithm.
enum class KeyBlobType { Pkcs8PrivateKey, PrivateBlob };

// A key of the key storage. A key is usable once finalized; a persisted key
// (one with a name) is written to the storage when it is finalized.
class Key {
  public:
    [[nodiscard]] const std::string& name() const { return name_; }  // empty for a temporary key
    [[nodiscard]] const std::string& algorithm() const { return algorithm_; }
    [[nodiscard]] const ExportPolicy& export_policy() const { return export_policy_; }
    [[nodiscard]] bool machine_key() const { return machine_key_; }
    [[nodiscard]] bool finalized() const { return finalized_; }

  private:
    friend class KeyAccess;
    Key() = default;

    std::string name_;
    std::string algorithm_;
    ExportPolicy export_policy_;
    bool machine_key_ = false;
    bool overwrite_ = false;
    bool finalized_ = false;
    SecureBytes material_;  // PKCS#8 DER
    std::filesystem::path folder_;
};

// A temporary key from a blob; finalized at once unless `do_not_finalize`.
dvk_common::Result<Key, SystemStoreError> import_key(const KeyStorageProvider& provider,
                                                     KeyBlobType type,
                                                     std::span<const std::uint8_t> blob,
                                                     bool do_not_finalize);

// A named key without material yet, for a user or machine.
dvk_common::Result<Key, SystemStoreError> create_persisted_key(const KeyStorageProvider& provider,
                                                               std::string_view algorithm,
                                                               std::string_view name,
                                                               bool overwrite, bool machine_key);

// Only before the key is finalized.
dvk_common::Result<void, SystemStoreError> set_export_policy(Key& key, ExportPolicy policy);
// Only before the key is finalized; the blob's algorithm must be the key's.
dvk_common::Result<void, SystemStoreError> set_private_blob(Key& key,
                                                            std::span<const std::uint8_t> blob);
dvk_common::Result<void, SystemStoreError> finalize_key(Key& key);

// Plain-text export; ExportNotAllowed unless the policy allows it.
dvk_common::Result<SecureBytes, SystemStoreError> export_key(const Key& key, KeyBlobType type);

// The key the context links to: NoKeyProperty without a link, KeyNotFound when
// the linked key is not in the storage.
dvk_common::Result<Key, SystemStoreError> acquire_certificate_private_key(
    const Roots& roots, const CertificateContext& context);

}  // namespace dvk_certificate_manager::system_store
