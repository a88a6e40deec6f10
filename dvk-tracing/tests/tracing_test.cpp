/*
 * Exercises filtering, event capture, span attribution, lazy field building and line formatting.
 * Most tests install a ScopedCapture, log through the macros inside or outside a SpanGuard, then
 * inspect what was captured. The subscriber is process-wide, so each test that replaces it puts
 * the previous one back. Span fields do not show in captured events, so those tests count text
 * conversions or install a subscriber of their own.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "dvk_tracing.hpp"
#include "dvk_tracing/capture.hpp"
#include "dvk_tracing/console.hpp"

namespace {

using dvk_tracing::Level;
using dvk_tracing::LevelFilter;
using dvk_tracing::TargetFilter;

TEST(TargetFilter, MostSpecificModulePrefixDecides) {
    TargetFilter filter{LevelFilter::Info,
                        {{"vantic_core_job", LevelFilter::Debug},
                         {"vantic_core_job::job_manager", LevelFilter::Error},
                         {"hyper", LevelFilter::Error}}};
    EXPECT_TRUE(filter.enabled(Level::Info, "dvk_actors::message"));
    EXPECT_FALSE(filter.enabled(Level::Debug, "dvk_actors::message"));
    EXPECT_TRUE(filter.enabled(Level::Debug, "vantic_core_job::job"));
    // Both vantic_core_job directives match here; the longer one sets Error, so Warn is refused
    // although the shorter one would admit it.
    EXPECT_FALSE(filter.enabled(Level::Warn, "vantic_core_job::job_manager"));
    EXPECT_TRUE(
        filter.enabled(Level::Error, "vantic_core_job::job_manager::__generated_for_job_manager"));
    // A prefix counts only at a module boundary.
    EXPECT_TRUE(filter.enabled(Level::Info, "hyperlink"));
    EXPECT_EQ(filter.max_level(), LevelFilter::Debug);
}

TEST(Tracing, EventsCarryTargetMessageFieldsAndSpans) {
    dvk_tracing::ScopedCapture capture;
    {
        dvk_tracing::SpanGuard outer(Level::Debug, "t", "outer", {{"job_id", 3}});
        // Guards end in reverse order, inner before outer, and both are still open when the error
        // is logged.
        dvk_tracing::SpanGuard inner(Level::Debug, "t", "on_trigger");
        DVK_ERROR("dvk_actors::message", "Failed message processing",
                  {"errors", std::string("a; b")}, {"count", 2U});
    }
    DVK_INFO("x", "outside");
    auto events = capture->events();
    ASSERT_EQ(events.size(), 2U);
    EXPECT_EQ(events[0].level, Level::Error);
    EXPECT_EQ(events[0].target, "dvk_actors::message");
    EXPECT_EQ(events[0].fields.at("errors"), "a; b");
    EXPECT_EQ(events[0].fields.at("count"), "2");
    EXPECT_EQ(events[0].spans, (std::vector<std::string>{"outer", "on_trigger"}));
    EXPECT_TRUE(events[1].spans.empty());
}

TEST(Tracing, DisabledEventsDoNotEvaluateTheirFields) {
    dvk_tracing::ScopedCapture capture(TargetFilter{LevelFilter::Info, {}});
    int evaluated = 0;
    auto costly = [&] {
        ++evaluated;
        return 1;
    };
    DVK_DEBUG("x", "hidden", {"v", costly()});
    DVK_INFO("x", "shown", {"v", costly()});
    // Only the shown event ran `costly`; a count of 2 would mean the disabled one built its fields
    // too.
    EXPECT_EQ(evaluated, 1);
    EXPECT_EQ(capture->count("hidden"), 0U);
    EXPECT_EQ(capture->count("shown"), 1U);
}

TEST(Tracing, TaskContextKeepsSpansApartFromTheThread) {
    dvk_tracing::ScopedCapture capture;
    dvk_tracing::TaskContext task;
    {
        dvk_tracing::ScopedTaskContext in_task(&task);
        dvk_tracing::SpanGuard span(Level::Info, "t", "handler");
        {
            // Another task running on this thread meanwhile sees none of it.
            dvk_tracing::TaskContext other;
            // Contexts nest: this guard remembers `task` and makes it current again when the inner
            // block ends, which the next event relies on.
            dvk_tracing::ScopedTaskContext in_other(&other);
            DVK_INFO("t", "other task");
        }
        DVK_INFO("t", "same task");
        // The task continues on another thread and still sees its span.
        std::thread([&] {
            // A new thread starts with its own empty context; without this line the event would
            // carry no span.
            dvk_tracing::ScopedTaskContext resumed(&task);
            DVK_INFO("t", "resumed elsewhere");
        }).join();
    }
    EXPECT_TRUE(capture->find("other task").at(0).spans.empty());
    EXPECT_EQ(capture->find("same task").at(0).spans, std::vector<std::string>{"handler"});
    EXPECT_EQ(capture->find("resumed elsewhere").at(0).spans, std::vector<std::string>{"handler"});
    // The span guard ended inside the block and took its span off the task's stack.
    EXPECT_TRUE(task.spans.empty());
}

TEST(Tracing, WaitForEventFromAnotherThread) {
    dvk_tracing::ScopedCapture capture;
    std::thread worker([] { DVK_WARN("w", "done", {"n", 1}); });
    // The worker may have logged before this call; the wait looks at stored events first, so
    // neither order of the threads loses the event.
    auto event = capture->wait_for_message("done");
    worker.join();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->fields.at("n"), "1");
}

// An id whose text is costly to make; counts how often it is made.
struct CountedId {
    int* made;
};

std::string to_string(const CountedId& id) {
    ++*id.made;
    return "id-7";
}

TEST(Tracing, DisabledSpansMakeNoFieldTexts) {
    // Debug passes the most verbose level of this filter, but not for "x".
    dvk_tracing::ScopedCapture capture(
        TargetFilter{LevelFilter::Info, {{"noisy", LevelFilter::Debug}}});
    struct Row {
        const char* name;
        Level level;
        std::string_view target;
    };
    // Trace lies above the filter's maximum, Debug, and is refused for every target. Debug equals
    // that maximum, but "x" has no directive, so the Info default refuses it only once the target
    // is looked at.
    const Row hidden[] = {{"level filtered out", Level::Trace, "x"},
                          {"target filtered out", Level::Debug, "x"}};
    int made = 0;
    const CountedId id{&made};
    for (const Row& row : hidden) {
        SCOPED_TRACE(row.name);
        {
            dvk_tracing::SpanGuard span(row.level, row.target, "hidden", {{"id", id}});
            // Recording on a span that was not entered does nothing, so this adds no conversion
            // either.
            span.record({"again", id});
            DVK_INFO("x", "inside hidden");
        }
        EXPECT_EQ(made, 0);
    }
    {
        dvk_tracing::SpanGuard span(Level::Info, "x", "shown", {{"id", id}, {"n", 3}});
        span.record({"again", id});
        DVK_INFO("x", "inside shown");
    }
    // One conversion on entering the span and one in `record`; the hidden rows added none.
    EXPECT_EQ(made, 2);
    for (const auto& event : capture->find("inside hidden")) {
        EXPECT_TRUE(event.spans.empty());
    }
    EXPECT_EQ(capture->find("inside shown").at(0).spans, std::vector<std::string>{"shown"});
}

// A span's fields as the subscriber sees them when the span is entered.
class SpanFieldsSubscriber final : public dvk_tracing::Subscriber {
  public:
    [[nodiscard]] LevelFilter max_level() const noexcept override { return LevelFilter::Trace; }
    [[nodiscard]] bool enabled(Level /*level*/,
                               std::string_view /*target*/) const noexcept override {
        return true;
    }
    void on_event(const dvk_tracing::Event& /*event*/) override {}
    void on_enter(const dvk_tracing::SpanData& span,
                  std::span<const std::shared_ptr<dvk_tracing::SpanData>> /*stack*/) override {
        std::string text;
        for (const auto& field : span.fields) {
            text += field.name + "=" + dvk_tracing::to_string(field.value) + ";";
        }
        // One string per entered span, in order of entry. There is no lock, so spans must be
        // entered from one thread at a time.
        entered.push_back(text);
    }

    std::vector<std::string> entered;
};

TEST(Tracing, EnabledSpansRecordEveryKindOfField) {
    auto fields = std::make_shared<SpanFieldsSubscriber>();
    const auto previous = dvk_tracing::subscriber();
    // ScopedCapture installs a CaptureSubscriber, which ignores span entry, so this test swaps the
    // subscriber by hand and restores it below.
    dvk_tracing::set_subscriber(fields);
    int made = 0;
    const std::string text = "t";
    {
        dvk_tracing::SpanGuard span(Level::Trace, "x", "s",
                                    {{"id", CountedId{&made}},
                                     {"literal", "lit"},
                                     {"text", text},
                                     {"view", std::string_view("v")},
                                     {"signed", -2},
                                     {"unsigned", 3U},
                                     {"flag", false},
                                     {"real", 0.5}});
    }
    dvk_tracing::set_subscriber(previous);
    // The local shared pointer keeps the subscriber readable after it was replaced.
    EXPECT_EQ(fields->entered,
              std::vector<std::string>{"id=id-7;literal=lit;text=t;view=v;"
                                       "signed=-2;unsigned=3;flag=false;real=0.5;"});
}

// Run under ThreadSanitizer: a capture that ends while another thread logs
// must hand the subscriber over without a data race.
TEST(Tracing, CaptureEndsWhileAnotherThreadLogs) {
    std::atomic<bool> stop{false};
    std::thread logger([&] {
        // Ticks go on until stopped, so each new capture gets one however late it is installed.
        for (std::uint64_t n = 0; !stop.load(); ++n) {
            DVK_INFO("w", "tick", {"n", n});
        }
    });
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        const dvk_tracing::ScopedCapture capture;
        // The logger thread is inside this capture when it ends.
        EXPECT_TRUE(capture->wait_for_message("tick"));
    }
    // Must come before the join, since the logger loop ends only on this flag.
    stop.store(true);
    logger.join();
}

TEST(ConsoleFormat, LineShowsLevelSpansTargetAndQuotedTexts) {
    auto span = std::make_shared<dvk_tracing::SpanData>();
    span->name = "on_create_job";
    span->fields.emplace_back("job_id", 4);
    std::vector<std::shared_ptr<dvk_tracing::SpanData>> spans{span};
    std::vector<dvk_tracing::Field> fields{{"url", std::string("http://x/\"y\"")}, {"ok", true}};
    // Time and thread stay empty, as the line shows neither. The event only refers to `fields` and
    // `spans`, which must outlive it.
    dvk_tracing::Event event{Level::Info, "mevra_api", "request", fields, spans, {}, {}};
    // The level is padded to five columns, the number stays bare and the inner quotes are escaped.
    EXPECT_EQ(
        dvk_tracing::format_event_line(event),
        " INFO on_create_job{job_id=4}: mevra_api: request url=\"http://x/\\\"y\\\"\" ok=true");
}

}  // namespace
