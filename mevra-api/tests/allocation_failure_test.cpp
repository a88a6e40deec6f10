// A response that cannot be stored for want of memory fails its request with
// a clear error; the failure never unwinds through curl. This program replaces
// the global allocation functions so that a test can make large allocations
// fail, which is why it is a program of its own.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "mevra_api/client.hpp"
#include "test_support.hpp"

namespace {
// Allocations of at least this many bytes fail while it is not zero.
std::atomic<std::size_t> failing_from{0};
}  // namespace

// NOLINTBEGIN(cppcoreguidelines-no-malloc,cppcoreguidelines-owning-memory)
void* operator new(std::size_t size) {
    const std::size_t limit = failing_from.load(std::memory_order_relaxed);
    if (limit != 0 && size >= limit) {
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

namespace mevra_api {
namespace {

using testing::ApiTest;

// Makes large allocations fail for its lifetime.
class FailingLargeAllocations {
  public:
    explicit FailingLargeAllocations(std::size_t from) { failing_from.store(from); }
    FailingLargeAllocations(const FailingLargeAllocations&) = delete;
    FailingLargeAllocations& operator=(const FailingLargeAllocations&) = delete;
    FailingLargeAllocations(FailingLargeAllocations&&) = delete;
    FailingLargeAllocations& operator=(FailingLargeAllocations&&) = delete;
    ~FailingLargeAllocations() { failing_from.store(0); }
};

class AllocationFailureTest : public ApiTest {};

TEST_F(AllocationFailureTest, ABodyOrHeaderThatCannotBeStoredFailsTheRequest) {
    start();
    struct Case {
        std::string name;
        mevra_api_double::Rule rule;
        std::size_t failing_from;
    };
    const std::string large(std::size_t{2} << 20U, 'x');
    const std::string long_value(std::size_t{60} << 10U, 'y');
    const std::vector<Case> cases = {
        {"body", {.path = "/api/v2/version", .body = large, .times = 1}, std::size_t{1} << 20U},
        {"header",
         {.path = "/api/v2/version", .link = {{"<" + long_value + ">"}}, .times = 1},
         std::size_t{40} << 10U},
    };
    const auto client = http_client();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(api().add_rule(c.rule));
        dvk_common::Result<http::Response, ApiError> response =
            dvk_common::unexpected(ApiError::invalid_api_key());
        {
            const FailingLargeAllocations failing(c.failing_from);
            response = run(client.get_path("version"));
        }
        ASSERT_FALSE(response);
        EXPECT_EQ(response.error().kind(), ApiError::Kind::RequestFailure);
        EXPECT_EQ(dvk_common::error_chain_text(response.error()),
                  "error reading response body; out of memory for the response");
        // The client goes on once memory is there again.
        const auto next = run(client.get_path("version"));
        ASSERT_TRUE(next) << to_string(next.error());
        EXPECT_EQ(next->status, 200);
    }
}

}  // namespace
}  // namespace mevra_api
