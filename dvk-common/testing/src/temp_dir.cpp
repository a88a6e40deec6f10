/*
 * Makes a uniquely named folder on construction and removes it on destruction.
 */
#include "dvk_common/testing/temp_dir.hpp"

#include <stdlib.h>

#include <stdexcept>
#include <string>
#include <system_error>

namespace dvk_common::testing {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "dvk-test-XXXXXX").string();
    // mkdtemp replaces the X characters in the buffer itself, so afterwards `pattern` is the
    // folder's actual path.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("could not make a temporary folder from " + pattern);
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // Restores the owner's access first, since remove_all must list the folder and delete in it.
    // Errors go to `ignored` because a destructor must not throw.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace dvk_common::testing
