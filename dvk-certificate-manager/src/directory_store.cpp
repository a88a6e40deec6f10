/*
 * Keeps certificates and private keys as PEM files in up to three bucket folders under one root.
 * Opening the store finds which buckets exist, and searches then go through a bucket's certs
 * folder, parsing files until one matches the query. A certificate and its key are tied only by
 * file name: both use the same stem, made from the common name and thumbprint, in the certs and
 * private folders. Files are created, checked and removed relative to open folder descriptors,
 * while full paths mostly serve error messages.
 */
#include "dvk_certificate_manager/directory_store.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <tuple>

#include "dvk_certificate_manager/x509.hpp"
#include "openssl_util.hpp"
#include "pem.hpp"
#include "posix_file.hpp"
#include "x509_internal.hpp"

namespace dvk_certificate_manager {

namespace {

constexpr std::string_view kCertsFolder = "certs";
constexpr std::string_view kPrivateFolder = "private";
constexpr std::string_view kCertificateExtension = ".pem";
constexpr std::string_view kKeyExtension = ".key";
constexpr std::string_view kNoCommonName = "no_common_name";
// Base64 turns 20 bytes into seven groups of four characters, the last one ending in a single "=".
// written_by_store relies on this length to recognise names.
constexpr std::size_t kThumbprintTextLength = 28;
// Leaves room for "-", the thumbprint and the extension within a file name.
constexpr std::size_t kMaxCommonNameBytes = 200;
constexpr mode_t kCertificateMode = 0644;
constexpr mode_t kPrivateMode = 0600;
constexpr mode_t kPrivateFolderMode = 0700;

constexpr std::array<BucketKind, 3> kBucketKinds = {BucketKind::Own, BucketKind::Trusted,
                                                    BucketKind::Rejected};

// The file name is kept beside the certificate because the key file's name is derived from it.
struct Match {
    Certificate certificate;
    std::string file_name;
};

// The first file of the certs folder whose first certificate matches.
dvk_common::Result<std::optional<Match>, DirectoryStoreError> search(
    const Bucket& bucket, const CertificateQuery& query) {
    const std::filesystem::path certs = bucket.folder() / kCertsFolder;
    const auto listing = posix::list_directory(certs, posix::Links::DoNotFollow);
    if (!listing) {
        return dvk_common::unexpected(
            DirectoryStoreError::could_not_open_bucket(certs, listing.error()));
    }
    for (const auto& name : listing->names) {
        auto chain =
            posix::open_regular_file_at(listing->folder.get(), name)
                .and_then([](const posix::UniqueFd& file) { return posix::read_all(file.get()); })
                .transform([](const SecureBytes& bytes) { return parse_certificates(bytes); });
        // A file that can't be opened, read or parsed is passed over like one that doesn't match,
        // so a stray file in the folder doesn't stop the search. Only failing to list the folder
        // is an error.
        if (!chain || !*chain || !query.matches(chain->value().front())) {
            continue;
        }
        return std::optional<Match>(Match{first_certificate(std::move(chain->value())), name});
    }
    return std::optional<Match>();
}

// These types hold UTF-8 or an ASCII subset of it, so their bytes can go into a file name
// unconverted. Others, such as BMPString, would need conversion, and common_name uses the
// placeholder for them.
bool is_utf8_string_type(std::uint8_t type) {
    return type == asn1_string_type::kUtf8String || type == asn1_string_type::kNumericString ||
           type == asn1_string_type::kPrintableString || type == asn1_string_type::kIa5String;
}

std::string common_name(const Certificate& certificate) {
    const X509Certificate x509 = certificate_x509(certificate);
    const NameAttribute* attribute = first_attribute(x509.subject, kCommonNameOid);
    // A missing, unsuitable or malformed common name is not an error. The thumbprint in the file
    // name still tells such certificates apart.
    if (attribute == nullptr || !is_utf8_string_type(attribute->string_type) ||
        !is_valid_utf8(attribute->value)) {
        return std::string(kNoCommonName);
    }
    return std::string(as_text(attribute->value));
}

// At most `limit` bytes, not cutting a UTF-8 sequence.
std::string_view shortened(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) {
        return text;
    }
    std::size_t end = limit;
    // text[end] is the first byte left out. While it is a continuation byte (10xxxxxx) the cut
    // falls inside a character, so it moves back. With a limit of 200 and a three-byte character
    // at 199 to 201, end goes from 200 to 199 and the whole character is dropped.
    while (end > 0 && (static_cast<std::uint8_t>(text[end]) & 0xc0U) == 0x80) {
        --end;
    }
    return text.substr(0, end);
}

// One component directly inside the certs folder: separators, drive colons,
// characters file systems refuse, control characters and runs of dots are
// replaced, and the name never starts with a dot.
std::string file_stem(std::string_view name, std::string_view thumbprint) {
    // The thumbprint's base64 can contain "/", so the replacement runs over the joined text and
    // not just the name. The longest file name is 200 + 1 + 28 + 4 = 233 bytes, within the usual
    // limit of 255.
    constexpr std::string_view kRefused = "/\\:*?\"<>|";
    const std::string given =
        std::string(shortened(name, kMaxCommonNameBytes)) + "-" + std::string(thumbprint);
    std::string stem = given;
    // Looks at the unmodified text, so a dot already replaced in `stem` still counts as a
    // neighbour. The name "..a.b" becomes "__a.b": the pair is a run, while the single inner dot
    // stays.
    const auto is_dot = [&](std::size_t i) { return i < given.size() && given[i] == '.'; };
    for (std::size_t i = 0; i < given.size(); ++i) {
        const auto c = static_cast<std::uint8_t>(given[i]);
        const bool dots = is_dot(i) && (i == 0 || is_dot(i - 1) || is_dot(i + 1));
        if (c < 0x20 || c == 0x7f || kRefused.find(given[i]) != std::string_view::npos || dots) {
            stem[i] = '_';
        }
    }
    return stem;
}

// Files the store itself wrote: "<common name>-<28 thumbprint characters>.pem".
bool written_by_store(std::string_view name) {
    // 1 + 28 + 4 = 33 characters: the dash, the thumbprint and ".pem". A name of exactly that
    // length has an empty common name and is still accepted.
    constexpr std::size_t kSuffix = 1 + kThumbprintTextLength + kCertificateExtension.size();
    if (name.size() < kSuffix || !name.ends_with(kCertificateExtension)) {
        return false;
    }
    const std::string_view tail =
        name.substr(name.size() - kSuffix, kSuffix - kCertificateExtension.size());
    // Base64 with "/" replaced, as file_stem leaves it.
    constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+_=";
    // The tail is the 29 characters before the extension. The alphabet has no "-", so the dash
    // must stand exactly where the thumbprint begins.
    return tail[0] == '-' && tail.find_first_not_of(kAlphabet, 1) == std::string_view::npos;
}

// Keeps the rejected bucket at kMaxRejectedCertificates of the files the store
// wrote, removing the oldest; `newest` always stays. Best effort: the file
// just written is in place whatever happens here.
void limit_rejected(int certs, const std::string& newest) {
    // Works on names and file status alone, without parsing any certificate. `certs` is borrowed
    // from the caller, which keeps the descriptor open.
    auto names = posix::list_names(certs);
    if (!names) {
        return;
    }
    // Files under other names, such as ones an operator placed there, neither count towards the
    // limit nor get removed.
    std::erase_if(*names, [](const std::string& name) { return !written_by_store(name); });
    if (names->size() <= kMaxRejectedCertificates) {
        return;
    }
    std::vector<std::pair<timespec, std::string>> files;
    for (auto& name : *names) {
        const auto status = posix::stat_at(certs, name, posix::Links::DoNotFollow);
        // The new file is left out of the candidates by name, not by time, so a clock set back
        // can't make it the oldest and get it deleted.
        if (status && S_ISREG(status->st_mode) && name != newest) {
            files.emplace_back(status->st_mtim, std::move(name));
        }
    }
    const auto older = [](const auto& a, const auto& b) {
        // Compares seconds, then nanoseconds, then the name, so files with equal times still have
        // a fixed order.
        return std::tie(a.first.tv_sec, a.first.tv_nsec, a.second) <
               std::tie(b.first.tv_sec, b.first.tv_nsec, b.second);
    };
    std::sort(files.begin(), files.end(), older);
    // `names` still has its full size although some strings were moved out, and it includes the
    // new file. Two files over the limit give an excess of 2. The bound in the loop is needed
    // because `files` can be shorter, as it lacks the new file and anything that is not a regular
    // file.
    const std::size_t excess = names->size() - kMaxRejectedCertificates;
    for (std::size_t i = 0; i < std::min(excess, files.size()); ++i) {
        (void)posix::remove_file_at(certs, files[i].second);
    }
}

// The folder with no access beyond `mode`, which an operator's folder may have had.
posix::Result<posix::UniqueFd> tightened(posix::UniqueFd folder, mode_t mode) {
    struct stat status {};
    if (::fstat(folder.get(), &status) != 0 ||
        ((status.st_mode & ~mode & 0777U) != 0 && ::fchmod(folder.get(), mode) != 0)) {
        return dvk_common::unexpected(posix::last_error());
    }
    return folder;
}

// Creates one file in the open `folder` and streams PEM into it through `write`. Only the last
// component of `path` is used for creation; the rest is for error texts. `create_failed` lets the
// caller say whether a certificate or a key file couldn't be created, while later failures share
// one error.
dvk_common::Result<void, DirectoryStoreError> write_pem(
    int folder, const std::filesystem::path& path, bool secret,
    const std::function<dvk_common::Result<void, OsError>(OutputStream&)>& write,
    DirectoryStoreError (*create_failed)(std::filesystem::path, OsError)) {
    auto file = posix::create_file_at(folder, path.filename().string(),
                                      secret ? kPrivateMode : kCertificateMode, secret);
    if (!file) {
        return dvk_common::unexpected(create_failed(path, file.error()));
    }
    posix::FileOutput output(file->get());
    // Closing is part of the write, since some file systems report a failed write only then. It is
    // skipped when `write` has already failed.
    auto written = write(output).and_then([&] { return file->close(); });
    if (!written) {
        return dvk_common::unexpected(
            DirectoryStoreError::failed_to_write_encoded(path, written.error()));
    }
    return {};
}

}  // namespace

dvk_common::Result<Bucket, DirectoryStoreError> Bucket::create(std::filesystem::path folder,
                                                               BucketKind kind) {
    std::error_code error;
    // An existing folder is no error, so this can be repeated. Only the certs folder is made here;
    // the private one appears when the first key is written.
    std::filesystem::create_directories(folder / kCertsFolder, error);
    if (error) {
        return dvk_common::unexpected(
            DirectoryStoreError::could_not_create_bucket(folder, OsError(error)));
    }
    return Bucket(std::move(folder), kind);
}

// Looks for the known bucket names directly under `root` and creates nothing. Other entries, and
// bucket names that aren't directories, are ignored.
dvk_common::Result<DirectoryStore, DirectoryStoreError> DirectoryStore::open(
    std::filesystem::path root) {
    const auto listing = posix::list_directory(root, posix::Links::Follow);
    if (!listing) {
        return dvk_common::unexpected(
            DirectoryStoreError::could_not_open_store(root, listing.error()));
    }
    DirectoryStore store(root);
    for (const auto& name : listing->names) {
        const auto kind = std::find_if(kBucketKinds.begin(), kBucketKinds.end(),
                                       [&](BucketKind k) { return bucket_folder_name(k) == name; });
        if (kind == kBucketKinds.end()) {
            continue;
        }
        // Follows links, so a bucket may be a symbolic link to a directory elsewhere.
        const auto status = posix::stat_at(listing->folder.get(), name, posix::Links::Follow);
        if (!status || !S_ISDIR(status->st_mode)) {
            continue;
        }
        const std::filesystem::path path = root / name;
        // The listing itself is discarded. It only proves that the bucket can be read, so that an
        // inaccessible one fails here and not at first use.
        if (auto listed = posix::list_directory(path, posix::Links::Follow); !listed) {
            return dvk_common::unexpected(
                DirectoryStoreError::could_not_open_bucket(path, listed.error()));
        }
        const Bucket bucket(path, *kind);
        switch (*kind) {
            case BucketKind::Own:
                store.own_ = bucket;
                break;
            case BucketKind::Trusted:
                store.trusted_ = bucket;
                break;
            case BucketKind::Rejected:
                store.rejected_ = bucket;
                break;
        }
    }
    if (!store.own_ && !store.trusted_ && !store.rejected_) {
        return dvk_common::unexpected(
            DirectoryStoreError::at_least_one_bucket_required(std::move(root)));
    }
    return store;
}

dvk_common::Result<Bucket, DirectoryStoreError> DirectoryStore::bucket(BucketKind kind) const {
    const std::optional<Bucket>& found = kind == BucketKind::Own       ? own_
                                         : kind == BucketKind::Trusted ? trusted_
                                                                       : rejected_;
    if (!found) {
        return dvk_common::unexpected(DirectoryStoreError::bucket_not_available(
            root_, std::string(bucket_folder_name(kind))));
    }
    return *found;
}

dvk_common::Result<std::optional<Certificate>, DirectoryStoreError> bucket_find_certificate(
    const Bucket& bucket, const CertificateQuery& query) {
    // No match is a success with an empty value; an error means the bucket itself couldn't be
    // listed.
    return search(bucket, query).transform([](std::optional<Match> match) {
        return match ? std::optional<Certificate>(std::move(match->certificate)) : std::nullopt;
    });
}

// Finds the certificate first, then opens the key file with the same stem. A missing private
// folder, a missing key file and a key that doesn't parse all give an empty result, just like no
// matching certificate.
dvk_common::Result<std::optional<PrivateKey>, DirectoryStoreError> bucket_load_private_key(
    const Bucket& bucket, const CertificateQuery& query) {
    return search(bucket, query).transform([&](const std::optional<Match>& match) {
        std::optional<PrivateKey> key;
        if (!match) {
            return key;
        }
        // stem() drops only the last extension, so dots in the common name survive:
        // "host.example-T.pem" leads to "host.example-T.key".
        const std::string key_name =
            std::filesystem::path(match->file_name).stem().string() + std::string(kKeyExtension);
        auto parsed =
            posix::open_directory(bucket.folder() / kPrivateFolder, posix::Links::DoNotFollow)
                .and_then([&](const posix::UniqueFd& folder) {
                    return posix::open_regular_file_at(folder.get(), key_name);
                })
                .and_then([](const posix::UniqueFd& file) { return posix::read_all(file.get()); });
        if (parsed) {
            if (auto read = parse_private_key(*parsed)) {
                key = std::move(*read);
            }
        }
        return key;
    });
}

// Writes the certificate first and the key, if given, second. There is no rollback: when the key
// step fails, the error is returned but the certificate stays in the bucket.
dvk_common::Result<void, DirectoryStoreError> bucket_write_certificate(
    const Bucket& bucket, const Certificate& certificate, const PrivateKey* key) {
    const Thumbprint thumbprint = certificate_thumbprint(certificate);
    // The thumbprint makes the stem differ between certificates that share a common name, and the
    // same stem names the key file below.
    const std::string stem = file_stem(common_name(certificate), as_text(pem::base64(thumbprint)));
    const std::string file_name = stem + std::string(kCertificateExtension);
    const std::filesystem::path certs_path = bucket.folder() / kCertsFolder;
    const std::filesystem::path certificate_path = certs_path / file_name;

    auto certs = posix::open_directory(certs_path, posix::Links::DoNotFollow);
    if (!certs) {
        return dvk_common::unexpected(DirectoryStoreError::failed_to_create_certificate_file(
            certificate_path, certs.error()));
    }
    if (auto written = write_pem(
            certs->get(), certificate_path, false,
            [&](OutputStream& output) { return write_certificate(certificate, output); },
            &DirectoryStoreError::failed_to_create_certificate_file);
        !written) {
        return written;
    }
    // Trimming follows a successful write, so a failed one costs no older certificate.
    if (bucket.kind() == BucketKind::Rejected) {
        limit_rejected(certs->get(), file_name);
    }
    if (key == nullptr) {
        return {};
    }
    const std::filesystem::path private_path = bucket.folder() / kPrivateFolder;
    auto folder = posix::open_directory(bucket.folder(), posix::Links::Follow)
                      .and_then([](const posix::UniqueFd& bucket_folder) {
                          return posix::make_directory_at(
                              bucket_folder.get(), std::string(kPrivateFolder), kPrivateFolderMode);
                      });
    // Has to come before the key file is created: a private folder that was already there may be
    // open to others. If narrowing fails, the key is not written.
    if (folder) {
        folder = tightened(std::move(*folder), kPrivateFolderMode);
    }
    if (!folder) {
        return dvk_common::unexpected(
            DirectoryStoreError::failed_to_create_private_directory(private_path, folder.error()));
    }
    return write_pem(
        folder->get(), private_path / (stem + std::string(kKeyExtension)), true,
        [&](OutputStream& output) { return write_private_key(*key, output); },
        &DirectoryStoreError::failed_to_create_key_file);
}

}  // namespace dvk_certificate_manager
