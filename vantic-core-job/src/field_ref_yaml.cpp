/*
 * Reads a component field reference from a YAML node, and tells from a node's tag whether a
 * setting is a constant or a reference.
 */
#include "vantic_core_job/field_ref_yaml.hpp"

#include <array>
#include <string>
#include <utility>

#include "dvk_yaml/enum.hpp"
#include "dvk_yaml/read.hpp"

namespace vantic_core_job {
namespace {

// The order matters: read_ref_tag takes index 1 to mean ref.
constexpr std::array<dvk_yaml::TaggedVariant, 2> kSettingKinds = {{{"const", true}, {"ref", true}}};

}  // namespace

dvk_yaml::Result<ComponentFieldRef> read_field_ref(const dvk_yaml::Node& node) {
    DVK_TRY_ASSIGN(const std::string text, dvk_yaml::read_text(node));
    // The text a/b/c gives component a and field b/c.
    auto ref = ComponentFieldRef::parse_at_first_slash(text);
    if (!ref) {
        return dvk_common::unexpected(dvk_yaml::Error::custom(to_string(ref.error())).at(node));
    }
    return std::move(*ref);
}

dvk_yaml::Result<bool> read_ref_tag(const dvk_yaml::Node& node) {
    return dvk_yaml::read_tagged_variant(node, kSettingKinds).transform([](std::size_t index) {
        return index == 1;
    });
}

}  // namespace vantic_core_job
