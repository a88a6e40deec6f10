// The sink against the Mevra API test double: which requests a data point
// leads to, what is posted, and what is logged.

#include "vantic_sink_mevra/sink.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ack_sink_fixture.hpp"
#include "dvk_runtime/spawn.hpp"
#include "dvk_runtime/testing.hpp"
#include "dvk_tracing/capture.hpp"
#include "vantic_core_job/testing.hpp"
#include "vantic_source_mevra/testing.hpp"

namespace vantic_sink_mevra {
namespace {

using namespace vantic_sink_mevra::testing;  // NOLINT(google-build-using-namespace)
using dvk_tracing::CapturedEvent;
using dvk_tracing::Level;
using vantic_core_job::Consumer;
using vantic_core_job::testing::event_line;

// One sink serves four comments in turn, so this also shows that nothing of one acknowledgement
// leaks into the next. A DOWN sensor costs two reads and one post, and the posted JSON must carry
// the comment unchanged once its escapes are decoded.
TEST_F(AckSinkTest, AcknowledgesADownSensorWithTheOperatorsComment) {
    dvk_tracing::ScopedCapture capture;
    const auto sink = described();
    ASSERT_TRUE(sink);
    struct Case {
        std::string comment;
        std::string body;
    };
    // The bodies are raw literals, so the \n in a body is a backslash and an n, while the \n in a
    // comment is one newline character. Quotes, backslashes and control characters must be
    // escaped; the umlaut and the check mark go out as they are. An empty comment is still a
    // message and is posted as "".
    const std::vector<Case> cases = {
        {"Looked at it", R"({"duration":0,"message":"Looked at it"})"},
        {"say \"hi\"\nthen\tgo \\ home",
         R"({"duration":0,"message":"say \"hi\"\nthen\tgo \\ home"})"},
        {"Störung erkannt ✓", R"({"duration":0,"message":"Störung erkannt ✓"})"},
        {"", R"({"duration":0,"message":""})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.comment);
        // The exact counts of one post and one acknowledgement below hold only if each case starts
        // with an empty record, since the sink and the double outlive the loop.
        const auto reset = api_->reset();
        ASSERT_TRUE(reset) << reset.error().text;
        capture->clear();
        deliver(*sink, alarm_point({.comment = c.comment}));
        EXPECT_EQ(request_lines(), (std::vector<std::string>{kGetSensor, kGetData, kPost}));
        const auto posts = requests("/api/v2/sensors/2105/acknowledge");
        ASSERT_EQ(posts.size(), 1U);
        EXPECT_EQ(posts[0].headers.at("content-type"), "application/json");
        EXPECT_EQ(posts[0].body, c.body);
        const auto acks = acknowledgements();
        ASSERT_EQ(acks.size(), 1U);
        EXPECT_EQ(acks[0].sensor_id, "2105");
        EXPECT_EQ(acks[0].message, c.comment);
        EXPECT_EQ(acks[0].duration, 0U);
        EXPECT_TRUE(problems(*capture).empty());

        // The log names the sensor and the comment's length, never the comment.
        const auto sending = capture->find("Acknowledging sensor");
        // message_length is the size in bytes, not in characters: in UTF-8 "Störung erkannt ✓" has
        // 17 characters but 20 bytes, as ö takes two and ✓ takes three. The spans run from the
        // outermost to the innermost.
        ASSERT_EQ(sending.size(), 1U);
        EXPECT_EQ(event_line(sending[0]),
                  "DEBUG vantic_sink_mevra Acknowledging sensor | duration=0 | message_length=" +
                      std::to_string(c.comment.size()) + " | sensor_id=2105");
        EXPECT_EQ(sending[0].spans,
                  (std::vector<std::string>{"handle_data_point_message", "perform_acknowledge",
                                            "send_ack_message"}));
        // An empty string is found at position 0 of any text, so without this guard the check
        // would fail for the empty comment on every event.
        if (!c.comment.empty()) {
            for (const CapturedEvent& event : capture->events()) {
                EXPECT_EQ(event_line(event).find(c.comment), std::string::npos)
                    << event_line(event);
            }
        }
    }
}

// The duration may be a constant in the settings or a reference to a field of the point; both must
// reach the posted body as the same plain number, with no conversion of units.
TEST_F(AckSinkTest, DurationIsSentAsGiven) {
    // The referenced field is given as an unsigned integer on purpose: the same setting with the
    // time field that alarm_point() carries by default is refused in
    // FailuresAreLoggedAndTheNextPointTriesAgain.
    const std::vector<std::pair<std::string, DataPoint>> cases = {
        {"ack_duration: !const 60\n", alarm_point()},
        {"ack_duration: !ref alarms/time\n",
         alarm_point_with(Time, FieldValue::unsigned_integer(3600))},
    };
    for (const auto& [extra, point] : cases) {
        SCOPED_TRACE(extra);
        const auto sink = described(alarm_settings(extra));
        ASSERT_TRUE(sink);
        set_status("DOWN");
        forget_requests();
        deliver(*sink, point);
        const auto posts = requests("/api/v2/sensors/2105/acknowledge");
        ASSERT_EQ(posts.size(), 1U);
        const auto* duration = point.field_value(alarm_source(), field_id(Time));
        // The settings text itself picks the expected body: with "!const" in it the body must hold
        // 60, otherwise the 3600 taken from the point. The field's value is printed only when the
        // comparison fails.
        EXPECT_EQ(posts[0].body, extra.find("!const") != std::string::npos
                                     ? R"({"duration":60,"message":"Looked at it"})"
                                     : R"({"duration":3600,"message":"Looked at it"})")
            << to_debug_string(*duration);
    }
}

// The point asks for an acknowledgement in each case, so the sensor's status alone decides. The
// sink has to read the sensor before it can know, which is why a sensor that is not DOWN still
// costs the two reads.
TEST_F(AckSinkTest, OnlyADownSensorIsAcknowledged) {
    dvk_tracing::ScopedCapture capture;
    const auto sink = described();
    ASSERT_TRUE(sink);
    const std::vector<std::string> read_only = {kGetSensor, kGetData};
    // DOWN_ACKNOWLEDGED and DOWN_PARTIAL share a prefix with DOWN, so a comparison by prefix
    // instead of the whole status would post for them and fail here.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"UP", read_only},
        {"DOWN_ACKNOWLEDGED", read_only},
        {"DOWN_PARTIAL", read_only},
        {"WARNING", read_only},
        {"DOWN", {kGetSensor, kGetData, kPost}},
    };
    for (const auto& [status, expected] : cases) {
        SCOPED_TRACE(status);
        set_status(status);
        forget_requests();
        deliver(*sink, alarm_point());
        EXPECT_EQ(request_lines(), expected);
    }
    // Of the five points delivered, only the one for DOWN may have left an acknowledgement.
    EXPECT_EQ(acknowledgements().size(), 1U);
    EXPECT_TRUE(problems(*capture).empty());
}

// Here the sink must decide from the point and its bindings alone: not even the reads of the
// sensor may happen, unlike for a sensor that turns out not to be DOWN.
TEST_F(AckSinkTest, PointsThatAskForNoAcknowledgementSendNothing) {
    dvk_tracing::ScopedCapture capture;
    DataPoint error_point;
    error_point.insert_error(alarm_source(),
                             vantic_core_job::MeasurementError::other(
                                 "Connection problem to the OPC UA server: refused"));
    struct Case {
        std::string name;
        bool describe;
        DataPoint point;
    };
    // The type of the acknowledge field counts as well as its value: Float 1.0 and String "1" both
    // look like a one and still ask for nothing. None of these cases is a failure, so none may log
    // a problem.
    const std::vector<Case> cases = {
        {"before any description", false, alarm_point()},
        {"acknowledge 0", true, alarm_point({.acknowledge = 0})},
        {"acknowledge as Float 1.0", true,
         alarm_point_with(Acknowledge, FieldValue::float_value(1.0))},
        {"acknowledge as String", true, alarm_point_with(Acknowledge, FieldValue::string("1"))},
        {"acknowledge without value", true, alarm_point_with(Acknowledge, std::nullopt)},
        {"an error in place of the event", true, error_point},
        {"the alarm source of another job", true, alarm_point({}, component(8, "alarms"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own sink, because a description stays in force once given. The first
        // case needs one that has never been described, so its settings refer to fields that are
        // not bound yet.
        const auto sink = c.describe ? described() : create(alarm_settings());
        ASSERT_TRUE(sink);
        deliver(*sink, c.point);
        EXPECT_TRUE(request_lines().empty());
    }
    // The capture is not cleared inside the loop, so this one check covers all the cases, the
    // creation of their sinks included.
    EXPECT_TRUE(problems(*capture).empty());
}

// A success ends the acknowledgement silently, a client error ends it with one WARN, and a server
// error starts it over. The second try repeats the reads as well as the post, so that it acts on
// the sensor's present status.
TEST_F(AckSinkTest, AnswersToThePost) {
    dvk_tracing::ScopedCapture capture;
    const auto sink = described();
    ASSERT_TRUE(sink);
    const std::vector<std::string> once = {kGetSensor, kGetData, kPost};
    const std::vector<std::string> twice = {kGetSensor, kGetData, kPost,
                                            kGetSensor, kGetData, kPost};
    // With no status, no rule is added and the double answers by itself. The texts say "Expected
    // StatusCode 200", yet 204 is accepted too, as the first case shows.
    struct Case {
        std::optional<int> status;
        std::vector<std::string> requests;
        std::vector<std::string> logged;
    };
    const std::vector<Case> cases = {
        {std::nullopt, once, {}},  // the double's own 204
        {200, once, {}},
        {401, once,
         warning("Client operation failed; Expected StatusCode 200 but got 401 Unauthorized")},
        {404, once,
         warning("Client operation failed; Expected StatusCode 200 but got 404 Not Found")},
        // A server error passes: the acknowledgement is tried again and taken.
        {500,
         twice,
         {"WARN vantic_sink_mevra Mevra did not take an acknowledgement, trying again | "
          "error=Client operation failed; Expected StatusCode 200 but got 500 Internal Server "
          "Error | sensor_id=2105"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status.value_or(204));
        set_status("DOWN");
        if (c.status) {
            // The rule is used up by a single post. In the 500 case the second post therefore
            // meets the double's own answer, which gives exactly two rounds of requests and one
            // WARN.
            add_rule({.method = "POST",
                      .path = "/api/v2/sensors/2105/acknowledge",
                      .status = *c.status,
                      .times = 1});
        }
        forget_requests();
        capture->clear();
        deliver(*sink, alarm_point());
        EXPECT_EQ(request_lines(), c.requests);
        // The WARN names the status.
        EXPECT_EQ(problems(*capture), c.logged);
        // The loop does nothing where no such event exists; whether one is due was already checked
        // through problems(). The single span shows that the failure is logged by the message
        // handler, after the inner spans seen when sending have been left.
        for (const CapturedEvent& event : capture->find("Failed acknowledge sensor")) {
            EXPECT_EQ(event.spans, (std::vector<std::string>{"handle_data_point_message"}));
        }
    }
}

// The expected requests show the order of the checks. A bad sensor ID ends the attempt before any
// request, while a missing message or a bad duration is noticed only after the sensor has been
// read and found DOWN.
TEST_F(AckSinkTest, FailuresAreLoggedAndTheNextPointTriesAgain) {
    dvk_tracing::ScopedCapture capture;
    struct Case {
        std::string name;
        std::string settings;
        std::string status;
        DataPoint point;
        std::vector<std::string> requests;
        std::vector<std::string> logged;
    };
    const std::vector<std::string> read = {kGetSensor, kGetData};
    // The position comes from a second, equal copy of the settings text, and 7 is the length of
    // "comment". The result refers to a field "remark" that the description lacks. With the sensor
    // UP the same fault stays silent, since no message is needed then.
    const std::vector<Case> cases = {
        {"no message field, DOWN",
         alarm_settings().replace(alarm_settings().find("comment"), 7, "remark"), "DOWN",
         alarm_point(), read, warning("No value for message provided, can't acknowledge")},
        {"no message field, UP",
         alarm_settings().replace(alarm_settings().find("comment"), 7, "remark"),
         "UP",
         alarm_point(),
         read,
         {}},
        {"an Integer duration", alarm_settings("ack_duration: !ref alarms/time\n"), "DOWN",
         alarm_point(), read, warning("Expected field of type string and integer")},
        {"no duration field", alarm_settings("ack_duration: !ref alarms/duration\n"), "DOWN",
         alarm_point(), read,
         warning("No value for acknowledge duration provided, can't acknowledge")},
        {"a String sensor id",
         "sensor_id: !ref alarms/comment\nmessage: !ref alarms/comment\n",
         "DOWN",
         alarm_point(),
         {},
         warning("Expected field of type unsigned integer")},
        {"no sensor id field",
         "sensor_id: !ref alarms/sensor\nmessage: !ref alarms/comment\n",
         "DOWN",
         alarm_point(),
         {},
         warning("Can not acknowledge without sensor ID")},
        {"the sensor id field",
         "sensor_id: !ref alarms/sensor_id\nmessage: !ref alarms/comment\n",
         "DOWN",
         alarm_point({.sensor = 2105}),
         {kGetSensor, kGetData, kPost},
         {}},
        {"a negative sensor id",
         "sensor_id: !ref alarms/sensor_id\nmessage: !ref alarms/comment\n",
         "DOWN",
         alarm_point({.sensor = -1}),
         {},
         warning("The sensor ID -1 is out of the range of the API's sensor IDs")},
        // 2^32 + 2105: its low 32 bits would name sensor 2105.
        {"a sensor id beyond 32 bits",
         "sensor_id: !const 4294969401\nmessage: !const m\n",
         "DOWN",
         alarm_point(),
         {},
         warning("The sensor ID 4294969401 is out of the range of the API's sensor IDs")},
        // One line says why: the read of the sensor logs nothing of its own.
        {"an unknown sensor",
         "sensor_id: !const 999\nmessage: !const m\n",
         "DOWN",
         alarm_point(),
         {"GET /api/v2/sensors/999?include=path"},
         warning("Client operation failed; Expected StatusCode 200 but got 404 Not Found")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto sink = described(c.settings);
        ASSERT_TRUE(sink);
        // Nothing is retried, but the next point is a new attempt.
        for (int attempt = 0; attempt < 2; ++attempt) {
            // The status is set anew for each attempt, so that the case which does post finds the
            // sensor DOWN the second time too.
            set_status(c.status);
            forget_requests();
            capture->clear();
            deliver(*sink, c.point);
            EXPECT_EQ(request_lines(), c.requests) << "attempt " << attempt;
            EXPECT_EQ(problems(*capture), c.logged) << "attempt " << attempt;
        }
    }
}

// A description replaces the one before it rather than adding to it. The delivered point still
// carries a comment value, but the sink goes by the bindings of the latest description and so
// finds no message.
TEST_F(AckSinkTest, ASecondDescriptionWithoutTheCommentUnbindsTheMessage) {
    dvk_tracing::ScopedCapture capture;
    const auto sink = described();
    ASSERT_TRUE(sink);
    DataPointDescription without_comment = alarm_description();
    without_comment.descriptions.at(alarm_source()).descriptions.erase(field_id(Comment));
    describe(*sink, without_comment);
    deliver(*sink, alarm_point());
    EXPECT_EQ(problems(*capture), warning("No value for message provided, can't acknowledge"));
    // Bound again by the next full description.
    describe(*sink, alarm_description());
    // Without this the WARN of the first delivery would still be in the capture and fail the next
    // check. The single acknowledgement at the end belongs to the second delivery, as the first
    // had no message to send.
    capture->clear();
    deliver(*sink, alarm_point());
    EXPECT_TRUE(problems(*capture).empty());
    EXPECT_EQ(acknowledgements().size(), 1U);
}

// Two waits are needed: the first hands the shutdown over, the second lasts until the sink has
// really stopped. The sink is taken by value so that the coroutine keeps it alive while suspended.
dvk_runtime::Task<void> stop(std::shared_ptr<Consumer> sink) {
    co_await dvk_actors::wait_until_stopped(co_await sink->shutdown());
}

// The position of the first event with this message; the count when none.
std::size_t position(const std::vector<CapturedEvent>& events, std::string_view message) {
    std::size_t at = 0;
    while (at < events.size() && events[at].message != message) {
        ++at;
    }
    return at;
}

TEST_F(AckSinkTest, FactoryNamesEachSinkItStarts) {
    const MevraApiAckSinkFactory factory(cache_);
    EXPECT_EQ(factory.component_type(), "mevra_api_ack_sink");
    EXPECT_EQ(factory.debug_string(), "MevraApiAckSinkFactory { cache: ClientCache }");
    // Reads the number behind the fixed name prefix. Only the difference between two sinks is
    // compared later, so the test does not depend on where the count stands when it begins.
    const auto number = [](const Consumer& sink) {
        const std::string name = sink.id().name();
        EXPECT_TRUE(name.starts_with("MevraApiAckSink")) << name;
        return std::stoull(name.substr(std::string_view("MevraApiAckSink").size()));
    };
    const auto first = create(alarm_settings());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->debug_string(),
              "Handle { id: ActorId(\"" + first->id().name() + "\"), state: Running }");
    // Failed creations use up no number.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"message: !const m\n" + connection(),
         "The given configuration was invalid; missing field `sensor_id`"},
        {alarm_settings() + "address: [127.0.0.1]\napi_key: k\n",
         "The given configuration was invalid; address: "},
        {alarm_settings(), "The given configuration was invalid; missing field `address`"},
    };
    for (const auto& [settings, expected] : refused) {
        SCOPED_TRACE(settings);
        auto sink = run(factory.create(settings, component(7, "ack")));
        ASSERT_FALSE(sink);
        EXPECT_EQ(sink.error().kind(),
                  vantic_core_job::ComponentError::Kind::ConfigurationInvalidErr);
        EXPECT_TRUE(dvk_common::error_chain_text(sink.error()).starts_with(expected))
            << dvk_common::error_chain_text(sink.error());
    }
    const auto second = create(alarm_settings());
    ASSERT_TRUE(second);
    EXPECT_EQ(number(*second), number(*first) + 1);
    // Neither the creations nor the refusals may contact Mevra; that begins with a data point.
    EXPECT_TRUE(request_lines().empty());
}

// The program's stop, as it makes it: the acknowledgements are stopped, then
// the sink, then those given up are told.
dvk_runtime::Task<void> stop_as_the_program(mevra_api::SharedClientCache cache,
                                            std::shared_ptr<Consumer> sink) {
    // The order matters. A sink ends only after the message it is handling, so the
    // acknowledgements are stopped first, or the shutdown would wait through their retries. What
    // was given up is complete only once the sink has stopped, so it is told last.
    cache.stop_acknowledgements();
    co_await stop(std::move(sink));
    tell_given_up_acknowledgements(cache);
}

constexpr std::string_view kGivenUp =
    "Gave up the acknowledgements still on their way to Mevra at the stop; acknowledge these "
    "sensors' alarms again";

// A stop waits for the request at hand, and for nothing more: not for the
// time an acknowledgement may take on its way (the application's 60 s), nor
// for a Mevra server that does not answer beyond the request's time limit,
// nor for the pause before the next try. An acknowledgement it cuts short is
// named in one WARN.
TEST_F(AckSinkTest, StopTakesEffectAfterTheAcknowledgementAtHand) {
    enum class Mevra : std::uint8_t { Answering, Hanging, Down };
    struct Case {
        std::string name;
        Mevra mevra;
    };
    const std::vector<Case> cases = {
        {"answered", Mevra::Answering},
        {"Mevra not answering", Mevra::Hanging},
        {"Mevra down", Mevra::Down},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dvk_tracing::ScopedCapture capture;
        const auto reset = api_->reset();
        // The sink and the later stop must share this cache, so it is replaced before the sink is
        // created. The 30 s keep the request's limit from ending the answered case early; the 300
        // ms let the unanswered request fail soon.
        ASSERT_TRUE(reset) << reset.error().text;
        // A production-sized limit where the answer comes, a short one where it never does.
        cache_ = mevra_api::SharedClientCache(c.mevra == Mevra::Answering
                                                  ? std::chrono::milliseconds(30000)
                                                  : std::chrono::milliseconds(300));
        const auto sink = described(alarm_settings("in_flight_ms: 60000\n"));
        ASSERT_TRUE(sink);
        if (c.mevra == Mevra::Down) {
            ASSERT_TRUE(api_->down());
        } else {
            add_rule({.method = "POST", .path = "/api/v2/sensors/2105/acknowledge", .hold = true});
        }
        // Spawned rather than delivered and waited for, because the test has to act while the sink
        // is still busy with this point.
        auto delivering = dvk_runtime::spawn(
            runtime_.executor(),
            sink->send_data_point(std::make_shared<const DataPoint>(alarm_point())));
        // The stop must arrive at a known moment: during the pause before a retry when Mevra is
        // down, otherwise while the post is held unanswered. Stopping earlier could miss the
        // acknowledgement altogether.
        if (c.mevra == Mevra::Down) {
            // In the pause after the first try.
            ASSERT_TRUE(run(dvk_runtime::testing::eventually([&] {
                return capture->count("Mevra did not take an acknowledgement, trying again") > 0;
            })));
        } else {
            wait_for_held(1);
        }
        auto stopping = dvk_runtime::spawn(runtime_.executor(), stop_as_the_program(cache_, sink));
        if (c.mevra == Mevra::Answering) {
            release_held();
        }
        // Bounded, so that a stop that waits for the whole time on its way fails.
        const bool stopped = run(dvk_runtime::testing::eventually(
            [&] { return !sink->is_running(); }, std::chrono::milliseconds(20000)));
        EXPECT_TRUE(stopped);
        // Lets the acknowledgement finish after a failure, so that the joins below can return
        // instead of waiting on a held request.
        if (!stopped) {
            ASSERT_TRUE(api_->up());
            release_held();
        }
        run(stopping.join());
        // The delivery succeeds even when the acknowledgement was given up: the sender is told
        // that the point was handled, and the log alone carries the outcome.
        const auto delivered = run(delivering.join());
        ASSERT_TRUE(delivered && delivered->has_value());
        EXPECT_FALSE(sink->is_running());
        ASSERT_TRUE(api_->up());
        release_held();

        const auto logged = problems(*capture);
        EXPECT_EQ(capture->count("Failed acknowledge sensor"), 0U);
        if (c.mevra == Mevra::Answering) {
            EXPECT_TRUE(logged.empty());
            EXPECT_EQ(acknowledgements().size(), 1U);
        } else {
            const auto given_up = capture->find(kGivenUp);
            ASSERT_EQ(given_up.size(), 1U);
            EXPECT_EQ(given_up[0].level, Level::Warn);
            EXPECT_EQ(given_up[0].fields.at("sensor_ids"), "2105");
            EXPECT_EQ(given_up[0].fields.at("count"), "1");
            // Nothing is left to tell.
            capture->clear();
            // Telling empties the list, so a second call logs nothing and no sensor is named
            // twice.
            tell_given_up_acknowledgements(cache_);
            EXPECT_EQ(capture->count(kGivenUp), 0U);
        }
        const auto events = capture->events();
        const std::size_t ended = position(events, "Shutdown MevraApiAckSink");
        if (c.mevra == Mevra::Answering) {
            // position() gives the count when the event is missing, so this must hold before
            // events[ended] is read. The other two cases cleared the capture above and have no
            // full order of events to check.
            ASSERT_LT(ended, events.size());
            EXPECT_EQ(events[ended].target,
                      "vantic_sink_mevra::__generated_for_mevra_api_ack_sink");
            EXPECT_EQ(events[ended].level, Level::Trace);
            EXPECT_LT(position(events, "Acknowledging sensor"),
                      position(events, "registered shutdown"));
        }
        // A stopped sink takes nothing more.
        const auto refused =
            run(sink->send_data_point(std::make_shared<const DataPoint>(alarm_point())));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind(), dvk_actors::ActorError::Kind::FailedToSend);
    }
}

// Each request of a try gets only the time left of the acknowledgement's
// time on its way: a try made again near its end is cut short before it
// posts, rather than reaching Mevra after its alarm may have been raised
// again.
TEST_F(AckSinkTest, ATryIsCutAtTheEndOfTheTimeOnItsWay) {
    // The first read fails with 503, which causes a second try. Its two reads are delayed by 300
    // ms each, and 300 + 300 already uses up the 600 ms allowed, even before the pause between the
    // tries is counted, so no time is left for the post.
    dvk_tracing::ScopedCapture capture;
    add_rule({.path = "/api/v2/sensors/2105", .status = 503, .times = 1});
    add_rule({.path_prefix = "/api/v2/", .delay_ms = 300});
    const auto sink = described(alarm_settings("in_flight_ms: 600\n"));
    ASSERT_TRUE(sink);
    deliver(*sink, alarm_point());
    EXPECT_TRUE(requests("/api/v2/sensors/2105/acknowledge").empty());
    EXPECT_TRUE(acknowledgements().empty());
    const auto failed = capture->find("Failed acknowledge sensor");
    ASSERT_EQ(failed.size(), 1U);
    // Only the start is compared, because the number of the try and what follows it are not what
    // this test is about.
    EXPECT_TRUE(failed[0].fields.at("error").starts_with("Gave up after try "))
        << failed[0].fields.at("error");
}

// The time on its way counts from the moment the acknowledgement was made,
// as the alarm's wait for it does: one that comes after that time has passed
// sends nothing.
TEST_F(AckSinkTest, TheTimeOnItsWayCountsFromTheAcknowledgementsMoment) {
    // The time field holds whole seconds since 1970, while the limit is given in milliseconds: a
    // point made 20 s ago is 20000 ms old, above 15000, and is refused with a WARN instead of
    // being sent.
    dvk_tracing::ScopedCapture capture;
    const auto sink =
        described(alarm_settings("acknowledged_at: !ref alarms/time\nin_flight_ms: 15000\n"));
    ASSERT_TRUE(sink);
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    struct Case {
        std::string name;
        std::int64_t made;
        std::size_t acknowledgements;
        std::vector<std::string> logged;
    };
    // The current time is read once, before the loop, so the case "made now" ages while the test
    // runs; the 15 s limit leaves ample room for that.
    const std::vector<Case> cases = {
        {"made now", now, 1, {}},
        {"made 20 s ago", now - 20, 0,
         warning("Came after the 15000 ms it may take on its way to Mevra had passed")},
        {"made before 1970", -1, 0,
         warning("Came after the 15000 ms it may take on its way to Mevra had passed")},
        // The clock was set back meanwhile: no older than now.
        {"made in the future", now + 3600, 1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(api_->reset());
        capture->clear();
        deliver(*sink, alarm_point_with(Time, FieldValue::integer(c.made)));
        EXPECT_EQ(acknowledgements().size(), c.acknowledgements);
        EXPECT_EQ(problems(*capture), c.logged);
    }
}

}  // namespace
}  // namespace vantic_sink_mevra
