#pragma once

// The files a test finds in a folder.

#include <filesystem>
#include <vector>

namespace dvk_common::testing {

// Every entry of `folder`, hidden ones included, sorted by path; throws
// when the folder cannot be read.
[[nodiscard]] std::vector<std::filesystem::path> files_in(const std::filesystem::path& folder);

}  // namespace dvk_common::testing
