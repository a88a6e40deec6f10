#include <gtest/gtest.h>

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
            dvk_tracing::ScopedTaskContext in_other(&other);
            DVK_INFO("t", "other task");
        }
        DVK_INFO("t", "same task");
        // The task continues on another thread and still sees its span.
        std::thread([&] {
            dvk_tracing::ScopedTaskContext resumed(&task);
            DVK_INFO("t", "resumed elsewhere");
        }).join();
    }
    EXPECT_TRUE(capture->find("other task").at(0).spans.empty());
    EXPECT_EQ(capture->find("same task").at(0).spans, std::vector<std::string>{"handler"});
    EXPECT_EQ(capture->find("resumed elsewhere").at(0).spans, std::vector<std::string>{"handler"});
    EXPECT_TRUE(task.spans.empty());
}

TEST(Tracing, WaitForEventFromAnotherThread) {
    dvk_tracing::ScopedCapture capture;
    std::thread worker([] { DVK_WARN("w", "done", {"n", 1}); });
    auto event = capture->wait_for_message("done");
    worker.join();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->fields.at("n"), "1");
}

TEST(ConsoleFormat, LineShowsLevelSpansTargetAndQuotedTexts) {
    auto span = std::make_shared<dvk_tracing::SpanData>();
    span->name = "on_create_job";
    span->fields.emplace_back("job_id", 4);
    std::vector<std::shared_ptr<dvk_tracing::SpanData>> spans{span};
    std::vector<dvk_tracing::Field> fields{{"url", std::string("http://x/\"y\"")}, {"ok", true}};
    dvk_tracing::Event event{Level::Info, "mevra_api", "request", fields, spans, {}, {}};
    EXPECT_EQ(
        dvk_tracing::format_event_line(event),
        " INFO on_create_job{job_id=4}: mevra_api: request url=\"http://x/\\\"y\\\"\" ok=true");
}

}  // namespace
