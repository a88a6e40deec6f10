/*
 * Runs the Mevra client against an HTTP double and checks both what the caller gets and what
 * reached the server. A test starts the double, adds rules that alter chosen replies, runs
 * requests to their end on the fixture's runtime and then reads the request log. The paging tests
 * follow Link headers from page to page, and later ones cover time limits, failures worth another
 * try and the lane that acknowledgements share. Rules must be in place before the request they are
 * meant for, and a trace capture before the code whose events it looks for. A few tests need no
 * server and check link parsing, the lane or error texts directly.
 */
#include "mevra_api/client.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dvk_runtime/spawn.hpp"
#include "dvk_runtime/testing.hpp"
#include "dvk_tracing/capture.hpp"
#include "test_support.hpp"

namespace mevra_api {
namespace {

using mevra_api_double::Rule;
using testing::ApiTest;
using testing::client_for;
using testing::config_for;

// The empty filter is still sent as a pair of its own, so the query reads "filter=&include=path".
QueryPairs all_sensors_query() {
    return {{"filter", ""}, {"include", "path"}};
}

// The sensors of the default fixture, in list order.
std::vector<std::string> all_sensor_ids() {
    // With a page size of 2 these six ids fill three pages, which the request counts and page
    // numbers in the paging tests rely on.
    return {"4000", "4001", "4002", "4003", "4004", "4005"};
}

// A failed read gives an empty list, so a comparison with the expected ids fails without touching
// a value that is not there.
std::vector<std::string> ids_of(
    const dvk_common::Result<std::vector<NewSensorOverview>, ApiError>& sensors) {
    std::vector<std::string> ids;
    for (const auto& sensor : sensors.value_or(std::vector<NewSensorOverview>{})) {
        ids.push_back(sensor.id);
    }
    return ids;
}

// GETs "health" with each client in turn; the number answered.
dvk_runtime::Task<std::size_t> get_health(std::vector<V2Client> clients) {
    std::size_t answered = 0;
    for (const auto& client : clients) {
        // Each request is awaited before the next is sent. Requests that overlapped could not
        // share one connection, and the connection checks would then prove nothing.
        answered += (co_await client.get_path("health")).has_value() ? 1 : 0;
    }
    co_return answered;
}

class ClientTest : public ApiTest {
  protected:
    // Blocks until the whole list is read or has failed. The page limit is a parameter so that a
    // test can set it below the three pages of the fixture.
    dvk_common::Result<std::vector<NewSensorOverview>, ApiError> all_sensors(
        const V2Client& client, std::size_t max_pages = kMaxListPages) {
        return run(client.get_objects<NewSensorOverview>("experimental/sensors",
                                                         all_sensors_query(), max_pages));
    }
};

TEST_F(ClientTest, SendsTheDefaultHeadersToTheApiPath) {
    start();
    const auto response = run(http_client().get_path("sensors/4000/data"));
    ASSERT_TRUE(response) << to_string(response.error());
    EXPECT_EQ(response->status, 200);
    const auto requests = logged();
    ASSERT_EQ(requests.size(), 1U);
    // The caller names only the part after "/api/v2/"; the client puts the prefix in front.
    EXPECT_EQ(requests[0].path, "/api/v2/sensors/4000/data");
    EXPECT_EQ(requests[0].query, "");
    EXPECT_EQ(requests[0].headers.at("user-agent"), "dravik-opcua/linux x86_64");
    EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer test-api-key");
    EXPECT_EQ(requests[0].headers.at("x-client-type"), "dtwlyvk");
    EXPECT_EQ(user_agent(), "dravik-opcua/linux x86_64");
}

// Form encoding turns a space into "+" and a double quote into "%22", and the pairs keep the order
// they were given in.
TEST_F(ClientTest, AppendsQueryPairsFormEncodedInOrder) {
    start();
    dvk_tracing::ScopedCapture capture;
    const auto response = run(http_client().send_query(
        "experimental/objects", {{"filter", "basic.tags contains \"opc\""}, {"include", "path"}}));
    ASSERT_TRUE(response);
    const auto requests = logged();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].query, "filter=basic.tags+contains+%22opc%22&include=path");
    const auto event = capture->find("Request objects from");
    ASSERT_EQ(event.size(), 1U);
    // The traced URL is compared with the query the server received, so the event has to show the
    // encoded form and not the pairs as passed in.
    EXPECT_EQ(event[0].fields.at("url"),
              api().http_url() + "/api/v2/experimental/objects?" + requests[0].query);

    // Building a URL sends nothing; it shows the address a request for this path would go to.
    const auto url = http_client().api_url("sensors/5/data");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->text(), api().http_url() + "/api/v2/sensors/5/data");
}

// A line break inside a header value would start a new header line. The client therefore leaves
// out the whole Authorization header, warns, and still sends its requests without a key.
TEST_F(ClientTest, KeyWithControlCharacterIsLeftOutOfTheHeaders) {
    start();
    dvk_tracing::ScopedCapture capture;
    const auto client = client_for(config_for(api().http_url(), "test-api-key\nX-Injected: 1"));
    // The warning is looked up before any request is made, so it has to come from building the
    // client. That is why the capture is opened first.
    const auto warnings = capture->find("Could not add api_key to Authorization header");
    ASSERT_EQ(warnings.size(), 1U);
    EXPECT_EQ(warnings[0].target, "mevra_api::client::header");
    const auto version = run(client.get_json<Version>("version"));
    ASSERT_FALSE(version);
    EXPECT_EQ(version.error().kind(), ApiError::Kind::ResponseNotOk);
    EXPECT_EQ(to_string(version.error()), "Expected StatusCode 200 but got 401 Unauthorized");
    const auto requests = logged();
    ASSERT_EQ(requests.size(), 1U);
    // No part of the key was sent, not even the text before the line break, and the other default
    // headers are unaffected.
    EXPECT_EQ(requests[0].headers.count("authorization"), 0U);
    EXPECT_EQ(requests[0].headers.at("x-client-type"), "dtwlyvk");
}

// Clients are shared when address, key and certificate setting are all equal; a difference in the
// key or in the certificate setting alone gives a separate client.
TEST_F(ClientTest, CacheSharesOneClientPerEqualConfig) {
    const SharedClientCache cache;
    // The copy refers to the same clients as the original, so a client made through one is found
    // through the other.
    const SharedClientCache copy = cache;  // NOLINT(performance-unnecessary-copy-initialization)
    const auto config = config_for("http://127.0.0.1:1616", "a");
    const auto first = get_client(cache, config);
    const auto second = copy.get_or_create_client(config_for("http://127.0.0.1:1616", "a"));
    const auto other_key = get_client(cache, config_for("http://127.0.0.1:1616", "b"));
    const auto other_tls = get_client(cache, config_for("http://127.0.0.1:1616", "a", true));
    ASSERT_TRUE(first && second && other_key && other_tls);
    EXPECT_TRUE(first->inner().shares_connections_with(second->inner()));
    EXPECT_FALSE(first->inner().shares_connections_with(other_key->inner()));
    EXPECT_FALSE(first->inner().shares_connections_with(other_tls->inner()));
    EXPECT_TRUE(other_tls->inner().accepts_invalid_certificates());
    // Five seconds is the limit a cache uses when it is built without arguments.
    EXPECT_EQ(first->inner().timeout(), std::chrono::seconds(5));
    // One lane for the acknowledgements of a configuration, whichever copy sends them.
    EXPECT_EQ(&first->acknowledgements(), &second->acknowledgements());
    // Addresses are compared because what matters is that it is the same lane object, not an equal
    // one.
    EXPECT_NE(&first->acknowledgements(), &other_key->acknowledgements());
    EXPECT_EQ(first->acknowledgements().turns().places(), kAcknowledgementsInFlight);
    // The arguments are the time limit of the clients and the number of places on their
    // acknowledgement lanes, here one second and three places.
    const SharedClientCache narrow(std::chrono::seconds(1), 3);
    EXPECT_EQ(get_client(narrow, config)->acknowledgements().turns().places(), 3U);
    // The debug text shows address and settings but leaves out the API key.
    EXPECT_EQ(to_debug_string(*first),
              "V2Client { base_url: \"http://127.0.0.1:1616/\", inner: Client { "
              "accept_invalid_certificates: false, timeout: 5000ms } }");
}

TEST_F(ClientTest, EqualConfigsReuseOneConnectionOtherKeysDoNot) {
    start();
    const SharedClientCache cache;
    const auto first = get_client(cache, config_for(api().http_url()));
    const auto second = get_client(cache, config_for(api().http_url()));
    const auto other_key = get_client(cache, config_for(api().http_url(), "other-key"));
    ASSERT_TRUE(first && second && other_key);
    // From one task: each worker thread keeps connections of its own.
    const auto sent = run(get_health({*first, *second, *first, *other_key}));
    EXPECT_EQ(sent, 4U);
    const auto requests = logged();
    ASSERT_EQ(requests.size(), 4U);
    EXPECT_EQ(requests[1].connection, requests[0].connection);
    EXPECT_EQ(requests[2].connection, requests[0].connection);
    EXPECT_NE(requests[3].connection, requests[0].connection);
}

TEST_F(ClientTest, CopiesServeRequestsInFlightAtOnce) {
    start();
    const auto client = http_client();
    std::vector<dvk_runtime::JoinHandle<dvk_common::Result<Version, ApiError>>> tasks;
    tasks.reserve(16);
    for (int i = 0; i < 16; ++i) {
        // All 16 tasks are spawned before the first is joined, so that their requests can overlap.
        tasks.push_back(
            dvk_runtime::spawn(runtime_.executor(), client.get_json<Version>("version")));
    }
    for (auto& task : tasks) {
        // There are two layers of result: the outer one says whether the task ended with a value,
        // the inner one whether the request succeeded.
        const auto version = run(task.join());
        ASSERT_TRUE(version);
        ASSERT_TRUE(*version) << dvk_common::error_chain_text(version->error());
        EXPECT_EQ((*version)->mevra_version, "25.1.102");
    }
    EXPECT_EQ(logged().size(), 16U);
}

// The double links to the following page either by a full URL or by a relative reference, and both
// must lead through the same three pages.
TEST_F(ClientTest, FollowsAllPagesAbsoluteAndRelative) {
    for (const bool relative : {false, true}) {
        SCOPED_TRACE(relative ? "relative" : "absolute");
        start({.page_size = 2, .relative_links = relative});
        const auto sensors = all_sensors(http_client());
        EXPECT_TRUE(sensors) << to_string(sensors.error());
        EXPECT_EQ(ids_of(sensors), all_sensor_ids());
        const auto requests = logged();
        EXPECT_EQ(requests.size(), 3U);
        // The size is tested with an if and not an ASSERT, so a wrong count neither reads past the
        // end of the log nor keeps the second round from running.
        if (requests.size() == 3U) {
            EXPECT_EQ(requests[2].query, "filter=&include=path&page=3");
        }
    }
}

// A server that names itself by another alias than the configured address
// (its host name for an IP address) links to that alias: the path and query
// are read at the configured origin, which alone gets the API key.
TEST_F(ClientTest, LinksOfAnotherOriginAreReadAtTheConfiguredOne) {
    start({.page_size = 2});
    // Names under ".invalid" never resolve, so a request really sent to the alias would fail and
    // the list with it.
    const std::string alias = "http://mevra-alias.invalid:1";
    // Only pages 1 and 2 get a link to the alias. Page 3 keeps its default reply, which ends the
    // list.
    for (const int page : {1, 2}) {
        ASSERT_TRUE(api().add_rule(
            {.page = page,
             .link = {{"<" + alias + "/api/v2/experimental/sensors?filter=&include=path&page=" +
                       std::to_string(page + 1) + "#top>; rel=\"next\""}}}));
    }
    dvk_tracing::ScopedCapture capture;
    const auto sensors = all_sensors(http_client());
    ASSERT_TRUE(sensors) << to_string(sensors.error());
    EXPECT_EQ(ids_of(sensors), all_sensor_ids());
    const auto requests = logged();
    ASSERT_EQ(requests.size(), 3U);
    // The fragment "#top" is not part of the request, though the traced link further down still
    // carries it.
    EXPECT_EQ(requests[1].url, "/api/v2/experimental/sensors?filter=&include=path&page=2");
    EXPECT_EQ(requests[2].url, "/api/v2/experimental/sensors?filter=&include=path&page=3");
    const auto logged_once =
        capture->find("Following-page link of another origin, read at the configured one");
    // Two links named the alias, but one list read reports this only once, with the first such
    // link.
    ASSERT_EQ(logged_once.size(), 1U);
    EXPECT_EQ(logged_once[0].fields.at("link"),
              alias + "/api/v2/experimental/sensors?filter=&include=path&page=2#top");
    EXPECT_EQ(logged_once[0].fields.at("origin"),
              config_for(api().http_url()).address.origin().value_or(""));
}

// A list is all or nothing: sensors from pages read before the failure are not handed out as a
// shorter list.
TEST_F(ClientTest, AnyFailingPageFailsTheWholeList) {
    struct Case {
        std::string name;
        Rule rule;
        ApiError::Kind kind;
        std::string text;
        std::size_t requests;
    };
    const std::string next_of = "; rel=\"next\"";
    // The request count includes the failing one. It is 2 where page 2 or the page linked from
    // page 1 fails, and also where page 2 links back to itself. It is 1 where the link on page 1
    // cannot be parsed. The loop behind an alias is found because pages are compared after the
    // link was moved to the configured origin.
    const std::vector<Case> cases = {
        {"status 500",
         {.page = 2, .status = 500},
         ApiError::Kind::ResponseNotOk,
         "Expected StatusCode 200 but got 500 Internal Server Error",
         2},
        {"broken JSON",
         {.page = 2, .body = "[{\"id\":"},
         ApiError::Kind::RequestFailure,
         "error decoding response body; [json.exception.parse_error.101]",
         2},
        {"cut in the middle",
         {.page = 2, .cut = true},
         ApiError::Kind::RequestFailure,
         "error sending request for url",
         2},
        {"unknown charset",
         {.page = 2, .content_type = "application/json; charset=shift_jis"},
         ApiError::Kind::RequestFailure,
         "error reading response body; unsupported character set shift_jis",
         2},
        {"other scheme, read at the configured origin",
         {.page = 1, .link = {{"<https://127.0.0.1/api/v2/nothing>" + next_of}}},
         ApiError::Kind::ResponseNotOk,
         "Expected StatusCode 200 but got 404 Not Found",
         2},
        {"loop",
         {.page = 2, .link = {{"<{self}>" + next_of}}},
         ApiError::Kind::PagingFailure,
         "was already read",
         2},
        {"loop behind an alias",
         {.page = 2,
          .link = {{"<http://mevra-alias.invalid/api/v2/experimental/sensors?filter=&include=path&"
                    "page=2>" +
                    next_of}}},
         ApiError::Kind::PagingFailure,
         "page=2 was already read",
         2},
        {"unparseable link",
         {.page = 1, .link = {{"<http://[::1>" + next_of}}},
         ApiError::Kind::UrlParseError,
         "Bad IPv6 address",
         1},
    };
    start({.page_size = 2});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Reset drops the rule and the log of the case before, so the count at the end belongs to
        // this case alone. The page size given to start stays in force.
        ASSERT_TRUE(api().reset());
        ASSERT_TRUE(api().add_rule(c.rule));
        const auto sensors = all_sensors(http_client());
        EXPECT_FALSE(sensors);
        if (!sensors) {
            EXPECT_EQ(sensors.error().kind(), c.kind);
            // The whole error chain is searched, since the decisive detail is often in the cause
            // and not in the outermost text.
            EXPECT_NE(dvk_common::error_chain_text(sensors.error()).find(c.text), std::string::npos)
                << dvk_common::error_chain_text(sensors.error());
        }
        EXPECT_EQ(logged().size(), c.requests);
    }
    ASSERT_TRUE(api().reset());
    // Six sensors at two a page make three pages, one over the limit of 2. The read fails and does
    // not return the first four sensors.
    const auto limited = all_sensors(http_client(), 2);
    ASSERT_FALSE(limited);
    EXPECT_EQ(to_string(limited.error()),
              "Stopped reading the paged list: the list has more than 2 pages");
}

// A page is handed on in UTF-8 whatever character set it names: a Latin-1
// page is converted byte by byte, a UTF-8 one handed on as it came.
TEST_F(ClientTest, PagesAreHandedOnAsUtf8) {
    struct Case {
        std::string content_type;
        std::string text;
    };
    // The double sends the body in UTF-8: taken as Latin-1, each of its two
    // bytes of the umlaut becomes a character of its own.
    const std::vector<Case> cases = {
        {"application/json; charset=ISO-8859-1", "[\"\xc3\x83\xc2\xa4\"]"},
        {"application/json; charset=latin1", "[\"\xc3\x83\xc2\xa4\"]"},
        {"application/json; charset=utf-8", "[\"\xc3\xa4\"]"},
        {"application/json", "[\"\xc3\xa4\"]"},
    };
    start({.page_size = 2});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content_type);
        ASSERT_TRUE(api().reset());
        // The empty link list makes page 1 the last page. With the default link the reader would
        // go on to page 2 and the sink would get more than one text.
        ASSERT_TRUE(api().add_rule({.page = 1,
                                    .body = "[\"\xc3\xa4\"]",
                                    .content_type = c.content_type,
                                    .link = std::vector<std::string>{}}));
        std::vector<std::string> texts;
        // The sink gets a view of the page text, so it stores a copy that it can keep after the
        // call.
        PageSink keep = [&texts](std::string_view text) -> dvk_common::Result<void, DecodeError> {
            texts.emplace_back(text);
            return {};
        };
        const auto read =
            run(http_client().read_pages("experimental/sensors", all_sensors_query(), keep, 10));
        ASSERT_TRUE(read) << to_string(read.error());
        // Read as Latin-1, the byte c3 is U+00C3, written c3 83 in UTF-8, and a4 is U+00A4,
        // written c2 a4. The two bytes of the umlaut thus become four.
        EXPECT_EQ(texts, std::vector<std::string>{c.text});
    }
}

TEST_F(ClientTest, UndecodablePageIsReportedAsWarning) {
    start({.page_size = 2});
    // The body is valid JSON but an object where a list is expected, so parsing succeeds and only
    // decoding fails. It is the last page, so two good pages do not save the list.
    ASSERT_TRUE(api().add_rule({.page = 3, .body = "{}"}));
    dvk_tracing::ScopedCapture capture;
    const auto sensors = all_sensors(http_client());
    ASSERT_FALSE(sensors);
    const auto warnings = capture->find("Could not parse response body");
    ASSERT_EQ(warnings.size(), 1U);
    EXPECT_EQ(warnings[0].fields.at("error"), "invalid type: map, expected a sequence");
    // All three pages were received, the last one included, before its content was refused.
    EXPECT_EQ(capture->count("Received"), 3U);
}

// The function returns the link target as written, without resolving it: "p3" stays "p3". Values
// are searched in header order, and the first usable link marked as next wins.
TEST(FollowingPageUrlTest, PicksTheFirstNextLink) {
    const auto next_of = [](std::vector<std::string> values) {
        http::Response response;
        // Each value becomes a Link header of its own, and the unrelated header added afterwards
        // must be passed over.
        for (auto& value : values) {
            response.headers.push_back({"Link", std::move(value)});
        }
        response.headers.push_back({"Content-Type", "application/json"});
        return following_page_url(response);
    };
    EXPECT_EQ(next_of({"</p2>; rel=\"prev\"", "</p3>; rel=\"next\""}), "/p3");
    EXPECT_EQ(next_of({"</a>; rel=\"next\", </b>; rel=\"last\""}), "/a");
    // One value may hold several links, each up to its ","; a quoted "," is no end.
    EXPECT_EQ(next_of({"</b>; rel=\"last\", </a>; rel=\"next\""}), "/a");
    EXPECT_EQ(next_of({"<p2>; rel=\"prev\", <p3>; rel=\"next\""}), "p3");
    // The "<c>" and the comma stand inside the quoted title, so they neither start a link nor end
    // one.
    EXPECT_EQ(next_of({"</b>; title=\"x, <c>\"; rel=\"last\", </a>; rel=\"next\""}), "/a");
    // A target without angle brackets is no link, even when it is marked as next. The search goes
    // on with the following header value.
    EXPECT_EQ(next_of({"</b>; rel=\"prev\", /c; rel=\"next\"", "</d>; rel=\"next\""}), "/d");
    // A value with bytes outside ASCII is skipped in the same way and does not end the search.
    EXPECT_EQ(next_of({"</\xc3\xa4>; rel=\"next\"", "</ok>; rel=\"next\""}), "/ok");
    EXPECT_EQ(next_of({"/x; rel=\"next\"", ">/y<; rel=\"next\"", "</z>; rel=\"next\""}), "/z");
    // Only the quoted lower-case form counts as next; neither the unquoted nor the upper-case one
    // is matched.
    EXPECT_EQ(next_of({"</x>; rel=next", "</y>; REL=\"NEXT\""}), std::nullopt);
    EXPECT_EQ(next_of({}), std::nullopt);
}

// The API key goes with every request: whatever a link names, the page it
// leads to is read at the origin the list was read from.
TEST(NextPageUrlTest, ResolvesTheLinkAtTheBaseOrigin) {
    struct Case {
        std::string name;
        std::optional<std::string> link;  // the Link value; none: no header
        std::string url;                  // empty: no following page
        std::optional<std::string> foreign_link;
    };
    const std::vector<Case> cases = {
        {"no link", std::nullopt, "", std::nullopt},
        {"relative", "<?page=2>; rel=\"next\"",
         "https://mevra.example:8443/api/v2/experimental/sensors?page=2", std::nullopt},
        {"absolute, same origin", "<https://mevra.example:8443/api/v2/x?a=1>; rel=\"next\"",
         "https://mevra.example:8443/api/v2/x?a=1", std::nullopt},
        {"network path", "<//evil.example/steal?k=1>; rel=\"next\"",
         "https://mevra.example:8443/steal?k=1", "https://evil.example/steal?k=1"},
        {"alias with user and fragment", "<http://user:pw@alias.invalid:1/p?q=2#top>; rel=\"next\"",
         "https://mevra.example:8443/p?q=2", "http://user:pw@alias.invalid:1/p?q=2#top"},
        {"default port written out", "<https://mevra.example:443/p>; rel=\"next\"",
         "https://mevra.example:8443/p", "https://mevra.example:443/p"},
    };
    // The base uses port 8443, so a link to the same host on port 443 counts as another origin,
    // just like a link to another host.
    const auto base = Url::parse("https://mevra.example:8443/api/v2/experimental/sensors?page=1");
    ASSERT_TRUE(base);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        http::Response response;
        response.status = 200;
        if (c.link) {
            response.headers.push_back({"Link", *c.link});
        }
        // The outer result fails only when a link cannot be parsed. A reply without a link is a
        // success that holds no following page.
        const auto next = next_page_url(*base, response);
        ASSERT_TRUE(next) << to_string(next.error());
        if (c.url.empty()) {
            EXPECT_FALSE(*next);
            continue;
        }
        ASSERT_TRUE(*next);
        EXPECT_EQ((*next)->url.text(), c.url);
        // The foreign link is kept after resolution, so "//evil.example/steal?k=1" appears with
        // the scheme of the base. User, password and fragment remain in it but are not carried
        // over into the URL that is read.
        EXPECT_EQ((*next)->foreign_link, c.foreign_link);
    }
    // The IPv6 bracket is never closed. Such a link has to be an error: treated as no link, it
    // would make a cut-off list look complete.
    http::Response broken;
    broken.headers.push_back({"Link", "<http://[::1>; rel=\"next\""});
    const auto failed = next_page_url(*base, broken);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), ApiError::Kind::UrlParseError);
}

TEST_F(ClientTest, CertificateIsCheckedUnlessInvalidOnesAreAllowed) {
    start({.https = true});
    const auto checked = run(client_for(config_for(api().https_url())).get_path("health"));
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().kind(), ApiError::Kind::RequestFailure);
    EXPECT_FALSE(checked.error().is_timeout());
    // The handshake fails before any HTTP request is sent, so the double logs nothing and the API
    // key does not leave the client.
    EXPECT_TRUE(logged().empty());

    // The third argument allows invalid certificates; the server and its certificate are the same
    // as before.
    const auto client = client_for(config_for(api().https_url(), "test-api-key", true));
    const auto version = run(client.get_json<Version>("version"));
    ASSERT_TRUE(version) << dvk_common::error_chain_text(version.error());
    EXPECT_EQ(version->mevra_version, "25.1.102");
    EXPECT_EQ(logged().at(0).scheme, "https");
}

TEST_F(ClientTest, RequestTimesOutAfterTheClientsTimeLimit) {
    start();
    ASSERT_TRUE(api().add_rule({.path = "/api/v2/health", .delay_ms = 8000}));
    // The client is built directly and not through a cache, so this test can give it a limit of
    // its own.
    const auto client = build_client(config_for(api().http_url()), std::chrono::milliseconds(200));
    ASSERT_TRUE(client);
    EXPECT_EQ(client->inner().timeout(), std::chrono::milliseconds(200));
    const auto response = run(client->get_path("health"));
    ASSERT_FALSE(response);
    EXPECT_TRUE(response.error().is_timeout());
    // A timeout yields no message here, although the error itself still has a full text.
    EXPECT_EQ(error_message_unless_timeout(response.error()), std::nullopt);
    EXPECT_NE(dvk_common::error_chain_text(response.error()).find("timed out"), std::string::npos);
}

TEST_F(ClientTest, StatusErrorsAndTheirMessages) {
    start();
    const auto client = http_client();
    // Status 408 counts as a timeout and so gives no message. 599 has no standard reason phrase,
    // and its text ends after the number.
    const std::vector<std::pair<int, std::optional<std::string>>> cases = {
        {408, std::nullopt},
        {404, "Expected StatusCode 200 but got 404 Not Found"},
        {599, "Expected StatusCode 200 but got 599"},
    };
    for (const auto& [status, message] : cases) {
        SCOPED_TRACE(status);
        // The rule serves one request and is then used up, so it cannot answer for the next status
        // in the table.
        ASSERT_TRUE(api().add_rule({.path = "/api/v2/version", .status = status, .times = 1}));
        const auto version = run(client.get_json<Version>("version"));
        EXPECT_FALSE(version);
        if (!version) {
            EXPECT_EQ(version.error().status(), status);
            EXPECT_EQ(error_message_unless_timeout(version.error()), message);
        }
    }
    ASSERT_TRUE(
        api().add_rule({.path = "/api/v2/version", .body = "{\"mevra_version\":1}", .times = 1}));
    const auto malformed = run(client.get_json<Version>("version"));
    ASSERT_FALSE(malformed);
    EXPECT_EQ(malformed.error().kind(), ApiError::Kind::RequestFailure);
    // The decoding error names the place in the document, here the member that held a number where
    // text was expected.
    EXPECT_EQ(
        dvk_common::error_chain_text(malformed.error()),
        "error decoding response body; invalid type: integer, expected a string at .mevra_version");
}

TEST_F(ClientTest, PostsJsonAndJudgesTheStatus) {
    start();
    const auto client = http_client();
    const auto posted = run(client.post_json("sensors/4002/acknowledge", AckRequest{60, "ok"}));
    ASSERT_TRUE(posted) << to_string(posted.error());
    // The rule is added after the first post, so the same request succeeds once and is refused
    // once.
    ASSERT_TRUE(api().add_rule({.method = "POST", .status = 401}));
    const auto refused = run(client.post_json("sensors/4002/acknowledge", AckRequest{60, "ok"}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(to_string(refused.error()), "Expected StatusCode 200 but got 401 Unauthorized");
    const auto requests = logged();
    ASSERT_EQ(requests.size(), 2U);
    EXPECT_EQ(requests[0].headers.at("content-type"), "application/json");
    EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer test-api-key");
    // The body is compact JSON with the duration before the message; the comparison is by exact
    // text.
    EXPECT_EQ(requests[0].body, R"({"duration":60,"message":"ok"})");
}

// What a failure says about the next try, for each way a real request fails:
// the server gone, slow, dropping the connection or cutting its reply, and
// answers that it is failing or busy, may pass; a refusal of the request and
// a reply that cannot be decoded will not.
TEST_F(ClientTest, FailuresThatMayPassAreToldFromThoseThatWillNot) {
    // The double serves HTTP and HTTPS side by side: the table uses the first, the certificate
    // check at the end the second.
    start({.https = true});
    struct Case {
        std::string name;
        Rule rule;
        bool transient;
    };
    const std::string version = "/api/v2/version";
    const auto answered = [&](int status) { return Rule{.path = version, .status = status}; };
    const std::vector<Case> cases = {
        {"slower than the time limit", Rule{.path = version, .delay_ms = 1000}, true},
        {"connection dropped", Rule{.path = version, .reset = true}, true},
        {"reply cut short", Rule{.path = version, .cut = true}, true},
        {"500", answered(500), true},
        {"502", answered(502), true},
        {"503", answered(503), true},
        {"408", answered(408), true},
        {"429", answered(429), true},
        {"400", answered(400), false},
        {"401", answered(401), false},
        {"404", answered(404), false},
        {"a body that is no JSON", Rule{.path = version, .body = "<html>"}, false},
    };
    // The limit of 300 ms is well below the delay of 1000 ms in the slow case and leaves time for
    // the replies that are not delayed.
    const auto client = client_for(config_for(api().http_url()), std::chrono::milliseconds(300));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the rule of the case before would still apply to the same path and could
        // answer in place of the new one.
        ASSERT_TRUE(api().clear_rules());
        ASSERT_TRUE(api().add_rule(c.rule));
        const auto failed = run(client.get_json<Version>("version"));
        ASSERT_FALSE(failed);
        EXPECT_EQ(is_transient(failed.error()), c.transient) << to_debug_string(failed.error());
    }
    const auto gone =
        run(client_for(config_for(fmt::format("http://127.0.0.1:{}", testing::closed_port())))
                .get_path("health"));
    ASSERT_FALSE(gone);
    EXPECT_TRUE(is_transient(gone.error())) << to_debug_string(gone.error());
    // A certificate that is not trusted, and a request that cannot be made,
    // fail the same way however often they are made.
    const auto untrusted = run(client_for(config_for(api().https_url())).get_path("health"));
    ASSERT_FALSE(untrusted);
    // The kind is checked first, so the next line is known to judge a certificate failure and not
    // some other connection error.
    EXPECT_EQ(untrusted.error().http_error()->kind(), http::Error::Kind::Tls);
    EXPECT_FALSE(is_transient(untrusted.error())) << to_debug_string(untrusted.error());
    // This error is built by hand and no request is made for it.
    EXPECT_FALSE(is_transient(ApiError::request_failure(
        http::Error::transfer(http::Error::Kind::Setup, "ftp://127.0.0.1/", "unsupported"))));
}

// A copy for an acknowledgement gives each request only the time left until
// its deadline, sends none after it, and none once the lane is closed.
TEST_F(ClientTest, AnAcknowledgementsRequestsEndWithItsTime) {
    start();
    ASSERT_TRUE(api().add_rule({.path = "/api/v2/health", .delay_ms = 2000}));
    const auto client = http_client();
    // The deadlines are points on the clock of the runtime's executor, so the starting time is
    // read from there too.
    const auto now = dvk_runtime::now(runtime_.executor());
    const auto cut =
        run(client.acknowledging_until(now + std::chrono::milliseconds(200)).get_path("health"));
    ASSERT_FALSE(cut);
    EXPECT_TRUE(cut.error().is_timeout()) << to_debug_string(cut.error());
    // The deadline is already reached when the request is due to start, so it fails as a timeout
    // without being sent.
    const auto late = run(client.acknowledging_until(now).get_path("version"));
    ASSERT_FALSE(late);
    EXPECT_TRUE(late.error().is_timeout());
    EXPECT_EQ(dvk_common::error_chain_text(late.error()),
              "error sending request for url (" + api().http_url() +
                  "/api/v2/version); no time was left for the request");
    // The client itself is not limited.
    EXPECT_TRUE(run(client.get_path("version")));
    client.acknowledgements().close();
    // The copy shares the lane of the client it was made from. Its deadline is as far off as
    // possible, so only the closed lane can have stopped this request.
    const auto stopped = run(client.acknowledging_until(dvk_runtime::TimePoint::max())
                                 .post_json("sensors/4002/acknowledge", AckRequest{60, "ok"}));
    ASSERT_FALSE(stopped);
    EXPECT_EQ(dvk_common::error_chain_text(stopped.error()),
              "error sending request for url (" + api().http_url() +
                  "/api/v2/sensors/4002/acknowledge); the acknowledgements were stopped");
    // Four requests were tried, but only two reached the server: the one cut off after 200 ms and
    // the one from the unlimited client.
    const auto sent = logged();
    ASSERT_EQ(sent.size(), 2U);
    EXPECT_EQ(sent[0].path, "/api/v2/health");
    EXPECT_EQ(sent[1].path, "/api/v2/version");
}

// The stop ends the waits of the acknowledgements at once: for a turn, and
// in the pause between two tries. The sensors given up are kept until taken.
TEST(AcknowledgementLaneTest, ClosingEndsEveryWaitOnTheLane) {
    dvk_runtime::Runtime runtime(2);
    // The lane has a single place, and the test holds it itself, so the turn asked for below has
    // to wait.
    AcknowledgementLane lane(1);
    auto held = lane.turns().try_acquire();
    ASSERT_TRUE(held);
    auto turn =
        dvk_runtime::spawn(runtime.executor(), lane.take_turn(dvk_runtime::TimePoint::max()));
    auto pause = dvk_runtime::spawn(runtime.executor(), lane.pause(dvk_runtime::Duration::max()));
    // The lane may be closed only once the turn is really waiting. Closed earlier, it would refuse
    // a late caller and the end of a wait would go untested.
    ASSERT_TRUE(runtime.block_on(
        dvk_runtime::testing::eventually([&] { return lane.turns().waiting() == 1; })));
    lane.close();
    EXPECT_TRUE(lane.closed());
    const auto turned = runtime.block_on(turn.join());
    ASSERT_TRUE(turned);
    // The task itself ended normally; it is the turn that is missing.
    EXPECT_FALSE(turned->has_value());
    // False tells the caller that the pause was ended by the closing and no further try should
    // follow.
    EXPECT_EQ(runtime.block_on(pause.join()), std::optional<bool>(false));
    // The place is given back first, so the refusal below can only be due to the closing.
    held.reset();
    // None begins once it is closed, a free place or not.
    EXPECT_FALSE(runtime.block_on(lane.take_turn(dvk_runtime::TimePoint::max())));
    lane.given_up(7);
    lane.given_up(3);
    // Sensors come back in the order they were given up, not sorted, and taking them empties the
    // list.
    EXPECT_EQ(lane.take_given_up(), (std::vector<std::uint32_t>{7, 3}));
    EXPECT_TRUE(lane.take_given_up().empty());
}

TEST_F(ClientTest, RefusedConnectionIsARequestFailure) {
    // No double is started in this test; the request goes to a port where nothing listens.
    const auto address = fmt::format("http://127.0.0.1:{}", testing::closed_port());
    const auto response = run(client_for(config_for(address)).get_path("health"));
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind(), ApiError::Kind::RequestFailure);
    EXPECT_EQ(response.error().http_error()->kind(), http::Error::Kind::Connect);
    EXPECT_EQ(to_string(response.error()),
              "error sending request for url (" + address + "/api/v2/health)");
    // A refused connection is no timeout, so its message is kept, unlike that of a request that
    // ran out of time.
    EXPECT_EQ(error_message_unless_timeout(response.error()), to_string(response.error()));
}

TEST_F(ClientTest, AServerDownAndBackIsReadAgainOnNewConnections) {
    start();
    const auto client = http_client();
    // This request opens the connection that the client would otherwise use again later.
    ASSERT_TRUE(run(client.get_path("health")));
    // Down: the kept connection is gone and new ones are refused.
    ASSERT_TRUE(api().down());
    const auto refused = run(client.get_path("health"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ApiError::Kind::RequestFailure);
    EXPECT_EQ(refused.error().http_error()->kind(), http::Error::Kind::Connect);
    ASSERT_TRUE(api().up());
    EXPECT_TRUE(run(client.get_path("health")));
    const auto requests = logged();
    // The refused request never reached the double, so the log holds only the one before the stop
    // and the one after the return.
    ASSERT_EQ(requests.size(), 2U);
    EXPECT_NE(requests[0].connection, requests[1].connection);
}

TEST(ApiErrorTest, DisplayAndDiagnosticTexts) {
    // The parsed address gains a trailing slash, which is why the expected texts end in "1616/".
    const auto url = *deserialize_address("http://mevra.example.com:1616");
    const auto host = ApiError::host_not_reachable(ApiError::response_not_ok(500));
    // The display text names only the outermost error, while the debug text also shows the error
    // nested inside it.
    const std::vector<std::tuple<ApiError, std::string, std::string>> cases = {
        {ApiError::response_not_ok(404), "Expected StatusCode 200 but got 404 Not Found",
         "ResponseNotOk(404)"},
        {host, "Could not reach API", "HostNotReachable(ResponseNotOk(500))"},
        {ApiError::api_not_supported(url),
         "The host http://mevra.example.com:1616/ does not support the requested API",
         "ApiNotSupported(\"http://mevra.example.com:1616/\")"},
        {ApiError::expired_api_key("https://kb/keys"),
         "The provided API key is expired.\nA manual on how to create API keys can be found in our "
         "KB.\n"
         "https://kb/keys",
         "ExpiredApiKey"},
        {ApiError::invalid_api_key(), "The provided API key is invalid", "InvalidApiKey"},
        {ApiError::url_parse_error({"Bad scheme"}), "Bad scheme", "UrlParseError(\"Bad scheme\")"},
        {ApiError::malformed_version_response(http::Error::decode(DecodeError{"x"})),
         "The returned version response is malformed",
         "MalformedVersionResponse(Error { kind: Decode, url: \"\", source: \"x\" })"},
        {ApiError::invalid_request_filter("a\"b"),
         "The text 'a\"b' cannot be put into a request filter: it contains a double quote or a "
         "backslash",
         "InvalidRequestFilter(\"a\"b\")"},
    };
    for (const auto& [error, text, debug] : cases) {
        EXPECT_EQ(to_string(error), text);
        EXPECT_EQ(to_debug_string(error), debug);
    }
    // The chain text joins each error with its cause by "; ", from the outside in. The version
    // error below has three levels: the malformed response, the failed decoding and the text "x".
    EXPECT_EQ(dvk_common::error_chain_text(host),
              "Could not reach API; Expected StatusCode 200 but got 500 Internal Server Error");
    EXPECT_EQ(dvk_common::error_chain_text(
                  ApiError::malformed_version_response(http::Error::decode(DecodeError{"x"}))),
              "The returned version response is malformed; error decoding response body; x");
}

}  // namespace
}  // namespace mevra_api
