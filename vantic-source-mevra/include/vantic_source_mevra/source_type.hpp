#pragma once

// What a source kind contributes to the source frame: its names and
// configuration reader (a specialisation of SourceKind) and three operations
// found by argument-dependent lookup on the kind value (a function template
// may serve several kinds):
//
//   Task<MeasurementResult> acquire_data(Kind kind, mevra_api::V2Client client);
//   Task<Result<MeasurementDescription, ApiError>> measurement_description(Kind, V2Client);
//   bool take_description_changed(const Kind& kind);

#include <concepts>
#include <string_view>
#include <utility>

#include "dvk_common/result.hpp"
#include "dvk_runtime/executor.hpp"
#include "dvk_yaml/error.hpp"
#include "mevra_api/client.hpp"
#include "mevra_api/error.hpp"
#include "vantic_core_job/records.hpp"

namespace vantic_source_mevra {

// The fixed names of a kind.
struct SourceNames {
    // The registry key of the kind's factory.
    std::string_view component_type;
    // The actor's type name (its ids count per kind) and its module.
    std::string_view actor_name;
    std::string_view module_path;
    // The kind value's type name, for debug texts.
    std::string_view type_name;
};

// Specialised for each kind value type with:
//   using Config = ...;                          the configuration record
//   static constexpr SourceNames names{...};
//   static dvk_yaml::Result<Config> read_config(std::string_view text);
//   static Kind make(Config config);             the kind value of a new source
template <class Kind>
struct SourceKind;

// The configuration side of a kind whose configuration record is its value.
template <class Kind, dvk_yaml::Result<Kind> (*Read)(std::string_view)>
struct PlainSourceKind {
    using Config = Kind;
    static dvk_yaml::Result<Config> read_config(std::string_view text) { return Read(text); }
    static Kind make(Config config) { return config; }
};

using DescriptionResult =
    dvk_common::Result<vantic_core_job::MeasurementDescription, mevra_api::ApiError>;

template <class Kind>
concept SourceType = std::copyable<Kind> &&
    requires(const Kind& kind, const mevra_api::V2Client& client, std::string_view text,
             typename SourceKind<Kind>::Config config) {
    { SourceKind<Kind>::names } -> std::convertible_to<SourceNames>;
    {
        SourceKind<Kind>::read_config(text)
        } -> std::same_as<dvk_yaml::Result<typename SourceKind<Kind>::Config>>;
    { SourceKind<Kind>::make(std::move(config)) } -> std::same_as<Kind>;
    { config.api } -> std::convertible_to<const mevra_api::ApiConfig&>;
    {
        acquire_data(kind, client)
        } -> std::same_as<dvk_runtime::Task<vantic_core_job::MeasurementResult>>;
    { measurement_description(kind, client) } -> std::same_as<dvk_runtime::Task<DescriptionResult>>;
    { take_description_changed(kind) } -> std::same_as<bool>;
};

// A kind whose SourceKind gives its current description at once, since the
// kind's own state holds what the description follows from:
//   static MeasurementDescription current_description(const Kind& kind);
// A source of such a kind keeps no copy of the description it delivered.
template <class Kind>
concept DescribesItself = requires(const Kind& kind) {
    {
        SourceKind<Kind>::current_description(kind)
        } -> std::same_as<vantic_core_job::MeasurementDescription>;
};

}  // namespace vantic_source_mevra
