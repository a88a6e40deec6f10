#pragma once

// Everything of dvk_yaml: document tree, parser, typed readers, writer.

#include "dvk_yaml/emit.hpp"   // IWYU pragma: export
#include "dvk_yaml/enum.hpp"   // IWYU pragma: export
#include "dvk_yaml/error.hpp"  // IWYU pragma: export
#include "dvk_yaml/node.hpp"   // IWYU pragma: export
#include "dvk_yaml/parse.hpp"  // IWYU pragma: export
#include "dvk_yaml/read.hpp"   // IWYU pragma: export
