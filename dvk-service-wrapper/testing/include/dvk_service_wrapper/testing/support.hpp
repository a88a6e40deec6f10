#pragma once

// Test support: a temporary folder, environment variables for a scope, and
// a pipe folder of the test's own.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "dvk_common/testing/temp_dir.hpp"
#include "dvk_service_wrapper/platform/fd.hpp"

namespace dvk_service_wrapper::testing {

using TempDir = dvk_common::testing::TempDir;

// Sets (or, with none, unsets) an environment variable and restores it.
class ScopedEnv {
  public:
    ScopedEnv(std::string name, const std::optional<std::string>& value);
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ScopedEnv(ScopedEnv&&) = delete;
    ScopedEnv& operator=(ScopedEnv&&) = delete;
    ~ScopedEnv();

  private:
    std::string name_;
    std::optional<std::string> previous_;
};

// Named pipes of this scope live in a temporary folder (RUNTIME_DIRECTORY),
// which processes started meanwhile inherit.
class PipeFolder {
  public:
    PipeFolder() : env_("RUNTIME_DIRECTORY", folder_.path().string()) {}

    [[nodiscard]] const std::filesystem::path& path() const noexcept { return folder_.path(); }

  private:
    TempDir folder_;
    ScopedEnv env_;
};

// A pipe whose ends close with it.
struct Pipe {
    platform::UniqueFd read;
    platform::UniqueFd write;
};
[[nodiscard]] Pipe make_pipe();

// Writes all of `text`; false when a write fails.
bool write_all(int fd, std::string_view text);

// Everything `fd` gives until its end.
[[nodiscard]] std::string read_to_end(int fd);

// The whole content of a file; empty when it cannot be read.
[[nodiscard]] std::string read_file(const std::filesystem::path& path);

}  // namespace dvk_service_wrapper::testing
