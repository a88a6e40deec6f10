/*
 * Creates the errors of the component registry: each named constructor pairs a kind with what its
 * row needs, either the component type for the {} or the factory's error as cause.
 */
#include "vantic_core_job/registry.hpp"

namespace vantic_core_job {

namespace {

using dvk_common::CauseRule;

constexpr dvk_common::ErrorRows<RegistryError::Kind> registry_error_rows({
    {"FactoryNotFound", "Factory for `{}` not found", CauseRule::None},
    {"FactoryAlreadyRegistered", "Factory for `{}` already registered", CauseRule::None},
    {"FactoryFailed", "Factory failed to build a new instance", CauseRule::Carried},
});

}  // namespace

RegistryError::RegistryError(Kind kind, dvk_common::Carried carried)
    : ErrorBase(registry_error_rows[kind], std::move(carried)), kind_(kind) {}

RegistryError RegistryError::factory_not_found(std::string component_type) {
    return {Kind::FactoryNotFound, dvk_common::carried_text(std::move(component_type))};
}

RegistryError RegistryError::factory_already_registered(std::string component_type) {
    return {Kind::FactoryAlreadyRegistered, dvk_common::carried_text(std::move(component_type))};
}

// The message of this kind is fixed, so the reason for the failure is found only in the carried
// cause.
RegistryError RegistryError::factory_failed(ComponentError error) {
    return {Kind::FactoryFailed, dvk_common::carried_error(std::move(error))};
}

}  // namespace vantic_core_job
