#pragma once

// The file forms of the system store layer, shared by stores and key storage.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dvk_common/result.hpp"
#include "posix_file.hpp"
#include "system_store.hpp"

namespace dvk_certificate_manager::system_store {

inline constexpr mode_t kFolderMode = 0700;
inline constexpr mode_t kFileMode = 0600;

// "name=value" lines, an empty line, then the payload.
struct Record {
    std::vector<std::pair<std::string, std::string>> fields;
    SecureBytes payload;

    [[nodiscard]] const std::string* field(std::string_view name) const;
};

SecureBytes encode_record(const Record& record);
std::optional<Record> decode_record(std::span<const std::uint8_t> bytes);

// A name usable as one folder or file name: not empty, not "." or "..", no
// separator, no NUL.
bool is_plain_name(std::string_view name);

SystemStoreError io_error(const std::filesystem::path& path, OsError error);

// Opens the folder, making it and the missing folders above it with kFolderMode.
dvk_common::Result<posix::UniqueFd, SystemStoreError> open_folder(const std::filesystem::path& path,
                                                                  bool create);

// Writes the file under a temporary name, then renames it to `name`; without
// `replace`, an existing file of that name is std::errc::file_exists.
posix::Result<void> write_file_whole(int folder, const std::string& name,
                                     std::span<const std::uint8_t> bytes, bool replace);

// A file's content as a Record, or nothing when it cannot be read as one.
std::optional<Record> read_record(int folder, const std::string& name);

// Reaches the members of contexts and keys inside this layer.
class ContextAccess {
  public:
    static CertificateContext make(SecureBytes encoded) {
        return CertificateContext(std::move(encoded));
    }
    static const std::optional<KeyProviderInfo>& key_handle(const CertificateContext& context) {
        return context.key_handle_;
    }
    static void set_key_handle(CertificateContext& context, std::optional<KeyProviderInfo> link) {
        context.key_handle_ = std::move(link);
    }
};

class KeyAccess {
  public:
    static Key make() { return {}; }
    static std::string& name(Key& key) { return key.name_; }
    static std::string& algorithm(Key& key) { return key.algorithm_; }
    static ExportPolicy& export_policy(Key& key) { return key.export_policy_; }
    static bool& machine_key(Key& key) { return key.machine_key_; }
    static bool& overwrite(Key& key) { return key.overwrite_; }
    static bool& finalized(Key& key) { return key.finalized_; }
    static SecureBytes& material(Key& key) { return key.material_; }
    static const SecureBytes& material(const Key& key) { return key.material_; }
    static std::filesystem::path& folder(Key& key) { return key.folder_; }
};

// The key storage folder of a user or the machine.
dvk_common::Result<std::filesystem::path, SystemStoreError> keys_folder(const Roots& roots,
                                                                        bool machine_key);

}  // namespace dvk_certificate_manager::system_store
