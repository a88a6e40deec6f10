/*
 * Exercises Result through its successes, its failures and the operations that chain on them.
 * parse_digit supplies both outcomes to the first and third tests: a digit gives a value, other
 * characters an error. The other two build results directly, for equal value and error types and
 * for move-only and void values.
 */
#include "dvk_common/result.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using dvk_common::Result;
using dvk_common::unexpected;

Result<int, std::string> parse_digit(char c) {
    if (c < '0' || c > '9') {
        return unexpected(std::string("not a digit"));
    }
    // The standard keeps the digits consecutive, so '7' - '0' is 7.
    return c - '0';
}

TEST(Result, HoldsValueOrError) {
    auto ok = parse_digit('7');
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(*ok, 7);
    EXPECT_EQ(ok.value_or(0), 7);

    auto bad = parse_digit('x');
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "not a digit");
    EXPECT_EQ(bad.value_or(-1), -1);
    EXPECT_THROW((void)bad.value(), dvk_common::BadResultAccess);
    EXPECT_EQ(bad, unexpected(std::string("not a digit")));
}

TEST(Result, SameValueAndErrorTypeStayApart) {
    // Both sides are strings, so std::in_place and unexpected say which one is meant.
    Result<std::string, std::string> value(std::in_place, "v");
    Result<std::string, std::string> error = unexpected(std::string("e"));
    EXPECT_TRUE(value.has_value());
    EXPECT_FALSE(error.has_value());
    EXPECT_NE(value, error);
}

TEST(Result, MonadicOperationsChainAndShortCut) {
    auto doubled = parse_digit('4').transform([](int v) { return v * 2; });
    EXPECT_EQ(*doubled, 8);

    // The value type may change along the chain while the error type stays: '4' becomes 4, then
    // "4!".
    auto chained = parse_digit('4').and_then(
        [](int v) -> Result<std::string, std::string> { return std::to_string(v) + "!"; });
    EXPECT_EQ(*chained, "4!");

    // Counts callback runs, to show that an error passes by without calling it.
    int calls = 0;
    auto skipped = parse_digit('x').and_then([&](int v) -> Result<int, std::string> {
        ++calls;
        return v;
    });
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(skipped.error(), "not a digit");

    auto mapped = parse_digit('x').transform_error([](const std::string& e) { return e.size(); });
    EXPECT_EQ(mapped.error(), std::string("not a digit").size());

    // or_else runs on the error, and returning a value turns the failure into a success.
    auto recovered =
        parse_digit('x').or_else([](const std::string&) -> Result<int, std::string> { return 0; });
    EXPECT_EQ(*recovered, 0);
}

TEST(Result, MoveOnlyValuesAndVoid) {
    Result<std::unique_ptr<int>, int> owned(std::make_unique<int>(3));
    // The move lets value() hand over the pointer itself; a unique_ptr cannot be copied out.
    auto taken = std::move(owned).value();
    EXPECT_EQ(*taken, 3);

    Result<void, std::string> done;
    EXPECT_TRUE(done.has_value());
    Result<void, std::string> failed = unexpected(std::string("no"));
    EXPECT_EQ(failed.error(), "no");
    // With a void value there is nothing to pass on, so the callback takes no argument.
    auto next = done.and_then([]() -> Result<int, std::string> { return 1; });
    EXPECT_EQ(*next, 1);
    auto converted = failed.transform_error([](const std::string& e) { return e + "!"; });
    EXPECT_EQ(converted.error(), "no!");
}

}  // namespace
