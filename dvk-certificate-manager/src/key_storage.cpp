/*
 * Holds private keys as PKCS#8 bytes with an algorithm name, and stores the named ones as record
 * files that also carry their export policy. A persisted key starts open, gets its policy and
 * material, and reaches disk only when finalized; after that it can be exported but no longer
 * changed. Imported keys have no name and so are never written to a file here. A certificate's key
 * link leads back to the stored file, from which an already finalized key is rebuilt.
 */
#include <fmt/format.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <array>

#include "dvk_common/try.hpp"
#include "openssl_util.hpp"
#include "system_store.hpp"
#include "system_store_files.hpp"

namespace dvk_certificate_manager::system_store {

namespace {

constexpr std::string_view kAlgorithmField = "algorithm";
constexpr std::string_view kExportPolicyField = "export-policy";
constexpr std::string_view kKeyExtension = ".key";
// The two flags are bits of one stored digit, so changing their values would change the meaning of
// key files already written.
constexpr unsigned kAllowExport = 1;
constexpr unsigned kAllowPlaintextExport = 2;

using A = KeyAccess;

// For a private blob, `algorithm` first holds what the record claims, then what the key bytes
// themselves say.
struct Blob {
    SecureBytes material;  // PKCS#8 DER
    std::string algorithm;
};

SystemStoreError error(SystemStoreError::Code code, std::string subject) {
    return {code, std::move(subject)};
}

// Only keys from import_key lack a name, and errors need something to call them.
std::string subject_of(const Key& key) {
    return key.name().empty() ? "temporary key" : key.name();
}

// The algorithm of a PKCS#8 key as the key storage names it, or nothing when
// the bytes are no PrivateKeyInfo.
std::optional<std::string> pkcs8_algorithm(std::span<const std::uint8_t> der) {
    // Bytes that don't parse are an expected answer here, so the errors OpenSSL queues for them
    // must not linger for a later take_error to pick up.
    const openssl::ErrorMark mark;
    const unsigned char* cursor = der.data();
    const openssl::Pkcs8Ptr info(
        d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, static_cast<long>(der.size())));
    const ASN1_OBJECT* object = nullptr;
    // The parser moves `cursor` past what it consumed. Requiring it to stop exactly at the end
    // rejects a valid key followed by extra bytes.
    if (!info || cursor != der.data() + der.size() ||
        PKCS8_pkey_get0(&object, nullptr, nullptr, nullptr, info.get()) != 1) {
        return std::nullopt;
    }
    switch (OBJ_obj2nid(object)) {
        case NID_rsaEncryption:
            return "RSA";
        case NID_X9_62_id_ecPublicKey:
            return "ECDSA";
        default:
            break;
    }
    std::array<char, 128> text{};
    // An algorithm without a name above is given as its dotted OID. `object` belongs to `info`, so
    // the text is copied out before `info` is freed.
    OBJ_obj2txt(text.data(), static_cast<int>(text.size()), object, 1);
    return std::string(text.data());
}

// Gives a single digit from 0 to 3: both permissions make 1 | 2 = "3", plaintext export alone
// makes "2".
std::string policy_text(ExportPolicy policy) {
    return std::to_string((policy.allow_export ? kAllowExport : 0U) |
                          (policy.allow_plaintext_export ? kAllowPlaintextExport : 0U));
}

ExportPolicy policy_of(std::string_view text) {
    // One character is enough, as policy_text writes only one digit. Empty text gives no
    // permissions.
    const unsigned bits = text.empty() ? 0U : static_cast<unsigned>(text[0] - '0');
    return {(bits & kAllowExport) != 0, (bits & kAllowPlaintextExport) != 0};
}

// Accepts either bare PKCS#8 or a record that wraps it with an algorithm name, and returns the key
// bytes with the algorithm found inside them.
dvk_common::Result<Blob, SystemStoreError> read_blob(KeyBlobType type,
                                                     std::span<const std::uint8_t> bytes) {
    Blob blob;
    if (type == KeyBlobType::Pkcs8PrivateKey) {
        blob.material = to_secure_bytes(bytes);
    } else if (auto record = decode_record(bytes); record && record->field(kAlgorithmField)) {
        blob.algorithm = *record->field(kAlgorithmField);
        blob.material = std::move(record->payload);
    }
    const auto algorithm = pkcs8_algorithm(blob.material);
    // The record's claim has to agree with the key itself: a record saying "RSA" around an EC key
    // is refused.
    if (!algorithm || (type == KeyBlobType::PrivateBlob && blob.algorithm != *algorithm)) {
        return dvk_common::unexpected(error(SystemStoreError::Code::BadData, "key blob"));
    }
    blob.algorithm = *algorithm;
    return blob;
}

// The private blob has the record layout that read_blob takes back, so an exported key can be
// imported again. It carries the algorithm but not the export policy.
SecureBytes make_blob(KeyBlobType type, const Key& key) {
    if (type == KeyBlobType::Pkcs8PrivateKey) {
        return A::material(key);
    }
    return encode_record({{{std::string(kAlgorithmField), key.algorithm()}}, A::material(key)});
}

// Guards each operation that changes a key, so that a finalized key can't drift from what was
// stored.
dvk_common::Result<void, SystemStoreError> require_open(const Key& key) {
    if (key.finalized()) {
        return dvk_common::unexpected(error(SystemStoreError::Code::InvalidState, subject_of(key)));
    }
    return {};
}

}  // namespace

dvk_common::Result<KeyStorageProvider, SystemStoreError> open_storage_provider(
    const Roots& roots, std::string_view name) {
    if (name != kSoftwareKeyStorageProvider) {
        return dvk_common::unexpected(error(SystemStoreError::Code::InvalidParameter,
                                            fmt::format("key storage provider '{}'", name)));
    }
    return KeyStorageProvider(roots);
}

dvk_common::Result<Key, SystemStoreError> import_key(const KeyStorageProvider& /*provider*/,
                                                     KeyBlobType type,
                                                     std::span<const std::uint8_t> blob,
                                                     bool do_not_finalize) {
    DVK_TRY_ASSIGN(auto read, read_blob(type, blob));
    Key key = A::make();
    A::algorithm(key) = std::move(read.algorithm);
    A::material(key) = std::move(read.material);
    // With `do_not_finalize` the key stays open, so its export policy can still be set before
    // finalize_key closes it.
    A::finalized(key) = !do_not_finalize;
    return key;
}

dvk_common::Result<Key, SystemStoreError> create_persisted_key(const KeyStorageProvider& provider,
                                                               std::string_view algorithm,
                                                               std::string_view name,
                                                               bool overwrite, bool machine_key) {
    // The name later becomes a file name, so it is checked before anything is built from it. The
    // algorithm only has to be non-empty here; set_private_blob compares it with the actual key.
    if (!is_plain_name(name) || algorithm.empty()) {
        return dvk_common::unexpected(
            error(SystemStoreError::Code::InvalidParameter,
                  fmt::format("key '{}' of algorithm '{}'", name, algorithm)));
    }
    DVK_TRY_ASSIGN(auto folder, keys_folder(provider.roots(), machine_key));
    Key key = A::make();
    A::name(key) = std::string(name);
    A::algorithm(key) = std::string(algorithm);
    A::machine_key(key) = machine_key;
    A::overwrite(key) = overwrite;
    A::folder(key) = std::move(folder);
    return key;
}

dvk_common::Result<void, SystemStoreError> set_export_policy(Key& key, ExportPolicy policy) {
    return require_open(key).transform([&] { A::export_policy(key) = policy; });
}

// Material is replaced only after the state, the blob and the algorithm have all been checked, so
// a refused blob leaves the earlier material in place. Calling it again while the key is open
// replaces the material.
dvk_common::Result<void, SystemStoreError> set_private_blob(Key& key,
                                                            std::span<const std::uint8_t> blob) {
    return require_open(key)
        .and_then([&] { return read_blob(KeyBlobType::PrivateBlob, blob); })
        .and_then([&](Blob read) -> dvk_common::Result<void, SystemStoreError> {
            if (read.algorithm != key.algorithm()) {
                return dvk_common::unexpected(
                    error(SystemStoreError::Code::InvalidParameter,
                          fmt::format("a key blob of {} for the {} key '{}'", read.algorithm,
                                      key.algorithm(), key.name())));
            }
            A::material(key) = std::move(read.material);
            return {};
        });
}

dvk_common::Result<void, SystemStoreError> finalize_key(Key& key) {
    DVK_TRY(require_open(key));
    // A key from create_persisted_key has no material until set_private_blob succeeds, and an
    // empty one must not be stored.
    if (A::material(key).empty()) {
        return dvk_common::unexpected(error(SystemStoreError::Code::InvalidState, subject_of(key)));
    }
    // A key without a name skips the file and is only marked as finalized.
    if (!key.name().empty()) {
        const Record record{{{std::string(kAlgorithmField), key.algorithm()},
                             {std::string(kExportPolicyField), policy_text(key.export_policy())}},
                            A::material(key)};
        const std::string file = key.name() + std::string(kKeyExtension);
        DVK_TRY_ASSIGN(const auto folder, open_folder(A::folder(key), true));
        auto written =
            write_file_whole(folder.get(), file, encode_record(record), A::overwrite(key));
        // An existing file is reported as a bad parameter, since the caller chose the name; other
        // write failures keep their path and system error.
        if (!written && written.error().code() == std::errc::file_exists) {
            return dvk_common::unexpected(error(SystemStoreError::Code::InvalidParameter,
                                                fmt::format("key '{}' exists", key.name())));
        }
        if (!written) {
            return dvk_common::unexpected(io_error(A::folder(key) / file, written.error()));
        }
    }
    // Set last, so a key whose file couldn't be written stays open and can be finalized again.
    A::finalized(key) = true;
    return {};
}

dvk_common::Result<SecureBytes, SystemStoreError> export_key(const Key& key, KeyBlobType type) {
    if (!key.finalized()) {
        return dvk_common::unexpected(error(SystemStoreError::Code::InvalidState, subject_of(key)));
    }
    // Both blob types hold the key unencrypted, so the plaintext permission decides. A policy with
    // only `allow_export` is still refused.
    if (!key.export_policy().allow_plaintext_export) {
        return dvk_common::unexpected(
            error(SystemStoreError::Code::ExportNotAllowed, subject_of(key)));
    }
    return make_blob(type, key);
}

// Follows a certificate's link to its key file and loads it. An absent key gives KeyNotFound, an
// unreadable file an I/O error, and a malformed record BadData, so callers can tell these cases
// apart.
dvk_common::Result<Key, SystemStoreError> acquire_certificate_private_key(
    const Roots& roots, const CertificateContext& context) {
    const auto& handle = ContextAccess::key_handle(context);
    // The context's key handle takes precedence over its provider info. With neither, the
    // certificate has no key link at all, which differs from a link whose key is gone.
    const auto& link = handle ? handle : context.key_provider_info();
    if (!link) {
        return dvk_common::unexpected(error(SystemStoreError::Code::NoKeyProperty, {}));
    }
    DVK_TRY_ASSIGN(const std::filesystem::path folder_path, keys_folder(roots, link->machine_key));
    const std::string file = link->container_name + std::string(kKeyExtension);

    const auto not_found = [&] {
        return dvk_common::unexpected(
            error(SystemStoreError::Code::KeyNotFound, link->container_name));
    };
    // Checked before any folder or file is opened, because the container name comes from the link
    // and becomes part of a path.
    if (link->provider_name != kSoftwareKeyStorageProvider ||
        !is_plain_name(link->container_name)) {
        return not_found();
    }
    auto folder = open_folder(folder_path, false);
    // A keys folder that doesn't exist means no key was stored there; any other folder error is
    // passed on.
    if (!folder && folder.error().code() == SystemStoreError::Code::StoreNotFound) {
        return not_found();
    }
    DVK_TRY_ASSIGN(const auto directory, std::move(folder));
    auto opened = posix::open_regular_file_at(directory.get(), file);
    if (!opened && opened.error().code() == std::errc::no_such_file_or_directory) {
        return not_found();
    }
    if (!opened) {
        return dvk_common::unexpected(io_error(folder_path / file, opened.error()));
    }
    auto bytes = posix::read_all(opened->get());
    if (!bytes) {
        return dvk_common::unexpected(io_error(folder_path / file, bytes.error()));
    }
    auto record = decode_record(*bytes);
    const std::string* algorithm = record ? record->field(kAlgorithmField) : nullptr;
    const std::string* policy = record ? record->field(kExportPolicyField) : nullptr;
    // Both fields are required. A record without a policy is refused rather than loaded with
    // assumed permissions.
    if (algorithm == nullptr || policy == nullptr) {
        return dvk_common::unexpected(
            error(SystemStoreError::Code::BadData, (folder_path / file).string()));
    }
    Key key = A::make();
    A::name(key) = link->container_name;
    A::algorithm(key) = *algorithm;
    // The policy set before finalizing applies again here, so loading a key doesn't widen what may
    // be exported.
    A::export_policy(key) = policy_of(*policy);
    A::machine_key(key) = link->machine_key;
    A::finalized(key) = true;
    A::material(key) = std::move(record->payload);
    A::folder(key) = folder_path;
    return key;
}

}  // namespace dvk_certificate_manager::system_store
