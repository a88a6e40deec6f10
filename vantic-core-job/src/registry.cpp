#include "vantic_core_job/registry.hpp"

#include "dvk_common/debug.hpp"
#include "dvk_common/text.hpp"

namespace vantic_core_job {

RegistryError RegistryError::factory_not_found(std::string component_type) {
    return {Kind::FactoryNotFound, std::move(component_type), {}};
}

RegistryError RegistryError::factory_already_registered(std::string component_type) {
    return {Kind::FactoryAlreadyRegistered, std::move(component_type), {}};
}

RegistryError RegistryError::factory_failed(ComponentError error) {
    return {Kind::FactoryFailed, {}, std::move(error)};
}

std::string to_string(const RegistryError& error) {
    switch (error.kind()) {
        case RegistryError::Kind::FactoryNotFound:
            return "Factory for `" + error.component_type() + "` not found";
        case RegistryError::Kind::FactoryAlreadyRegistered:
            return "Factory for `" + error.component_type() + "` already registered";
        case RegistryError::Kind::FactoryFailed:
            return "Factory failed to build a new instance";
    }
    return {};
}

std::string to_debug_string(const RegistryError& error) {
    switch (error.kind()) {
        case RegistryError::Kind::FactoryNotFound:
            return dvk_common::debug_tuple("FactoryNotFound",
                                           dvk_common::debug_quoted(error.component_type()));
        case RegistryError::Kind::FactoryAlreadyRegistered:
            return dvk_common::debug_tuple("FactoryAlreadyRegistered",
                                           dvk_common::debug_quoted(error.component_type()));
        case RegistryError::Kind::FactoryFailed:
            return dvk_common::debug_tuple("FactoryFailed",
                                           to_debug_string(*error.cause().as<ComponentError>()));
    }
    return {};
}

std::ostream& operator<<(std::ostream& out, const RegistryError& error) {
    return out << to_string(error);
}

}  // namespace vantic_core_job
