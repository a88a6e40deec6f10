// The writer's output handler runs inside libyaml: this program replaces the
// global allocation functions so that a test can make the output text fail
// to grow, which must come back as an error instead of unwinding through C.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <new>
#include <string>

#include "dvk_yaml/emit.hpp"
#include "dvk_yaml/node.hpp"

namespace {

// Allocations of at least this many bytes fail on this thread; 0 for none.
thread_local std::size_t refused_from = 0;

}  // namespace

// The replaced allocation functions are the layer below RAII: they must use
// malloc and free.
// NOLINTBEGIN(cppcoreguidelines-no-malloc,cppcoreguidelines-owning-memory)
void* operator new(std::size_t size) {
    if (refused_from != 0 && size >= refused_from) {
        throw std::bad_alloc();
    }
    if (void* memory = std::malloc(size == 0 ? 1 : size)) {
        return memory;
    }
    throw std::bad_alloc();
}

void operator delete(void* memory) noexcept {
    std::free(memory);
}

void operator delete(void* memory, std::size_t /*size*/) noexcept {
    std::free(memory);
}
// NOLINTEND(cppcoreguidelines-no-malloc,cppcoreguidelines-owning-memory)

namespace {

TEST(YamlEmitMemory, AnOutputThatCannotGrowIsAnError) {
    // Many short texts: only the output itself needs a large block.
    dvk_yaml::Node list = dvk_yaml::Node::sequence();
    for (int i = 0; i < 20000; ++i) {
        list.push_back(dvk_yaml::Node::string("item-" + std::to_string(i)));
    }
    refused_from = std::size_t{64} * 1024;
    const auto written = dvk_yaml::emit(list);
    refused_from = 0;
    ASSERT_FALSE(written);
    EXPECT_EQ(to_string(written.error()), "write error");

    const auto unlimited = dvk_yaml::emit(list);
    ASSERT_TRUE(unlimited) << to_string(unlimited.error());
    EXPECT_GT(unlimited->size(), std::size_t{64} * 1024);
}

}  // namespace
