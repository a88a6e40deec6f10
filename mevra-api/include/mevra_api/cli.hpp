#pragma once

// The command-line options of the API connection.

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace mevra_api {

// What the command line gave; every field only when its option was given.
// There is no option for the API key.
struct MevraApiCli {
    std::optional<std::vector<std::string>> tags;
    std::optional<std::string> address;  // read as an address with the settings
    std::optional<bool> allow_invalid_certificates;

    friend bool operator==(const MevraApiCli&, const MevraApiCli&) = default;
};
std::ostream& operator<<(std::ostream& out, const MevraApiCli& cli);

// The options of the group, registered with an App; the App owns them.
class MevraApiCliOptions {
  public:
    // The values of the parsed command line.
    [[nodiscard]] MevraApiCli values() const;

  private:
    friend MevraApiCliOptions add_mevra_api_options(CLI::App& app, const std::string& group);
    MevraApiCliOptions(CLI::Option* tags, CLI::Option* address, CLI::Option* allow)
        : tags_(tags), address_(address), allow_(allow) {}

    CLI::Option* tags_;
    CLI::Option* address_;
    CLI::Option* allow_;
};

// Adds -t/--tags, -a/--address and --allow-invalid-certificates, in this order,
// under the help heading `group`. The App's words go through
// dvk_common::split_option_values first, so that "-t=a,b" gives the
// tags a and b (as the help of -t shows), not "=a" and b.
MevraApiCliOptions add_mevra_api_options(CLI::App& app, const std::string& group = "Mevra API");

}  // namespace mevra_api
