#pragma once

// A folder of a test's own.

#include <filesystem>

namespace dvk_common::testing {

// A fresh folder under the system's temporary folder, removed with its
// content, also when a test took the owner's permissions away from it.
// Throws when no folder can be made.
class TempDir {
  public:
    TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    TempDir(TempDir&&) = delete;
    TempDir& operator=(TempDir&&) = delete;
    ~TempDir();

    [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

  private:
    std::filesystem::path path_;
};

}  // namespace dvk_common::testing
