/*
 * Checks that wrapped errors keep their type and that a chain text joins each error with its
 * causes. Three error types, nested up to three deep, supply the chains; the outer two expose
 * their inner error through cause(), and the leaf has none.
 */
#include "dvk_common/error.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

struct LeafError {
    std::string what;
};
std::string to_string(const LeafError& e) {
    return "leaf " + e.what;
}

struct MiddleError {
    dvk_common::Cause inner;
    [[nodiscard]] const dvk_common::Cause& cause() const { return inner; }
};
std::string to_string(const MiddleError&) {
    return "middle failed";
}

struct TopError {
    int code;
    dvk_common::Cause inner;
    [[nodiscard]] const dvk_common::Cause& cause() const { return inner; }
};
std::string to_string(const TopError& e) {
    return "top failed with " + std::to_string(e.code);
}

TEST(ErrorChain, JoinsErrorAndEveryCauseInOrder) {
    // The errors nest from the outside in, and the text follows the same order, with "; " between
    // the parts.
    TopError top{7, MiddleError{LeafError{"io"}}};
    EXPECT_EQ(dvk_common::error_chain_text(top), "top failed with 7; middle failed; leaf io");
}

TEST(ErrorChain, ErrorWithoutCauseHasNoSeparator) {
    EXPECT_EQ(dvk_common::error_chain_text(LeafError{"x"}), "leaf x");
    // A MiddleError with an empty Cause must read like an error that has no cause() at all, with
    // no trailing separator.
    EXPECT_EQ(dvk_common::error_chain_text(MiddleError{}), "middle failed");
}

TEST(Cause, KeepsTheWrappedErrorForInspection) {
    dvk_common::Cause cause = MiddleError{LeafError{"disk"}};
    ASSERT_TRUE(cause);
    EXPECT_EQ(cause.text(), "middle failed");
    ASSERT_NE(cause.as<MiddleError>(), nullptr);
    // as() looks only at the outermost wrapped error: the leaf inside is not found here, but
    // through cause() on the next line.
    EXPECT_EQ(cause.as<LeafError>(), nullptr);
    EXPECT_EQ(cause.cause().as<LeafError>()->what, "disk");
    // The leaf ends the chain, so its cause is empty and tests as false.
    EXPECT_FALSE(cause.cause().cause());
    EXPECT_EQ(dvk_common::error_chain_text(cause), "middle failed; leaf disk");

    // NOLINTNEXTLINE(performance-unnecessary-copy-initialization): copies share the error
    const dvk_common::Cause copy(cause);
    // Equal addresses show that both copies refer to one error object, so a pointer from as() is
    // the same through either.
    EXPECT_EQ(copy.as<MiddleError>(), cause.as<MiddleError>());
}

}  // namespace
