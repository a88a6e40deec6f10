/*
 * Finds, exports and adds certificates and their private keys through the system_store layer.
 * open_windows_store yields the WindowsStore that the finders and windows_add_certificate take,
 * and it carries the location, name and roots they need later. Both finders go through
 * find_context, where a missing match becomes an empty optional instead of an error. Adding builds
 * a context, links a key to it or strips its key, and only then puts it in the store. Errors of
 * system_store turn into WindowsStoreError on the way: Generic through lifted, or a specific kind
 * for opening a store and exporting a key.
 */
#include "windows_store.hpp"

#include "dvk_common/try.hpp"
#include "uuid.hpp"

namespace dvk_certificate_manager {

namespace {

namespace ss = system_store;

constexpr std::string_view kKeyNamePrefix = "dvk-";
constexpr std::string_view kPersistedKeyAlgorithm = "RSA";
constexpr ss::ExportPolicy kExportable{true, true};

ss::Scope scope_of(const WindowsStoreLocation& location) {
    switch (location.kind()) {
        case WindowsStoreLocation::Kind::LocalMachine:
            return ss::Scope::LocalMachine;
        case WindowsStoreLocation::Kind::CurrentUser:
            return ss::Scope::CurrentUser;
        case WindowsStoreLocation::Kind::Service:
            return ss::Scope::Services;
    }
    // Reached only by a kind outside the three cases above.
    return ss::Scope::CurrentUser;
}

std::string new_key_name() {
    return std::string(kKeyNamePrefix) + random_uuid();
}

// A system store error as Generic.
template <class T>
dvk_common::Result<T, WindowsStoreError> lifted(dvk_common::Result<T, SystemStoreError> result) {
    // A success passes through with its value moved; only an error is rewritten.
    return std::move(result).transform_error(&WindowsStoreError::generic);
}

// The first matching certificate's context; no match is absence.
dvk_common::Result<std::optional<ss::CertificateContext>, WindowsStoreError> find_context(
    const WindowsStore& store, const CertificateQuery& query) {
    // Null means that the query names no thumbprint; the search then takes any certificate, so the
    // first one in the store is the match.
    const auto* thumbprint = query.thumbprint_bytes();
    auto context =
        thumbprint != nullptr
            ? ss::find_certificate_in_store(store.store(), ss::FindType::Sha1Hash, *thumbprint)
            : ss::find_certificate_in_store(store.store(), ss::FindType::Any);
    // Only NotFound counts as absence. Any other failure goes on to the caller, so a broken lookup
    // is not mistaken for an empty store.
    if (!context && context.error().code() == SystemStoreError::Code::NotFound) {
        return std::optional<ss::CertificateContext>();
    }
    DVK_TRY_ASSIGN(auto found, lifted(std::move(context)));
    return std::optional<ss::CertificateContext>(std::move(found));
}

// Makes a persisted, exportable key from the PKCS#8 key and links it to the context.
dvk_common::Result<void, WindowsStoreError> import_private_key(const ss::Roots& roots,
                                                               ss::CertificateContext& context,
                                                               const PrivateKey& key,
                                                               bool machine_key) {
    // A fresh random name for each call, so importing the same key twice does not reuse the first
    // name.
    const std::string name = new_key_name();

    // A temporary key turns the PKCS#8 bytes into the storage's private blob.
    DVK_TRY_ASSIGN(auto provider,
                   lifted(ss::open_storage_provider(roots, ss::kSoftwareKeyStorageProvider)));
    DVK_TRY_ASSIGN(auto temporary, lifted(ss::import_key(provider, ss::KeyBlobType::Pkcs8PrivateKey,
                                                         key.bytes(), true)));
    // The policy is set before the key is finalized, and finalize_key does not run if that fails.
    // The export just below depends on this policy.
    DVK_TRY(lifted(ss::set_export_policy(temporary, kExportable).and_then([&] {
        return ss::finalize_key(temporary);
    })));
    DVK_TRY_ASSIGN(const auto blob,
                   ss::export_key(temporary, ss::KeyBlobType::PrivateBlob)
                       .transform_error(&WindowsStoreError::failed_to_load_private_key));

    DVK_TRY_ASSIGN(provider,
                   lifted(ss::open_storage_provider(roots, ss::kSoftwareKeyStorageProvider)));
    DVK_TRY_ASSIGN(auto persisted, lifted(ss::create_persisted_key(provider, kPersistedKeyAlgorithm,
                                                                   name, true, machine_key)));
    // The blob and the policy must be on the key before finalize_key completes it. The first
    // failing step ends the chain, and the function returns before the context is touched.
    DVK_TRY(lifted(ss::set_private_blob(persisted, blob)
                       .and_then([&] { return ss::set_export_policy(persisted, kExportable); })
                       .and_then([&] { return ss::finalize_key(persisted); })));

    // The link is made last, from the finished key: the handle for direct use, and the name,
    // provider and machine flag that identify the key in the key storage.
    context.set_key_handle(persisted);
    context.set_key_provider_info(
        {persisted.name(), std::string(ss::kSoftwareKeyStorageProvider), persisted.machine_key()});
    return {};
}
}  // namespace

std::string windows_store_path(const WindowsStoreLocation& location, WindowsStoreName name) {
    // Only a service needs its name in the path; scope_of already tells the local machine and the
    // current user apart.
    if (location.kind() == WindowsStoreLocation::Kind::Service) {
        return location.service_name() + "\\" + std::string(to_string(name));
    }
    return std::string(to_string(name));
}

dvk_common::Result<WindowsStore, WindowsStoreError> open_windows_store(
    const WindowsStoreLocation& location, WindowsStoreName name, bool create,
    const system_store::Roots& roots) {
    DVK_TRY_ASSIGN(
        auto store,
        ss::open_store(roots, scope_of(location), windows_store_path(location, name), create)
            .transform_error(&WindowsStoreError::failed_to_open_certificate_store));
    return WindowsStore(location, name, roots, std::move(store));
}

dvk_common::Result<std::optional<Certificate>, WindowsStoreError> windows_find_certificate(
    const WindowsStore& store, const CertificateQuery& query) {
    auto context = find_context(store, query);
    // Handles two cases at once: transform leaves an error as it is and turns an empty context
    // into an empty certificate.
    if (!context || !*context) {
        return context.transform([](const auto&) { return std::optional<Certificate>(); });
    }
    DVK_TRY_ASSIGN(auto chain, parse_certificates((*context)->encoded())
                                   .transform_error(&WindowsStoreError::certificate_failure));
    return std::optional<Certificate>(first_certificate(std::move(chain)));
}

dvk_common::Result<std::optional<PrivateKey>, WindowsStoreError> windows_find_private_key(
    const WindowsStore& store, const CertificateQuery& query) {
    auto context = find_context(store, query);
    if (!context || !*context) {
        return context.transform([](const auto&) { return std::optional<PrivateKey>(); });
    }
    auto key = ss::acquire_certificate_private_key(store.roots(), **context);
    // A certificate without a key property and one whose key cannot be found both count as having
    // no key. Other failures are reported as Generic.
    if (!key && (key.error().code() == SystemStoreError::Code::NotFound ||
                 key.error().code() == SystemStoreError::Code::NoKeyProperty)) {
        return std::optional<PrivateKey>();
    }
    DVK_TRY_ASSIGN(const auto found, lifted(std::move(key)));
    DVK_TRY_ASSIGN(const auto exported,
                   ss::export_key(found, ss::KeyBlobType::Pkcs8PrivateKey)
                       .transform_error(&WindowsStoreError::failed_to_load_private_key));
    DVK_TRY_ASSIGN(auto parsed, parse_private_key(exported).transform_error(
                                    &WindowsStoreError::certificate_failure));
    return std::optional<PrivateKey>(std::move(parsed));
}

dvk_common::Result<void, WindowsStoreError> windows_add_certificate(const WindowsStore& store,
                                                                    const Certificate& certificate,
                                                                    const PrivateKey* key) {
    DVK_TRY_ASSIGN(auto context, lifted(ss::create_certificate_context(certificate.bytes())));
    if (key != nullptr) {
        const bool machine_key =
            store.location().kind() == WindowsStoreLocation::Kind::LocalMachine;
        DVK_TRY(import_private_key(store.roots(), context, *key, machine_key));
    } else {
        // Without a key, the context must not carry a key link into the store.
        context.remove_key_context();
    }
    // Runs after the key import, so a key that cannot be imported leaves the store without the
    // certificate.
    DVK_TRY(lifted(ss::add_certificate_to_store(store.store(), context)));
    // Done after the addition, so that the new entry counts towards the limit.
    if (store.name() == WindowsStoreName::Disallowed) {
        ss::remove_oldest_certificates(store.store(), kMaxRejectedCertificates);
    }
    return {};
}

}  // namespace dvk_certificate_manager
