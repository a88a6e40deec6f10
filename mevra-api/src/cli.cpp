/*
 * Declares the command line options for the Mevra connection and turns what was parsed into
 * optional values. add_mevra_api_options registers the options before parsing and returns their
 * handles; values() reads those handles and is meaningful only after the app has parsed. An option
 * that was not given stays unset, which keeps it distinct from an explicit value.
 */
#include "mevra_api/cli.hpp"

#include <CLI/CLI.hpp>

#include "dvk_common/cli11.hpp"

namespace mevra_api {

MevraApiCliOptions add_mevra_api_options(CLI::App& app, const std::string& group) {
    // One argument per -t, split at commas, and repeated options add up: "-t a,b -t c" gives a, b
    // and c.
    CLI::Option* tags =
        app.add_option("-t,--tags",
                       "{o:fec} Comma separated list of tags used to find objects in Mevra i.e. "
                       "-t=opc_tag,another_tag")
            ->type_name("TAGS")
            ->delimiter(',')
            ->expected(1)
            ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
            ->check(dvk_common::utf8_text())
            ->group(group);
    // Unlike the tags, a second address is a parse error.
    CLI::Option* address = app.add_option("-a,--address", "{o:fec} Address of the server")
                               ->type_name("address")
                               ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
                               ->check(dvk_common::utf8_text())
                               ->group(group);
    CLI::Option* allow =
        app.add_option("--allow-invalid-certificates",
                       "{o:fec} Allows connections to the Mevra Application Server with "
                       "unsecure or self-singed certificates")
            ->type_name("ALLOW_INVALID_CERTIFICATES")
            ->check(dvk_common::one_of_words(dvk_common::kBooleanWords))
            ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
            ->group(group);
    // The app owns the options, so these pointers must not be used after it is gone.
    return {tags, address, allow};
}

MevraApiCli MevraApiCliOptions::values() const {
    MevraApiCli cli;
    if (tags_->count() > 0) {
        cli.tags = tags_->as<std::vector<std::string>>();
    }
    if (address_->count() > 0) {
        cli.address = address_->as<std::string>();
    }
    if (allow_->count() > 0) {
        // Only the word "true" enables it; another accepted word gives an explicit false, not an
        // unset value.
        cli.allow_invalid_certificates = allow_->as<std::string>() == "true";
    }
    return cli;
}

// Unset values print as None, for example: MevraApiCli { tags: ["a", "b"], address: None,
// allow_invalid_certificates: true }.
std::ostream& operator<<(std::ostream& out, const MevraApiCli& cli) {
    out << "MevraApiCli { tags: ";
    if (cli.tags) {
        out << "[";
        for (std::size_t i = 0; i < cli.tags->size(); ++i) {
            out << (i > 0 ? ", " : "") << '"' << (*cli.tags)[i] << '"';
        }
        out << "]";
    } else {
        out << "None";
    }
    out << ", address: " << (cli.address ? "\"" + *cli.address + "\"" : "None")
        << ", allow_invalid_certificates: ";
    if (cli.allow_invalid_certificates) {
        out << (*cli.allow_invalid_certificates ? "true" : "false");
    } else {
        out << "None";
    }
    return out << " }";
}

}  // namespace mevra_api
