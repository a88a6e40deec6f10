/*
 * Runs the Mevra API probe against a test double and checks the version or error it returns
 * together with the warnings it logs. A test starts the double, adds rules that spoil the health
 * or version answer, and then probes through the fixture, which captures the log around the run.
 * The probe asks for health first and for the version only if health succeeded, so the path a rule
 * spoils decides which stage fails. The expected hints are kept in functions shared by the tests
 * and compared as ordered lists, except where two probes log at once.
 */
#include "mevra_api/probe.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dvk_tracing/capture.hpp"
#include "test_support.hpp"

namespace mevra_api {
namespace {

using mevra_api_double::Rule;
using testing::ApiTest;
using testing::client_for;

// Requests that are meant to time out give up after this, not after the
// production limit.
constexpr std::chrono::milliseconds kShortTimeout{300};
using testing::config_for;

// A comma ends a hint, while neighbouring literals without one join into a single string, so these
// lines make four hints. They are expected when no HTTP answer arrives: over http from the health
// request on, over https only once health has succeeded.
std::vector<std::string> connection_hints() {
    return {
        "Could not connect to Mevra.",
        "Please make sure that the address you entered is valid and your firewall is configured "
        "correctly.",
        "For the address it is a good practice to specify the protocol and port of the target "
        "machine, "
        "e.g. "
        "'https://127.0.0.1:1616'",
        "An overview on which ports are required can be found in our KB."};
}
// Expected for a failed health request over https whatever the cause: an untrusted certificate, a
// 503 answer, a closed port and a time-out all lead here.
std::vector<std::string> certificate_hints() {
    return {"You tried to connect to Mevra using SSL/TLS encryption.",
            "The used certificate was found to be insecure.",
            "A manual on how to install an own SSL Certificate can be found in our KB.",
            "If you use a self-signed certificate, please enable the 'allow_invalid_certificates' "
            "option."};
}
// Expected when the version request is answered with 401 or 403; other failing statuses give the
// response hints.
std::vector<std::string> api_key_hints() {
    return {"You tried to connect to Mevra using an invalid API key.",
            "A manual on how to create API keys can be found in our KB."};
}
// NOLINTBEGIN(bugprone-suspicious-missing-comma): one long hint split by the formatter
std::vector<std::string> response_hints() {
    // Expected when an answer came but was unusable: a failed health status over http, or a
    // version answer with a 5xx status or a malformed body over either scheme.
    return {"Received an invalid response from Mevra.",
            "Please make sure that you have the latest version of the Mevra Application Server "
            "installed.",
            "A manual on how to update Mevra can be found in our KB.",
            "The Dravik Mevra OPC UA Server requires the Mevra API V2.",
            "A manual on how to enable the Mevra Application Server can be found in our KB."};
}
// NOLINTEND(bugprone-suspicious-missing-comma)
constexpr const char* kInsecure =
    "The 'allow_invalid_certificates' option is enabled, your connection to Mevra may be insecure.";

class ProbeTest : public ApiTest {
  protected:
    struct Outcome {
        dvk_common::Result<Version, ApiError> result;
        std::vector<dvk_tracing::CapturedEvent> events;
    };

    // Builds the client from the same config the probe receives, so both agree on the address and
    // on whether invalid certificates are allowed.
    Outcome probe(const std::string& address, bool allow_invalid,
                  const DocumentationLinks& links = {},
                  std::chrono::milliseconds timeout = testing::kTestClientTimeout) {
        const auto config =
            config_for(address, mevra_api_double::MevraApiDouble::default_api_key(), allow_invalid);
        // Must be in place before the probe runs and live until its events are read in the return
        // statement, otherwise warnings would be lost.
        const dvk_tracing::ScopedCapture capture;
        auto result = run(probe_api_with_hints(config, client_for(config, timeout), links));
        return {std::move(result), capture->events()};
    }

    // Reduces events to their texts in logged order. The target and level checks do not stop the
    // loop, so an unexpected event fails the test and still shows up in the compared list.
    static std::vector<std::string> messages(
        const std::vector<dvk_tracing::CapturedEvent>& events) {
        std::vector<std::string> texts;
        for (const auto& event : events) {
            EXPECT_EQ(event.target, "mevra_api::client::utility");
            EXPECT_EQ(event.level, dvk_tracing::Level::Warn);
            texts.push_back(event.message);
        }
        return texts;
    }
};

TEST_F(ProbeTest, SuccessGivesTheVersion) {
    start({.https = true});
    const auto plain = probe(api().http_url(), false);
    ASSERT_TRUE(plain.result) << dvk_common::error_chain_text(plain.result.error());
    EXPECT_EQ(to_string(*plain.result),
              "Mevra Application Server Version: 25.1.0, Mevra Version: 25.1.102stable");
    EXPECT_TRUE(plain.events.empty());
    // Allowing invalid certificates is warned about even when the probe succeeds, so one event is
    // expected here and none above.
    const auto insecure = probe(api().https_url(), true);
    ASSERT_TRUE(insecure.result);
    EXPECT_EQ(messages(insecure.events), std::vector<std::string>{kInsecure});
}

TEST_F(ProbeTest, HintsForEveryKindOfFailure) {
    start({.https = true});
    struct Case {
        std::string name;
        // Without a rule the double answers normally, and the failure has to come from the
        // connection itself.
        std::optional<Rule> rule;
        bool https;
        ApiError::Kind kind;
        // Leaves out the warning about allowed invalid certificates, which the loop adds where it
        // applies.
        std::vector<std::string> hints;
    };
    const std::vector<Case> cases = {
        {"health 404, http", Rule{.path = "/api/v2/health", .status = 404}, false,
         ApiError::Kind::ApiNotSupported, response_hints()},
        {"health 503, https", Rule{.path = "/api/v2/health", .status = 503}, true,
         ApiError::Kind::ApiNotSupported, certificate_hints()},
        {"version 401", Rule{.path = "/api/v2/version", .status = 401}, false,
         ApiError::Kind::InvalidApiKey, api_key_hints()},
        {"version 403", Rule{.path = "/api/v2/version", .status = 403}, false,
         ApiError::Kind::InvalidApiKey, api_key_hints()},
        {"version 500", Rule{.path = "/api/v2/version", .status = 500}, false,
         ApiError::Kind::ResponseNotOk, response_hints()},
        {"version 503, https", Rule{.path = "/api/v2/version", .status = 503}, true,
         ApiError::Kind::ResponseNotOk, response_hints()},
        {"version malformed", Rule{.path = "/api/v2/version", .body = "{\"mevra_version\":\"1\"}"},
         false, ApiError::Kind::MalformedVersionResponse, response_hints()},
        {"untrusted certificate", std::nullopt, true, ApiError::Kind::HostNotReachable,
         certificate_hints()},
    };
    for (const auto& c : cases) {
        // Clears the previous row's rule; a health failure left in place would end the later rows
        // before their version request.
        ASSERT_TRUE(api().reset());
        if (c.rule) {
            ASSERT_TRUE(api().add_rule(*c.rule));
        }
        // The https rows need the double's certificate accepted to get as far as an HTTP answer;
        // the untrusted certificate row needs it refused. For "health 503, https" this is true, so
        // five messages are expected: the insecure warning, then the four certificate hints.
        const bool allow = c.https && c.kind != ApiError::Kind::HostNotReachable;
        auto outcome = probe(c.https ? api().https_url() : api().http_url(), allow);
        ASSERT_FALSE(outcome.result) << c.name;
        EXPECT_EQ(outcome.result.error().kind(), c.kind) << c.name;
        auto expected = c.hints;
        if (allow) {
            expected.insert(expected.begin(), std::string(kInsecure));
        }
        EXPECT_EQ(messages(outcome.events), expected) << c.name;
    }
    ASSERT_TRUE(api().reset());
    ASSERT_TRUE(api().add_rule({.path = "/api/v2/health", .status = 404}));
    const auto not_supported = probe(api().http_url(), false);
    EXPECT_EQ(to_string(not_supported.result.error()),
              "The host " + api().http_url() + "/ does not support the requested API");
    // The count of one relies on the reset above also emptying the request log that the table's
    // rows had filled.
    EXPECT_EQ(logged().size(), 1U);  // no version request
}

TEST_F(ProbeTest, ServerFailureOfVersionIsNotAnInvalidKey) {
    start();
    ASSERT_TRUE(api().add_rule({.path = "/api/v2/version", .status = 502}));
    const auto outcome = probe(api().http_url(), false);
    ASSERT_FALSE(outcome.result);
    EXPECT_EQ(to_string(outcome.result.error()), "Expected StatusCode 200 but got 502 Bad Gateway");
    // The bare probe has to classify the 502 the same way as the probe with hints.
    const auto alone = run(probe_api(http_client()));
    ASSERT_FALSE(alone);
    EXPECT_EQ(alone.error().kind(), ApiError::Kind::ResponseNotOk);
}

TEST_F(ProbeTest, ProbeAloneGivesExpiredKeyAndLogsNothing) {
    start();
    ASSERT_TRUE(api().add_rule({.path = "/api/v2/version", .status = 401}));
    const dvk_tracing::ScopedCapture capture;
    const auto result =
        run(probe_api(http_client(), DocumentationLinks{.api_keys = "https://kb.test/keys"}));
    ASSERT_FALSE(result);
    // The bare probe reports a 401 as an expired key, whereas the probe with hints turns the same
    // answer into InvalidApiKey.
    EXPECT_EQ(result.error().kind(), ApiError::Kind::ExpiredApiKey);
    EXPECT_TRUE(to_string(result.error()).ends_with("\nhttps://kb.test/keys"));
    EXPECT_TRUE(capture->events().empty());
}

TEST_F(ProbeTest, HintsCarryTheDocumentationLinks) {
    start();
    ASSERT_TRUE(api().add_rule({.path = "/api/v2/health", .status = 404}));
    // Five distinct values show which link lands on which hint. A 404 for health over http gives
    // the response hints, two of which point to the KB; they carry the fourth and fifth values, in
    // that order.
    const DocumentationLinks links{"p", "t", "k", "u", "v2"};
    const auto outcome = probe(api().http_url(), false, links);
    std::vector<std::string> kb_links;
    for (const auto& event : outcome.events) {
        if (const auto link = event.fields.find("kb_link"); link != event.fields.end()) {
            kb_links.push_back(link->second);
        }
    }
    EXPECT_EQ(kb_links, (std::vector<std::string>{"u", "v2"}));
}

TEST_F(ProbeTest, VersionRequestThatFailsAfterHealthGivesConnectionHints) {
    start({.https = true});
    // The answer is cut rather than late: a time limit short enough for the
    // version request to wait out would leave the health request, with its TLS
    // handshake, too little time on a loaded machine.
    ASSERT_TRUE(api().add_rule({.path = "/api/v2/version", .cut = true}));
    const auto outcome = probe(api().https_url(), true);
    ASSERT_FALSE(outcome.result);
    // The host has already answered health, so the error is the plain request failure and not
    // HostNotReachable, and the connection hints apply despite https.
    EXPECT_EQ(outcome.result.error().kind(), ApiError::Kind::RequestFailure);
    auto expected = connection_hints();
    expected.insert(expected.begin(), std::string(kInsecure));
    EXPECT_EQ(messages(outcome.events), expected);
}

TEST_F(ProbeTest, UnreachableHostByScheme) {
    const auto port = testing::closed_port();
    // Nothing listens on the port in either round, so the scheme alone selects the hints.
    for (const auto& [scheme, hints] : {std::pair{std::string("http"), connection_hints()},
                                        std::pair{std::string("https"), certificate_hints()}}) {
        const auto outcome = probe(fmt::format("{}://127.0.0.1:{}", scheme, port), false);
        ASSERT_FALSE(outcome.result);
        EXPECT_EQ(outcome.result.error().kind(), ApiError::Kind::HostNotReachable);
        // HostNotReachable wraps the failed request, which stays available as its cause.
        EXPECT_EQ(outcome.result.error().cause().as<ApiError>()->kind(),
                  ApiError::Kind::RequestFailure);
        EXPECT_EQ(messages(outcome.events), hints) << scheme;
    }
}

TEST_F(ProbeTest, SilentServerTimesOutWithHintsByScheme) {
    start({.https = true});
    // The delay is far beyond the 300 ms limit, so both clients give up before the double answers.
    ASSERT_TRUE(api().add_rule({.path = "/api/v2/health", .delay_ms = 8000}));
    // Both checks run at once: each waits out its time-out.
    auto http = dvk_runtime::spawn(
        runtime_.executor(),
        probe_api_with_hints(config_for(api().http_url()),
                             client_for(config_for(api().http_url()), kShortTimeout)));
    const auto https_config = config_for(api().https_url(), "test-api-key", true);
    // Also has to catch the hints of the http check spawned above, which come only after that
    // check has used up its time limit.
    const dvk_tracing::ScopedCapture capture;
    const auto https =
        run(probe_api_with_hints(https_config, client_for(https_config, kShortTimeout)));
    const auto http_result = run(http.join());
    ASSERT_TRUE(http_result);
    for (const dvk_common::Result<Version, ApiError>* result : {&https, &*http_result}) {
        ASSERT_FALSE(*result);
        EXPECT_EQ(result->error().kind(), ApiError::Kind::HostNotReachable);
        EXPECT_TRUE(result->error().cause().as<ApiError>()->is_timeout());
    }
    // The two checks may interleave their warnings, so each hint is counted instead of comparing a
    // list. The two sets share no text, so a count of one ties each hint to a single check.
    for (const auto& hints : {connection_hints(), certificate_hints()}) {
        for (const auto& hint : hints) {
            EXPECT_EQ(capture->count(hint), 1U) << hint;
        }
    }
}

}  // namespace
}  // namespace mevra_api
