#include "vantic_core_job/field_ref_yaml.hpp"

#include <string>
#include <utility>

#include "dvk_common/try.hpp"
#include "dvk_yaml/read.hpp"

namespace vantic_core_job {

dvk_yaml::Result<ComponentFieldRef> read_field_ref(const dvk_yaml::Node& node) {
    DVK_TRY_ASSIGN(const std::string text, dvk_yaml::read_text(node));
    auto ref = ComponentFieldRef::parse_at_first_slash(text);
    if (!ref) {
        return dvk_common::unexpected(dvk_yaml::Error::custom(to_string(ref.error())).at(node));
    }
    return std::move(*ref);
}

}  // namespace vantic_core_job
