/*
 * Helpers for tests of the sources: builders for expected descriptions and field maps, and a
 * fixture that runs the API double. Expected ids and names are written out here instead of being
 * taken from the code under test, so that a changed id or name there shows up as a difference. In
 * the fixture, start must succeed before any helper that uses api_; api_config, client or
 * connection then lead to the double, and run drives a task to its end.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dvk_runtime/runtime.hpp"
#include "mevra_api/client.hpp"
#include "mevra_api_double/mevra_api_double.hpp"
#include "vantic_core_job/records.hpp"

namespace vantic_source_mevra::testing {

using vantic_core_job::DataType;
using vantic_core_job::FieldId;
using vantic_core_job::FieldValue;

// An aggregate, so that tests can write a field as {0, "name", DataType::String}.
struct ExpectedField {
    std::int32_t id;
    std::string name;
    DataType type;
};

inline vantic_core_job::MeasurementDescription description_of(
    std::initializer_list<ExpectedField> fields) {
    vantic_core_job::MeasurementDescription description;
    for (const auto& field : fields) {
        // Fields go in as listed, and a repeated id replaces the earlier field, as in the sources.
        description.descriptions.insert_or_assign(
            FieldId(field.id), vantic_core_job::FieldDescription{field.name, field.type});
    }
    return description;
}

using FieldMap = decltype(vantic_core_job::Measurement{}.fields);

inline FieldMap values_of(std::initializer_list<std::pair<std::int32_t, FieldValue>> values) {
    FieldMap fields;
    for (const auto& [id, value] : values) {
        // Elements of an initializer_list are const, so each value is copied into the map.
        fields.insert_or_assign(FieldId(id), value);
    }
    return fields;
}

// The five fixed fields of a sensor and one Float field per channel.
inline vantic_core_job::MeasurementDescription sensor_description(
    std::initializer_list<std::pair<std::int32_t, std::string>> channels) {
    auto description = description_of({{1000000, "status", DataType::UnsignedInteger},
                                       {1000001, "status_display", DataType::String},
                                       {1000002, "name", DataType::String},
                                       {1000003, "message", DataType::String},
                                       {1000004, "sensor_kind", DataType::String}});
    // Channels are added after the fixed fields, in the order the sources use. {0, "In"} becomes
    // field 0 with the name "Channel In".
    for (const auto& [number, name] : channels) {
        description.descriptions.insert_or_assign(
            FieldId(number), vantic_core_job::FieldDescription{"Channel " + name, DataType::Float});
    }
    return description;
}

// Sensor 4001 of the default fixture: WARNING, two channels with a measurement.
inline FieldMap sensor_4001_values() {
    // Fields 1000000 and 1000001 are two forms of one status, 4 and "WARNING", and must be changed
    // together. Fields 0 and 1 are the channels, under their own numbers.
    return values_of({{1000000, FieldValue::unsigned_integer(4)},
                      {1000001, FieldValue::string("WARNING")},
                      {1000002, FieldValue::string("SNMP Traffic Port 1")},
                      {1000003, FieldValue::string("Traffic above 80 %")},
                      {1000004, FieldValue::string("SNMP Traffic")},
                      {0, FieldValue::float_value(81.2)},
                      {1, FieldValue::float_value(12.3)}});
}

// The counters of a tag status summary in field order, from "total" (5) to
// "warning" (21).
inline const std::vector<std::string>& summary_counters() {
    // Built once, on the first call, and kept until the program ends, so the returned reference
    // stays valid.
    static const std::vector<std::string> names = {"total",
                                                   "down",
                                                   "down_acknowledged",
                                                   "down_partial",
                                                   "collecting",
                                                   "none",
                                                   "paused_by_dependency",
                                                   "paused_by_license",
                                                   "paused_by_parent",
                                                   "paused_by_schedule",
                                                   "paused_by_user",
                                                   "paused_by_user_until",
                                                   "probe_disconnected",
                                                   "unknown",
                                                   "unusual",
                                                   "up",
                                                   "warning"};
    return names;
}

inline vantic_core_job::MeasurementDescription summary_description() {
    auto description = description_of({{1, "sensors_down", DataType::String},
                                       {2, "sensors_down_acknowledged", DataType::String},
                                       {3, "sensors_down_partial", DataType::String},
                                       {4, "sensors_warning", DataType::String}});
    const auto& counters = summary_counters();
    // The counters start right after the four texts: index 0, "total", is field 5 and index 16,
    // "warning", is field 21.
    for (std::size_t i = 0; i < counters.size(); ++i) {
        description.descriptions.insert_or_assign(
            FieldId(static_cast<std::int32_t>(i) + 5),
            vantic_core_job::FieldDescription{counters[i], DataType::UnsignedInteger});
    }
    return description;
}

// The four id texts (fields 1 to 4) and the 17 counters (fields 5 to 21).
inline FieldMap summary_fields(const std::vector<std::string>& texts,
                               const std::vector<std::uint64_t>& counters) {
    // Values are placed by position alone and the lengths are not checked. A list that is too
    // short leaves out its last fields, which then shows as a difference from a full measurement.
    FieldMap fields;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        fields.insert_or_assign(FieldId(static_cast<std::int32_t>(i) + 1),
                                FieldValue::string(texts[i]));
    }
    for (std::size_t i = 0; i < counters.size(); ++i) {
        fields.insert_or_assign(FieldId(static_cast<std::int32_t>(i) + 5),
                                FieldValue::unsigned_integer(counters[i]));
    }
    return fields;
}

// A device has the same three fields as a group but in another order: its name comes first, a
// group's comes last.
inline vantic_core_job::MeasurementDescription device_description() {
    return description_of({{0, "name", DataType::String},
                           {1, "status", DataType::UnsignedInteger},
                           {2, "status_display", DataType::String}});
}

inline vantic_core_job::MeasurementDescription group_description() {
    return description_of({{0, "status", DataType::UnsignedInteger},
                           {1, "status_display", DataType::String},
                           {2, "name", DataType::String}});
}

// The Mevra API test double and a runtime for one test; clients come from
// one shared cache, as in the program.
class ApiDoubleTest : public ::testing::Test {
  protected:
    // ASSERT_TRUE needs a function that returns void, and on failure it leaves only this function,
    // not the test. api_ is then still empty, so a test that goes on must not use the helpers that
    // dereference it.
    void start(mevra_api_double::Options options = {}) {
        auto started = mevra_api_double::MevraApiDouble::start(std::move(options));
        ASSERT_TRUE(started) << started.error().text;
        api_.emplace(std::move(*started));
    }

    void add_rule(const mevra_api_double::Rule& rule) const {
        const auto added = api_->add_rule(rule);
        ASSERT_TRUE(added) << added.error().text;
    }

    // Until `count` requests are held by `hold` rules.
    void wait_for_held(std::size_t count) const {
        const auto held = api_->wait_for_held(count);
        ASSERT_TRUE(held) << held.error().text;
    }

    // Meant to follow wait_for_held: waiting first makes sure the requests have arrived before
    // they are let go.
    void release_held() const {
        const auto released = api_->release();
        ASSERT_TRUE(released) << released.error().text;
    }

    // Neither api_ nor the parsed address is checked here, so start must have succeeded.
    [[nodiscard]] mevra_api::ApiConfig api_config() const {
        return mevra_api::ApiConfig{*mevra_api::deserialize_address(api_->http_url()),
                                    mevra_api_double::MevraApiDouble::default_api_key(), false};
    }

    [[nodiscard]] mevra_api::V2Client client() const {
        // The result is dereferenced unchecked; a configuration the cache refuses must be tested
        // through get_client itself.
        return *mevra_api::get_client(cache_, api_config());
    }

    // The connection keys of a configuration text for the double.
    [[nodiscard]] std::string connection() const {
        // Each key stands on a line of its own and the text ends with a line break, so a test can
        // append the keys of its source directly.
        return "address: " + api_->http_url() +
               "\napi_key: " + mevra_api_double::MevraApiDouble::default_api_key() + "\n";
    }

    // The API requests the double received under the path.
    [[nodiscard]] std::vector<mevra_api_double::LoggedRequest> requests(
        std::string_view path) const {
        auto logged = api_->requests();
        // EXPECT_TRUE, because ASSERT_TRUE cannot be used in a function that returns a value.
        // After a failure the test is marked as failed and goes on with an empty list.
        EXPECT_TRUE(logged);
        std::vector<mevra_api_double::LoggedRequest> matching;
        // value_or returns a new vector that lives as long as the loop, so the matching requests
        // can be moved out of it.
        for (auto& request : logged.value_or(std::vector<mevra_api_double::LoggedRequest>{})) {
            // The whole path must be equal; a request for a longer path that begins with this one
            // is not counted.
            if (request.path == path) {
                matching.push_back(std::move(request));
            }
        }
        return matching;
    }

    template <class T>
    T run(dvk_runtime::Task<T> task) {
        // Blocks the calling thread until the task ends, so that thread cannot call release_held
        // meanwhile. A task whose requests are to be held has to be started in another way.
        return runtime_.block_on(std::move(task));
    }

    // Members are destroyed in reverse order: the double first, then the runtime, then the cache.
    // The cache is thus still there while the runtime shuts down.
    mevra_api::SharedClientCache cache_;
    dvk_runtime::Runtime runtime_{4};
    // Optional because the double is made by start, with the options of the test, and not with the
    // fixture.
    std::optional<mevra_api_double::MevraApiDouble> api_;
};

}  // namespace vantic_source_mevra::testing
