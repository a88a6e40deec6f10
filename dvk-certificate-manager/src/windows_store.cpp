#include "dvk_certificate_manager/windows_store.hpp"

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
    return ss::Scope::CurrentUser;
}

std::string new_key_name() {
    return std::string(kKeyNamePrefix) + random_uuid();
}

dvk_common::unexpected<WindowsStoreError> generic(SystemStoreError error) {
    return dvk_common::unexpected(WindowsStoreError::generic(std::move(error)));
}

// The first matching certificate's context; no match is absence.
dvk_common::Result<std::optional<ss::CertificateContext>, WindowsStoreError> find_context(
    const WindowsStore& store, const CertificateQuery& query) {
    const auto* thumbprint = query.thumbprint_bytes();
    auto context =
        thumbprint != nullptr
            ? ss::find_certificate_in_store(store.store(), ss::FindType::Sha1Hash, *thumbprint)
            : ss::find_certificate_in_store(store.store(), ss::FindType::Any);
    if (!context && context.error().code() == SystemStoreError::Code::NotFound) {
        return std::optional<ss::CertificateContext>();
    }
    if (!context) {
        return generic(context.error());
    }
    return std::optional<ss::CertificateContext>(std::move(*context));
}

// Makes a persisted, exportable key from the PKCS#8 key and links it to the context.
dvk_common::Result<void, WindowsStoreError> import_private_key(const ss::Roots& roots,
                                                               ss::CertificateContext& context,
                                                               const PrivateKey& key,
                                                               bool machine_key) {
    const std::string name = new_key_name();

    // A temporary key turns the PKCS#8 bytes into the storage's private blob.
    auto provider = ss::open_storage_provider(roots, ss::kSoftwareKeyStorageProvider);
    if (!provider) {
        return generic(provider.error());
    }
    auto temporary = ss::import_key(*provider, ss::KeyBlobType::Pkcs8PrivateKey, key.bytes(), true);
    if (!temporary) {
        return generic(temporary.error());
    }
    if (auto set = ss::set_export_policy(*temporary, kExportable).and_then([&] {
            return ss::finalize_key(*temporary);
        });
        !set) {
        return generic(set.error());
    }
    auto blob = ss::export_key(*temporary, ss::KeyBlobType::PrivateBlob);
    if (!blob) {
        return dvk_common::unexpected(WindowsStoreError::failed_to_load_private_key(blob.error()));
    }

    provider = ss::open_storage_provider(roots, ss::kSoftwareKeyStorageProvider);
    if (!provider) {
        return generic(provider.error());
    }
    auto persisted =
        ss::create_persisted_key(*provider, kPersistedKeyAlgorithm, name, true, machine_key);
    if (!persisted) {
        return generic(persisted.error());
    }
    if (auto set = ss::set_private_blob(*persisted, *blob)
                       .and_then([&] { return ss::set_export_policy(*persisted, kExportable); })
                       .and_then([&] { return ss::finalize_key(*persisted); });
        !set) {
        return generic(set.error());
    }

    context.set_key_handle(*persisted);
    context.set_key_provider_info({persisted->name(), std::string(ss::kSoftwareKeyStorageProvider),
                                   persisted->machine_key()});
    return {};
}

}  // namespace

std::string windows_store_path(const WindowsStoreLocation& location, WindowsStoreName name) {
    if (location.kind() == WindowsStoreLocation::Kind::Service) {
        return location.service_name() + "\\" + std::string(to_string(name));
    }
    return std::string(to_string(name));
}

dvk_common::Result<WindowsStore, WindowsStoreError> open_windows_store(
    const WindowsStoreLocation& location, WindowsStoreName name, bool create,
    const system_store::Roots& roots) {
    auto store =
        ss::open_store(roots, scope_of(location), windows_store_path(location, name), create);
    if (!store) {
        return dvk_common::unexpected(
            WindowsStoreError::failed_to_open_certificate_store(store.error()));
    }
    return WindowsStore(location, name, roots, std::move(*store));
}

dvk_common::Result<std::optional<Certificate>, WindowsStoreError> windows_find_certificate(
    const WindowsStore& store, const CertificateQuery& query) {
    auto context = find_context(store, query);
    if (!context || !*context) {
        return context.transform([](const auto&) { return std::optional<Certificate>(); });
    }
    auto chain = parse_certificates((*context)->encoded());
    if (!chain) {
        return dvk_common::unexpected(WindowsStoreError::certificate_failure(chain.error()));
    }
    return std::optional<Certificate>(first_certificate(std::move(*chain)));
}

dvk_common::Result<std::optional<PrivateKey>, WindowsStoreError> windows_find_private_key(
    const WindowsStore& store, const CertificateQuery& query) {
    auto context = find_context(store, query);
    if (!context || !*context) {
        return context.transform([](const auto&) { return std::optional<PrivateKey>(); });
    }
    auto key = ss::acquire_certificate_private_key(store.roots(), **context);
    if (!key && (key.error().code() == SystemStoreError::Code::NotFound ||
                 key.error().code() == SystemStoreError::Code::NoKeyProperty)) {
        return std::optional<PrivateKey>();
    }
    if (!key) {
        return generic(key.error());
    }
    const auto exported = ss::export_key(*key, ss::KeyBlobType::Pkcs8PrivateKey);
    if (!exported) {
        return dvk_common::unexpected(
            WindowsStoreError::failed_to_load_private_key(exported.error()));
    }
    auto parsed = parse_private_key(*exported);
    if (!parsed) {
        return dvk_common::unexpected(WindowsStoreError::certificate_failure(parsed.error()));
    }
    return std::optional<PrivateKey>(std::move(*parsed));
}

dvk_common::Result<void, WindowsStoreError> windows_add_certificate(const WindowsStore& store,
                                                                    const Certificate& certificate,
                                                                    const PrivateKey* key) {
    auto context = ss::create_certificate_context(certificate.bytes());
    if (!context) {
        return generic(context.error());
    }
    if (key != nullptr) {
        const bool machine_key =
            store.location().kind() == WindowsStoreLocation::Kind::LocalMachine;
        if (auto imported = import_private_key(store.roots(), *context, *key, machine_key);
            !imported) {
            return imported;
        }
    } else {
        context->remove_key_context();
    }
    if (auto added = ss::add_certificate_to_store(store.store(), *context); !added) {
        return generic(added.error());
    }
    if (store.name() == WindowsStoreName::Disallowed) {
        ss::remove_oldest_certificates(store.store(), kMaxRejectedCertificates);
    }
    return {};
}

}  // namespace dvk_certificate_manager
