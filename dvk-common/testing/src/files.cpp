/*
 * Lists the direct entries of a folder, without descending into subfolders.
 */
#include "dvk_common/testing/files.hpp"

#include <algorithm>

namespace dvk_common::testing {

std::vector<std::filesystem::path> files_in(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        files.push_back(entry.path());
    }
    // Directory iteration has no specified order, so sorting makes the result repeatable for
    // tests.
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace dvk_common::testing
