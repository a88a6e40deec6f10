// The program as far as it goes today: command line, example configuration
// and the loading of the settings. The server and its jobs join later; until
// then a successful load prints the settings (the API key hidden) and ends.

#include <cstdio>
#include <iostream>
#include <string>

#include "dvk_common/error.hpp"
#include "mevra_opcua_server/settings.hpp"
#include "mevra_opcua_server/settings/args.hpp"
#include "mevra_opcua_server/settings/sources.hpp"

int main(int argc, char** argv) {
    using namespace mevra_opcua_server;
    const ClArgs args = parse_args(argc, argv);
    if (args.command == ClCommand::PrintConfigFileExample) {
        if (auto printed = print_config_file_example(std::cout); !printed) {
            std::cerr << dvk_yaml::to_string(printed.error()) << '\n';
            return 1;
        }
        return 0;
    }
    auto settings = configuration_sources(args).and_then(
        [](const ConfigLayers& layers) { return load_settings(layers); });
    if (!settings) {
        // ExtractionError shows its cause in its own text already.
        const SettingsError& error = settings.error();
        std::string text = to_string(error);
        if (error.cause() && text.find(error.cause().text()) == std::string::npos) {
            text += ": " + error.cause().text();
        }
        std::cerr << text << '\n';
        return 1;
    }
    std::cout << "With settings: " << to_debug_string(*settings) << '\n';
    return 0;
}
