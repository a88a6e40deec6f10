/*
 * Checks the filter texts that decide whether a log event or a span is let through. A text is
 * parsed into a filter, which is then asked with a level, a target and a scope of open spans; a
 * text that does not parse gives an error message instead. The tables cover the choice between
 * competing directives, the messages for malformed texts, and the directive that limits an HTTP
 * client. Rows parse their text afresh and share nothing but a span that stays unchanged, so their
 * order does not matter.
 */
#include "dvk_logger/filter.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace dvk_logger {
namespace {

using dvk_tracing::Level;
using dvk_tracing::SpanData;

// Builds a span with id 1 and level Info. A test that needs another level sets it on the returned
// object afterwards, as the span directive test does with Trace.
std::shared_ptr<SpanData> span(std::string target, std::string name,
                               std::vector<dvk_tracing::Field> fields = {}) {
    auto data = std::make_shared<SpanData>();
    data->id = 1;
    data->level = Level::Info;
    data->target = std::move(target);
    data->name = std::move(name);
    data->fields = std::move(fields);
    return data;
}

struct FilterCase {
    std::string_view filter;
    Level level;
    std::string_view target;
    bool in_handler_span;  // inside span "on_create_job" of vantic_core_job with job_id=7
    bool expected;
};

// For example, under "a=error,a::b=debug" the target "a::b::c" fits both directives; a::b is
// longer, so debug applies and a Debug event passes. A target that no directive fits is refused
// even at Error, as with filter "a" and target "b".
TEST(FilterTest, DecidesByLevelTargetSpanAndOrder) {
    const std::vector<std::shared_ptr<SpanData>> handler = {
        span("vantic_core_job::job_manager", "on_create_job", {{"job_id", 7}})};
    // A target in front of a bracket is compared with the span, not with the event:
    // "vantic_core_job[on_create_job]" lets an event with target "x" through, because the span
    // around it belongs to vantic_core_job. In "info,info=off" the second part is a directive for
    // a target called info, so target "x" still gets the plain info.
    const FilterCase cases[] = {
        {"info", Level::Info, "a", false, true},
        {"info", Level::Debug, "a", false, false},
        {"INFO", Level::Info, "a", false, true},
        {"3", Level::Info, "a", false, true},
        {"0", Level::Error, "a", false, false},
        {"off", Level::Error, "a", false, false},
        {"", Level::Error, "a", false, false},
        {"warn,a=trace", Level::Trace, "a::b", false, true},
        {"warn,a=trace", Level::Info, "ab", false, false},  // a module prefix, not a text prefix
        {"warn,a=trace", Level::Warn, "b", false, true},
        {"a", Level::Trace, "a", false, true},  // a target alone lets everything through
        {"a", Level::Error, "b", false, false},
        {"trace,a=error", Level::Warn, "a::b", false, false},
        {"a=error,a::b=debug", Level::Debug, "a::b::c", false, true},
        {"a::b=debug,a=error", Level::Debug, "a::b::c", false, true},  // specificity, not order
        {"a=debug,a=warn", Level::Info, "a", false, false},  // of equal ones the later wins
        {"a=warn,a=debug", Level::Info, "a", false, true},
        {"info,info=off", Level::Info, "x", false, true},
        {" info , a=debug ", Level::Debug, "a", false, true},
        {"warn,[on_create_job]=debug", Level::Debug, "mevra_api::client", true, true},
        {"warn,[on_create_job]=debug", Level::Debug, "mevra_api::client", false, false},
        {"warn,[other]=debug", Level::Debug, "mevra_api::client", true, false},
        {"warn,[{job_id=7}]=debug", Level::Debug, "x", true, true},
        {"warn,[{job_id=8}]=debug", Level::Debug, "x", true, false},
        {"warn,[on_create_job{job_id}]=debug", Level::Debug, "x", true, true},
        {"warn,[on_create_job{job_id=7,other}]=debug", Level::Debug, "x", true, false},
        {"warn,vantic_core_job[on_create_job]=debug", Level::Debug, "x", true, true},
        {"warn,mevra_api[on_create_job]=debug", Level::Debug, "x", true, false},
        {"warn,[on_create_job]=debug", Level::Trace, "x", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "filter '" << c.filter << "' level " << to_string(c.level) << " target "
                     << c.target << (c.in_handler_span ? " in span" : ""));
        auto filter = parse_filter(c.filter);
        // A failed parse has to end the test here, because the filter is dereferenced below.
        ASSERT_TRUE(filter) << filter.error().text;
        const SpanScope scope = c.in_handler_span ? SpanScope(handler) : SpanScope();
        EXPECT_EQ(filter->enabled(c.level, c.target, scope), c.expected);
        // may_enable gets no scope, so it has to say yes wherever some scope could make enabled
        // say yes. Rows that expect a refusal check nothing here, since the answer without a scope
        // may be the wider one.
        if (c.expected) {
            EXPECT_TRUE(filter->may_enable(c.level, c.target));
        }
    }
}

// The messages are compared whole, so a change of wording shows up here. An equals sign demands a
// level: "a=" is refused although the bare "a" is a valid filter.
TEST(FilterTest, RejectsWhatDoesNotParse) {
    const std::string level_message =
        R"(error parsing level filter: expected one of "off", "error", "warn", "info", "debug", "trace", or a number 0-5)";
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"a=verbose", level_message},
        {"a=6", level_message},
        {"a=", level_message},
        {"=info", "invalid filter directive"},
        {"a b=info", "invalid filter directive"},
        {"a[span=info", "invalid filter directive: expected `]`"},
        {"a[span{x]=info", "invalid filter directive: expected `}`"},
        {"a[{=1}]=info", "invalid field filter: invalid field name ``"},
        {"a[{x,}]=info", "invalid field filter: empty field name"},
        {"a=info!", level_message},
    };
    for (const auto& [text, message] : cases) {
        SCOPED_TRACE(text);
        auto filter = parse_filter(text);
        ASSERT_FALSE(filter);
        EXPECT_EQ(filter.error().text, message);
    }
}

TEST(FilterTest, SpanDirectivesEnableTheSpansTheyName) {
    auto filter = parse_filter("warn,[on_create_job]=debug");
    ASSERT_TRUE(filter);
    auto handler = span("vantic_core_job::job_manager", "on_create_job");
    // Trace is more verbose than both warn and the directive's debug, so the span can pass by its
    // name alone.
    handler->level = Level::Trace;
    EXPECT_TRUE(filter->span_enabled(*handler, {}));
    EXPECT_FALSE(filter->span_enabled(*span("x", "other"), {}));
    EXPECT_TRUE(filter->has_span_directives());
    // The maximum is the more verbose of warn and debug.
    EXPECT_EQ(filter->max_level(), dvk_tracing::LevelFilter::Debug);
    // With a field value to match, every span has to be let in to be matched.
    auto by_value = parse_filter("warn,[on_create_job{job_id=7}]=debug");
    ASSERT_TRUE(by_value);
    EXPECT_EQ(by_value->max_level(), dvk_tracing::LevelFilter::Trace);
    // The raised maximum does not open the filter itself: outside the span a Trace event still
    // meets warn and is refused.
    EXPECT_FALSE(by_value->enabled(Level::Trace, "x", {}));
}

TEST(FilterTest, ProgramFilterLimitsTheHttpClient) {
    // Without a filter of its own the program starts from trace; the client's directive is
    // appended after a comma in both cases.
    EXPECT_EQ(with_http_client_directive(std::nullopt), "trace,mevra_api::http=error");
    EXPECT_EQ(with_http_client_directive(std::string("info")), "info,mevra_api::http=error");
    auto filter = parse_filter(with_http_client_directive(std::string("debug")));
    ASSERT_TRUE(filter);
    // mevra_api::http=error is more specific than the plain debug. Warn is therefore refused
    // there, the limit reaches down to the pool module, and the sibling mevra_api::client keeps
    // debug.
    EXPECT_FALSE(filter->enabled(Level::Warn, "mevra_api::http", {}));
    EXPECT_TRUE(filter->enabled(Level::Error, "mevra_api::http::pool", {}));
    EXPECT_TRUE(filter->enabled(Level::Debug, "mevra_api::client", {}));

    const auto fallback = fallback_filter();
    EXPECT_TRUE(fallback.enabled(Level::Trace, "anything", {}));
    EXPECT_FALSE(fallback.enabled(Level::Info, "mevra_api::http", {}));
}

}  // namespace
}  // namespace dvk_logger
