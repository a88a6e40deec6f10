/*
 * Checks how an error class built on ErrorBase gets its texts and causes from its table of rows.
 * Small leaf and middle errors form a real cause chain, and StoreError has one kind for each case
 * under test. The tests compare the display, debug and chain texts, then look at the carried error
 * directly.
 */
#include "dvk_common/error_kind.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>

namespace error_kind_test {

using dvk_common::Carried;
using dvk_common::CauseRule;

// Has no cause() method, so it is the end of a chain.
struct LeafError {
    std::string what;
};
std::string to_string(const LeafError& e) {
    return "leaf " + e.what;
}
std::string to_debug_string(const LeafError& e) {
    return "LeafError(" + e.what + ")";
}

struct MiddleError {
    dvk_common::Cause inner;
    [[nodiscard]] const dvk_common::Cause& cause() const { return inner; }
};
std::string to_string(const MiddleError& /*error*/) {
    return "middle failed";
}
std::string to_debug_string(const MiddleError& /*error*/) {
    return "MiddleError";
}

class StoreError : public dvk_common::ErrorBase {
  public:
    enum class Kind : std::uint8_t { Missing, Moved, Failed, Passed, Kept, kind_count };

    StoreError(Kind kind, Carried carried);
    [[nodiscard]] Kind kind() const noexcept { return kind_; }

  private:
    Kind kind_;
};

// The rows stand in the order of the Kind enumerators, by which the constructor looks them up.
// Passed has an empty display text because under AsInner the text comes from the inner error.
constexpr dvk_common::ErrorRows<StoreError::Kind> store_error_rows({
    {"Missing", "'{}' is missing", CauseRule::None},
    {"Moved", "'{}' moved to '{}'", CauseRule::None},
    {"Failed", "The store failed", CauseRule::Carried},
    {"Passed", "", CauseRule::AsInner},
    {"Kept", "Kept aside", CauseRule::None},
});

StoreError::StoreError(Kind kind, Carried carried)
    : ErrorBase(store_error_rows[kind], std::move(carried)), kind_(kind) {}

// A two-level chain, middle over leaf, which shows whether a rule passes on the middle error or
// skips to the leaf.
MiddleError middle() {
    return MiddleError{LeafError{"gone"}};
}

TEST(ErrorKindTest, TextsAndCausesFollowTheRows) {
    struct Row {
        const char* label;
        StoreError error;
        std::string display;
        std::string debug;
        std::string chain;
    };
    // The "{}" inside "a{}b" must survive, as carried text is not searched for places. With one
    // text for two places the second "{}" remains, and without a debug text only the name is
    // printed. "Carried cause" names the middle error after its own text, while "as inner" takes
    // that text over and goes straight to the leaf. "Kept" shows its inner error in the debug text
    // only.
    const Row rows[] = {
        {"one place",
         {StoreError::Kind::Missing, dvk_common::carried_text("a{}b")},
         "'a{}b' is missing",
         "Missing(\"a{}b\")",
         "'a{}b' is missing"},
        {"two places",
         {StoreError::Kind::Moved, {{"from", "to"}, {}, "\"from\", \"to\""}},
         "'from' moved to 'to'",
         "Moved(\"from\", \"to\")",
         "'from' moved to 'to'"},
        {"too few texts",
         {StoreError::Kind::Moved, {{"from"}, {}, {}}},
         "'from' moved to '{}'",
         "Moved",
         "'from' moved to '{}'"},
        {"carried cause",
         {StoreError::Kind::Failed, dvk_common::carried_error(middle())},
         "The store failed",
         "Failed(MiddleError)",
         "The store failed; middle failed; leaf gone"},
        {"as inner",
         {StoreError::Kind::Passed, dvk_common::carried_error(middle())},
         "middle failed",
         "Passed(MiddleError)",
         "middle failed; leaf gone"},
        {"kept, no cause",
         {StoreError::Kind::Kept, dvk_common::carried_error(LeafError{"x"})},
         "Kept aside",
         "Kept(LeafError(x))",
         "Kept aside"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(to_string(row.error), row.display);
        EXPECT_EQ(to_debug_string(row.error), row.debug);
        EXPECT_EQ(dvk_common::error_chain_text(row.error), row.chain);
        // Streaming has to give the display text, not the debug text.
        std::ostringstream out;
        out << row.error;
        EXPECT_EQ(out.str(), row.display);
    }
}

TEST(ErrorKindTest, TheCarriedErrorStaysReachableWhateverTheRule) {
    const StoreError kept(StoreError::Kind::Kept, dvk_common::carried_error(LeafError{"x"}));
    // The rule None hides the error from cause(), yet inner() still gives it with its type.
    EXPECT_FALSE(kept.cause().has_value());
    ASSERT_NE(kept.inner().as<LeafError>(), nullptr);
    EXPECT_EQ(kept.inner().as<LeafError>()->what, "x");

    const StoreError passed(StoreError::Kind::Passed, dvk_common::carried_error(middle()));
    // Under AsInner, cause() is already the leaf, one level below the middle error that inner()
    // returns.
    ASSERT_NE(passed.cause().as<LeafError>(), nullptr);
    EXPECT_NE(passed.inner().as<MiddleError>(), nullptr);
}

TEST(ErrorKindTest, TextIsTheFirstCarriedText) {
    EXPECT_EQ(StoreError(StoreError::Kind::Moved, {{"from", "to"}, {}, {}}).text(), "from");
    // With nothing carried, text() gives an empty string.
    EXPECT_EQ(StoreError(StoreError::Kind::Kept, {}).text(), "");
}

}  // namespace error_kind_test
