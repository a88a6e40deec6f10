// Per-item cost of the sink's text work, each against a baseline measured in
// the same run:
// - to_node_identifier (and the title form) over 100,000 mixed names (ASCII,
//   accented, digits, acronyms) against a plain std::string copy of the names;
// - reading and writing 10,000 sink configurations against libyaml's bare
//   parse (events only, no tree) of the same texts.
// Each figure is the best of several rounds; the ratios are what to compare.

#include <benchmark/benchmark.h>
#include <yaml.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "vantic_sink_opcua/config.hpp"
#include "vantic_sink_opcua/node_identifier.hpp"

namespace {

using namespace vantic_sink_opcua;

// Printed with %d at the end of main, so both item counts have to stay plain ints.
constexpr int kNames = 100'000;
constexpr int kConfigs = 10'000;
constexpr int kRounds = 5;

// Nanoseconds per item of the best round of `work` over `items` items.
template <class Work>
double best_ns_per_item(std::size_t items, Work work) {
    // The starting value is far above any real timing, so the first round always replaces it. A
    // round of 2 ms over 100,000 items comes to 2,000,000 / 100,000 = 20 ns per item.
    double best = 1e300;
    for (int round = 0; round < kRounds; ++round) {
        // The steady clock never jumps when the system time is adjusted, so a round cannot come
        // out negative or shortened.
        const auto start = std::chrono::steady_clock::now();
        work();
        const std::chrono::duration<double, std::nano> elapsed =
            std::chrono::steady_clock::now() - start;
        // Other load on the machine can only add time to a round, so the smallest figure is the
        // one least disturbed. It also drops a slow first round with cold caches.
        best = std::min(best, elapsed.count() / static_cast<double>(items));
    }
    return best;
}

void report(const char* what, double ns, const char* baseline, double baseline_ns) {
    // The ratio is figure over baseline: 150 ns against 30 ns prints 5.00x. A baseline reported
    // against itself prints 1.00x.
    std::printf("%-44s %10.1f ns/item   %7.2fx %s\n", what, ns, ns / baseline_ns, baseline);
}

std::vector<std::string> mixed_names() {
    // Three of the twelve patterns hold non-ASCII letters, so about a quarter of the names take
    // that path. Changing the mix shifts the averages, and older figures then no longer compare.
    const std::vector<std::string> patterns = {
        "CPU Load ",         "Free Space (%) ", "disk_free_",        "HTTPServer",
        "Température été ",  "Value",           "1st sensor ",       "CPU1Load-",
        "Übertragung Rate ", "ping time ms ",   "SNMPTrafficInOut ", "Ämter Zählung ",
    };
    std::vector<std::string> names;
    names.reserve(kNames);
    for (int i = 0; i < kNames; ++i) {
        // Patterns repeat every twelve names while the number keeps growing: index 0 gives "CPU
        // Load 0" and index 12 gives "CPU Load 12". No pattern ends in a digit, so no two names
        // are equal.
        names.push_back(patterns[static_cast<std::size_t>(i) % patterns.size()] +
                        std::to_string(i));
    }
    return names;
}

vantic_core_job::ComponentFieldRef field_ref(const std::string& component,
                                             const std::string& field) {
    return {vantic_core_job::ComponentId::create(component).value(), field};
}

std::vector<Config> sink_configs() {
    std::vector<Config> configs;
    configs.reserve(kConfigs);
    for (int i = 0; i < kConfigs; ++i) {
        // Built afresh on each pass, so the alarm and subfolder of an even index do not leak into
        // the odd one after it.
        Config config;
        config.server.build_info = {"urn:mevra:opcua", "Maker", "Product", "1.0", "6120"};
        config.server.application_info = {"urn:mevra:app", "Mevra OPC UA Server"};
        config.node = opcua_binding::node_id_string(1, "Device." + std::to_string(i)).value();
        // Integer division puts ten devices in a group: indexes 10 to 19 all name "Group.1". These
        // are only texts to read and write; no server is involved, so the parent need not exist.
        config.parent_node =
            opcua_binding::node_id_string(1, "Group." + std::to_string(i / 10)).value();
        config.browse_name = to_node_identifier("device " + std::to_string(i));
        config.display_name = "Device " + std::to_string(i);
        config.description = "A device of group " + std::to_string(i / 10);
        // Only even indexes get an alarm and a subfolder, so the texts come in a long and a short
        // shape, half of each.
        if (i % 2 == 0) {
            config.alarm = AlarmConfig{field_ref("source", "status_display"), "DOWN", "ACK", 500,
                                       MessageSource::ref(field_ref("source", "message"))};
            config.subfolder = SubFolderConfig{"channel_", std::nullopt, "Channels"};
        }
        config.array_fields = {{"sensors_", "|", "ns=1;i=${}", SupportedDataType::NodeId}};
        configs.push_back(std::move(config));
    }
    return configs;
}

// libyaml's own parse of a text: every event, no tree.
std::size_t libyaml_events(const std::string& text) {
    yaml_parser_t parser;
    yaml_parser_initialize(&parser);
    // The parser reads straight from the caller's buffer without copying it, so the text must stay
    // alive and unchanged until the parser is deleted. The length is passed, so no terminator is
    // relied on.
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
    std::size_t events = 0;
    for (;;) {
        yaml_event_t event;
        if (yaml_parser_parse(&parser, &event) == 0) {
            // The parser is a plain C struct with no destructor, so it has to be released by hand
            // before the throw as well as after the loop.
            yaml_parser_delete(&parser);
            throw std::runtime_error("libyaml refused a configuration");
        }
        // Read the type before the delete, which clears the event; testing it afterwards would
        // never see the end of the stream.
        const bool end = event.type == YAML_STREAM_END_EVENT;
        yaml_event_delete(&event);
        // The closing event is counted too. A text such as "a: 1" gives 8: stream start, document
        // start, mapping start, two scalars, mapping end, document end and stream end.
        ++events;
        if (end) {
            break;
        }
    }
    yaml_parser_delete(&parser);
    return events;
}

}  // namespace

int main() {
    const std::vector<std::string> names = mixed_names();
    const double copy_ns = best_ns_per_item(names.size(), [&] {
        for (const std::string& name : names) {
            std::string copy = name;
            // Keeps the optimiser from dropping a copy that nothing reads, which would leave the
            // baseline close to zero and blow up every ratio.
            benchmark::DoNotOptimize(copy);
        }
    });
    const double identifier_ns = best_ns_per_item(names.size(), [&] {
        for (const std::string& name : names) {
            std::string identifier = to_node_identifier(name);
            benchmark::DoNotOptimize(identifier);
        }
    });
    const double title_ns = best_ns_per_item(names.size(), [&] {
        for (const std::string& name : names) {
            std::string title = to_title_case(name);
            benchmark::DoNotOptimize(title);
        }
    });
    std::printf("%d mixed names\n", kNames);
    report("std::string copy (baseline)", copy_ns, "copy", copy_ns);
    report("to_node_identifier", identifier_ns, "copy", copy_ns);
    report("title form (ICU clusters for non-ASCII)", title_ns, "copy", copy_ns);

    const std::vector<Config> configs = sink_configs();
    std::vector<std::string> texts;
    texts.reserve(configs.size());
    for (const Config& config : configs) {
        // Serialised once, outside the timing, so that the bare parse and the sink's own reader
        // work on exactly the same bytes.
        texts.push_back(serialize_opcua_sink_config(config).value());
    }
    const double libyaml_ns = best_ns_per_item(texts.size(), [&] {
        for (const std::string& text : texts) {
            benchmark::DoNotOptimize(libyaml_events(text));
        }
    });
    const double read_ns = best_ns_per_item(texts.size(), [&] {
        for (const std::string& text : texts) {
            auto config = parse_opcua_sink_config(text);
            // A refused text stops the run, so an early failure can never pass for a fast read.
            if (!config) {
                throw std::runtime_error(to_string(config.error()));
            }
            benchmark::DoNotOptimize(config);
        }
    });
    // Works on the structs rather than the texts. Each of them was already serialised and
    // unwrapped above, so the result is not checked again inside the timed loop.
    const double write_ns = best_ns_per_item(configs.size(), [&] {
        for (const Config& config : configs) {
            auto text = serialize_opcua_sink_config(config);
            benchmark::DoNotOptimize(text);
        }
    });
    // The lambda is called on the spot to supply the average as a size_t, which %zu requires. The
    // division is whole-number, so the average is rounded down.
    std::printf("%d sink configurations (%zu bytes each on average)\n", kConfigs, [&] {
        std::size_t bytes = 0;
        for (const std::string& text : texts) {
            bytes += text.size();
        }
        return bytes / texts.size();
    }());
    report("libyaml bare parse (baseline)", libyaml_ns, "libyaml", libyaml_ns);
    report("parse_opcua_sink_config", read_ns, "libyaml", libyaml_ns);
    report("serialize_opcua_sink_config", write_ns, "libyaml", libyaml_ns);
    return 0;
}
