/*
 * Maps stores and key folders to paths below two root folders and keeps each certificate as one
 * numbered record file. Callers open a store first; the returned Store holds a folder descriptor,
 * and listing, reading, adding and removing entries all go through that descriptor. Records pass
 * through one encoder and decoder pair. Order of adding lives only in the file names, so finding
 * the first entry and removing the oldest ones both rest on the sorted listing.
 */
#include "system_store.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <stdio.h>  // renameat2
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>

#include "der.hpp"
#include "dvk_common/try.hpp"
#include "openssl_util.hpp"
#include "system_store_files.hpp"
#include "uuid.hpp"

namespace dvk_certificate_manager::system_store {

namespace {

constexpr std::string_view kEntryExtension = ".entry";
constexpr std::string_view kKeyContainerField = "key-container";
constexpr std::string_view kKeyProviderField = "key-provider";
constexpr std::string_view kMachineKeyField = "machine-key";
// Names are zero-padded to this width, so sorting them as text also sorts them by number:
// "0000000009.entry" comes before "0000000010.entry".
constexpr std::size_t kEntryDigits = 10;

// Asks the user database rather than the environment. A failed lookup, an unknown user or an entry
// that does not fit the buffer gives an empty path, which root_folder later refuses. The path
// copies pw_dir, which points into the local buffer.
std::filesystem::path home_folder() {
    std::array<char, 4096> buffer{};
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr || found->pw_dir == nullptr) {
        return {};
    }
    return found->pw_dir;
}

SystemStoreError invalid(std::string subject) {
    return {SystemStoreError::Code::InvalidParameter, std::move(subject)};
}

// A root left empty (no home folder for the process's user) is refused, so
// that stores and keys never land below the working folder.
dvk_common::Result<std::filesystem::path, SystemStoreError> root_folder(
    const std::filesystem::path& root) {
    if (root.empty()) {
        return dvk_common::unexpected(invalid("no root folder for the system store"));
    }
    return root;
}

// Only builds the path; nothing on disk is touched. For Services the text is split at the first
// backslash, so "svc\My" becomes services/svc/My below the machine root. A second backslash stays
// in the name part and is refused there.
dvk_common::Result<std::filesystem::path, SystemStoreError> store_folder(
    const Roots& roots, Scope scope, std::string_view store_path) {
    const std::string path(store_path);
    if (scope != Scope::Services) {
        if (!is_plain_name(store_path)) {
            return dvk_common::unexpected(invalid(fmt::format("store name '{}'", path)));
        }
        return root_folder(scope == Scope::CurrentUser ? roots.current_user : roots.local_machine)
            .transform([&](const std::filesystem::path& root) { return root / "stores" / path; });
    }
    const std::size_t separator = store_path.find('\\');
    const std::string_view service = store_path.substr(0, separator);
    // Without a separator the name is empty, and is_plain_name refuses it, so a bare service name
    // is an error.
    const std::string_view name =
        separator == std::string_view::npos ? std::string_view() : store_path.substr(separator + 1);
    if (!is_plain_name(service) || !is_plain_name(name)) {
        return dvk_common::unexpected(invalid(fmt::format("service store path '{}'", path)));
    }
    return root_folder(roots.local_machine).transform([&](const std::filesystem::path& root) {
        return root / "services" / std::string(service) / std::string(name);
    });
}

// The length test comes first, which makes stepping kEntryDigits characters into the name valid.
// Temporary files left by an interrupted write start with ".tmp-" and so are never taken for
// entries.
bool is_entry_name(std::string_view name) {
    return name.size() == kEntryDigits + kEntryExtension.size() &&
           name.ends_with(kEntryExtension) &&
           std::all_of(name.begin(), name.begin() + kEntryDigits,
                       [](char c) { return c >= '0' && c <= '9'; });
}

// The entries of the store, oldest first.
dvk_common::Result<std::vector<std::string>, SystemStoreError> entry_names(const Store& store) {
    auto names = posix::list_names(store.descriptor());
    if (!names) {
        return dvk_common::unexpected(io_error(store.folder(), names.error()));
    }
    std::erase_if(*names, [](const std::string& name) { return !is_entry_name(name); });
    std::sort(names->begin(), names->end());
    return std::move(*names);
}

std::string temporary_name() {
    return ".tmp-" + random_uuid();
}

}  // namespace

// The first field of that name wins when there are duplicates. The pointer refers into this record
// and is valid only while its fields stay unchanged.
const std::string* Record::field(std::string_view name) const {
    const auto found = std::find_if(fields.begin(), fields.end(),
                                    [&](const auto& field) { return field.first == name; });
    return found == fields.end() ? nullptr : &found->second;
}

// Nothing is escaped: a field name must hold no '=' or line feed, and a value no line feed. A
// value may hold '=', because decoding splits at the first one.
SecureBytes encode_record(const Record& record) {
    SecureBytes bytes;
    for (const auto& [name, value] : record.fields) {
        bytes.insert(bytes.end(), name.begin(), name.end());
        bytes.push_back('=');
        bytes.insert(bytes.end(), value.begin(), value.end());
        bytes.push_back('\n');
    }
    // Written even when there are no fields, since decode_record takes everything after the first
    // empty line as payload.
    bytes.push_back('\n');
    bytes.insert(bytes.end(), record.payload.begin(), record.payload.end());
    return bytes;
}

// Reads "a=1", "b=x=y", an empty line and the rest as fields a="1" and b="x=y" plus the payload. A
// line without '=' or text that ends before the empty line gives nothing.
std::optional<Record> decode_record(std::span<const std::uint8_t> bytes) {
    Record record;
    std::string_view text = as_text(bytes);
    for (;;) {
        const std::size_t end = text.find('\n');
        if (end == std::string_view::npos) {
            return std::nullopt;
        }
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        if (line.empty()) {
            break;
        }
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) {
            return std::nullopt;
        }
        record.fields.emplace_back(line.substr(0, equals), line.substr(equals + 1));
    }
    // The remainder is taken as it is, so the payload may contain line feeds or be empty.
    record.payload = to_secure_bytes(as_bytes(text));
    return record;
}

bool is_plain_name(std::string_view name) {
    // The explicit length 3 keeps the NUL in the search set; a plain literal would end before it.
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

SystemStoreError io_error(const std::filesystem::path& path, OsError error) {
    return {SystemStoreError::Code::Io, path.string(), error};
}

dvk_common::Result<posix::UniqueFd, SystemStoreError> open_folder(const std::filesystem::path& path,
                                                                  bool create) {
    if (create) {
        std::filesystem::path partial;
        // Makes each prefix of the path in turn, from the top down. A folder that already exists
        // is accepted and keeps its mode.
        for (const auto& part : path) {
            partial /= part;
            if (::mkdir(partial.c_str(), kFolderMode) != 0 && errno != EEXIST) {
                return dvk_common::unexpected(io_error(partial, posix::last_error()));
            }
        }
    }
    auto folder = posix::open_directory(path, posix::Links::DoNotFollow);
    // Only a missing folder becomes StoreNotFound; other failures, such as denied access, stay Io
    // errors with their cause.
    if (!folder && folder.error().code() == std::errc::no_such_file_or_directory) {
        return dvk_common::unexpected(
            SystemStoreError(SystemStoreError::Code::StoreNotFound, path.string()));
    }
    if (!folder) {
        return dvk_common::unexpected(io_error(path, folder.error()));
    }
    return std::move(*folder);
}

posix::Result<void> write_file_whole(int folder, const std::string& name,
                                     std::span<const std::uint8_t> bytes, bool replace) {
    // The temporary file is in the target folder itself, so the rename stays within one folder and
    // readers see either no new file or the complete one.
    const std::string temporary = temporary_name();
    auto written = posix::create_file_at(folder, temporary, kFileMode, true)
                       .and_then([&](posix::UniqueFd file) {
                           return posix::write_all(std::move(file), bytes);
                       });
    // With RENAME_NOREPLACE the kernel checks for an existing target and renames in one step, so
    // two writers cannot both take the same name.
    const unsigned flags = replace ? 0U : RENAME_NOREPLACE;
    if (written && ::renameat2(folder, temporary.c_str(), folder, name.c_str(), flags) != 0) {
        written = dvk_common::unexpected(posix::last_error());
    }
    // The removal result is dropped so that the caller gets the error that stopped the write.
    if (!written) {
        (void)posix::remove_file_at(folder, temporary);
    }
    return written;
}

std::optional<Record> read_record(int folder, const std::string& name) {
    auto bytes =
        posix::open_regular_file_at(folder, name).and_then([](const posix::UniqueFd& file) {
            return posix::read_all(file.get());
        });
    return bytes ? decode_record(*bytes) : std::nullopt;
}

dvk_common::Result<std::filesystem::path, SystemStoreError> keys_folder(const Roots& roots,
                                                                        bool machine_key) {
    return root_folder(machine_key ? roots.local_machine : roots.current_user)
        .transform([](const std::filesystem::path& root) { return root / "keys"; });
}

Roots Roots::system_default() {
    const std::filesystem::path home = home_folder();
    // An empty home is kept empty; appending to it would give a path relative to the working
    // folder.
    return {home.empty() ? std::filesystem::path()
                         : home / ".local/share/mevra-opcua-server/system-store",
            "/var/lib/mevra-opcua-server/system-store"};
}

// The source is left with -1, so the descriptor has one owner and is not closed twice.
Store::Store(Store&& other) noexcept
    : folder_(std::move(other.folder_)), fd_(std::exchange(other.fd_, -1)) {}

Store& Store::operator=(Store&& other) noexcept {
    if (this != &other) {
        // Takes the other descriptor and hands the old one to a local owner, which closes it at
        // the end of this block.
        const posix::UniqueFd closing(std::exchange(fd_, std::exchange(other.fd_, -1)));
        folder_ = std::move(other.folder_);
    }
    return *this;
}

Store::~Store() {
    const posix::UniqueFd closing(fd_);
}

dvk_common::Result<Store, SystemStoreError> open_store(const Roots& roots, Scope scope,
                                                       std::string_view store_path, bool create) {
    DVK_TRY_ASSIGN(auto folder, store_folder(roots, scope, store_path));
    DVK_TRY_ASSIGN(auto opened, open_folder(folder, create));
    // The release passes ownership of the descriptor to the Store, whose destructor closes it.
    return Store(std::move(folder), opened.release());
}

void CertificateContext::remove_key_context() {
    provider_info_.reset();
    key_handle_.reset();
}

void CertificateContext::set_key_handle(const Key& key) {
    // Copies the key's name and location, not its material.
    key_handle_ =
        KeyProviderInfo{key.name(), std::string(kSoftwareKeyStorageProvider), key.machine_key()};
}

dvk_common::Result<CertificateContext, SystemStoreError> find_certificate_in_store(
    const Store& store, FindType type, std::span<const std::uint8_t> hash) {
    DVK_TRY_ASSIGN(const auto names, entry_names(store));
    for (const auto& name : names) {
        auto record = read_record(store.descriptor(), name);
        // An unreadable, malformed or empty entry is passed over, so one damaged file does not
        // hide the later ones.
        if (!record || record->payload.empty()) {
            continue;
        }
        if (type == FindType::Sha1Hash) {
            const Thumbprint digest = openssl::sha1(record->payload);
            // Compares lengths too, so a hash of the wrong size matches nothing. For FindType::Any
            // the hash is not looked at.
            if (!std::equal(digest.begin(), digest.end(), hash.begin(), hash.end())) {
                continue;
            }
        }
        CertificateContext context = ContextAccess::make(std::move(record->payload));
        const std::string* container = record->field(kKeyContainerField);
        const std::string* provider = record->field(kKeyProviderField);
        const std::string* machine = record->field(kMachineKeyField);
        // A link needs both container and provider; a missing machine-key field counts as a user
        // key.
        if (container != nullptr && provider != nullptr) {
            context.set_key_provider_info(
                {*container, *provider, machine != nullptr && *machine == "1"});
        }
        return context;
    }
    return dvk_common::unexpected(
        SystemStoreError(SystemStoreError::Code::NotFound, store.folder().string()));
}

dvk_common::Result<CertificateContext, SystemStoreError> create_certificate_context(
    std::span<const std::uint8_t> encoded) {
    // Checks the outer form only: a single DER element tagged as a SEQUENCE. The fields inside are
    // not examined here.
    if (auto element = der::read_single(encoded); !element || element->tag != der::kSequence) {
        return dvk_common::unexpected(
            SystemStoreError(SystemStoreError::Code::BadData, "certificate"));
    }
    return ContextAccess::make(to_secure_bytes(encoded));
}

dvk_common::Result<void, SystemStoreError> add_certificate_to_store(
    const Store& store, const CertificateContext& context) {
    Record record;
    // Only the provider info is saved; a link made with set_key_handle is left out.
    if (const auto& info = context.key_provider_info()) {
        record.fields = {{std::string(kKeyContainerField), info->container_name},
                         {std::string(kKeyProviderField), info->provider_name},
                         {std::string(kMachineKeyField), info->machine_key ? "1" : "0"}};
    }
    record.payload = to_secure_bytes(context.encoded());
    const SecureBytes bytes = encode_record(record);
    // The number after the newest entry; should another writer take it first,
    // the next one.
    for (;;) {
        // Listed anew on each pass, so a number taken by another writer is seen and the next one
        // tried.
        DVK_TRY_ASSIGN(const auto names, entry_names(store));
        // Parsing stops at the dot, and base 10 is fixed so that leading zeros do not mean octal.
        // "0000000041.entry" gives 41, and the new name is "0000000042.entry"; an empty store
        // starts at 1.
        const unsigned long long last =
            names.empty() ? 0 : std::strtoull(names.back().c_str(), nullptr, 10);
        const std::string name = fmt::format("{:0{}}{}", last + 1, kEntryDigits, kEntryExtension);
        auto written = write_file_whole(store.descriptor(), name, bytes, false);
        if (written) {
            return {};
        }
        // Only a name already taken leads to another try; any other failure ends the loop.
        if (written.error().code() != std::errc::file_exists) {
            return dvk_common::unexpected(io_error(store.folder() / name, written.error()));
        }
    }
}

void remove_oldest_certificates(const Store& store, std::size_t keep) {
    const auto names = entry_names(store);
    // With five entries and keep 3, indexes 0 and 1 are removed. Adding keep to i, instead of
    // subtracting it from the size, avoids wrapping below zero when there are fewer entries than
    // keep. A failed listing removes nothing.
    for (std::size_t i = 0; names && i + keep < names->size(); ++i) {
        (void)posix::remove_file_at(store.descriptor(), (*names)[i]);
    }
}

}  // namespace dvk_certificate_manager::system_store
