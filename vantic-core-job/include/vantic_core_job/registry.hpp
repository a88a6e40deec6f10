#pragma once

// Component factories registered under their component type names. The
// registries are filled once at start-up and only read afterwards; the job
// factory builds the components of every job through them.

#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "dvk_common/error_kind.hpp"
#include "dvk_common/result.hpp"
#include "dvk_runtime/executor.hpp"
#include "vantic_core_job/component.hpp"
#include "vantic_core_job/ids.hpp"

namespace vantic_core_job {

// Builds components of one type; Role is Producer for sources and Consumer for sinks.
template <class Role>
class ComponentFactory {
  public:
    ComponentFactory() = default;
    ComponentFactory(const ComponentFactory&) = delete;
    ComponentFactory& operator=(const ComponentFactory&) = delete;
    ComponentFactory(ComponentFactory&&) = delete;
    ComponentFactory& operator=(ComponentFactory&&) = delete;
    virtual ~ComponentFactory() = default;

    [[nodiscard]] virtual std::string debug_string() const = 0;
    // The fixed type name the factory is registered under.
    [[nodiscard]] virtual std::string_view component_type() const = 0;
    // The new component, already running as an actor, from its YAML
    // configuration text (exactly as in the job request) and its id.
    [[nodiscard]] virtual dvk_runtime::Task<
        dvk_common::Result<std::shared_ptr<Role>, ComponentError>>
    create(std::string config, FqComponentId id) const = 0;
};

class RegistryError : public dvk_common::ErrorBase {
  public:
    enum class Kind { FactoryNotFound, FactoryAlreadyRegistered, FactoryFailed, kind_count };

    static RegistryError factory_not_found(std::string component_type);
    static RegistryError factory_already_registered(std::string component_type);
    // The ComponentError is the cause.
    static RegistryError factory_failed(ComponentError error);

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    // The type name of FactoryNotFound and FactoryAlreadyRegistered.
    [[nodiscard]] const std::string& component_type() const noexcept { return text(); }

  private:
    RegistryError(Kind kind, dvk_common::Carried carried);

    Kind kind_;
};

template <class Role>
class Registry {
  public:
    // The factory under its own component_type; a name that is taken keeps
    // its first factory and the new one is released.
    dvk_common::Result<void, RegistryError> register_factory(
        std::unique_ptr<ComponentFactory<Role>> factory) {
        std::string name(factory->component_type());
        if (factories_.contains(name)) {
            return dvk_common::unexpected(
                RegistryError::factory_already_registered(std::move(name)));
        }
        factories_.emplace(std::move(name), std::move(factory));
        return {};
    }

    // A new component from the factory registered under exactly that name.
    [[nodiscard]] dvk_runtime::Task<dvk_common::Result<std::shared_ptr<Role>, RegistryError>> build(
        std::string component_type, std::string config, FqComponentId id) const {
        auto found = factories_.find(component_type);
        if (found == factories_.end()) {
            co_return dvk_common::unexpected(RegistryError::factory_not_found(component_type));
        }
        co_return (co_await found->second->create(std::move(config), std::move(id)))
            .transform_error(&RegistryError::factory_failed);
    }

  private:
    std::unordered_map<std::string, std::unique_ptr<ComponentFactory<Role>>> factories_;
};

}  // namespace vantic_core_job
