/*
 * Checks what surrounds every handler: which origins are accepted, the cross-origin headers on
 * answers, and the log lines written for each request with secrets removed. The origin and
 * redaction rules are first tested as plain functions on tables of strings, then through the whole
 * service. SpanLog attaches a sink to a shared logger for one test, so that the lines written by
 * call can be read back. One test repeats the redaction checks through a real server, where the
 * target arrives as raw bytes.
 */
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <optional>
#include <regex>
#include <sstream>
#include <vector>

#include "common/logging.hpp"
#include "http/server_fixture.hpp"
#include "web/frame.hpp"
#include "web/redact.hpp"
#include "web/harness.hpp"

using namespace webtest;

namespace {

const std::string kUuid = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
// Compared as one whole string, so the order of the names and the spacing between them are part of
// what the tests fix.
constexpr const char* kVary = "origin, access-control-request-method, access-control-request-headers";

// One service for the tests of this file. Counts kept across requests therefore carry over from
// test to test, and checks on them have to be relative.
const http::Service& service() {
  static const http::Service s = make_test_service();
  return s;
}

}  // namespace

TEST(Origins, AcceptedExactlyAsTheRulesSay) {
  const web::Domains d{"davrel.example", "chat.example", "davrel.app"};
  const char* accepted[] = {
      "https://davrel.example",     "https://www.davrel.example", "https://app.chat.example",
      "http://localhost:5173",      "https://a.b.c.davrel.example", "https://x.chat.example",
      "https://beta.davrel.app",    "https://api.app.chat.example",
  };
  const char* refused[] = {
      "",
      "null",
      "http://localhost:5174",
      "http://localhost",
      "http://127.0.0.1:5173",
      "https://localhost:5173",
      "http://localhost:5173/",
      "http://davrel.example",
      "http://www.davrel.example",
      "http://x.davrel.example",
      "https://davrel.example/",
      "https://davrel.example:443",
      "https://DAVREL.example",
      "HTTPS://davrel.example",
      "https://chat.example",  // only its app subdomain is exact
      "https://davrel.app",    // the app domain has subdomain rules only
      "https://evildavrel.example",
      "https://davrel.example.evil.net",
      "https://x.davrel.example\x01",
      "https://x.davrel.exampl\xC3\xA9",
      "davrel.example",
  };
  for (const char* o : accepted) EXPECT_TRUE(web::is_allowed_origin(o, d)) << o;
  for (const char* o : refused) EXPECT_FALSE(web::is_allowed_origin(o, d)) << o;
  // A domain left unset adds no rule.
  EXPECT_FALSE(web::is_allowed_origin("https://x.", web::Domains{"davrel.example", "", ""}));
  // The local origin does not depend on configuration, so it passes with every domain unset.
  EXPECT_TRUE(web::is_allowed_origin("http://localhost:5173", web::Domains{}));
}

// The pages that may act with the session cookie: the allowed origins, and,
// only while no chat domain is set (a host-only cookie), the server's own
// origin as the request's host names it.
TEST(Origins, CookieRequestsFromTheServersOwnPageOnlyWithAHostOnlyCookie) {
  const web::Domains local{};
  const web::Domains production{"davrel.example", "chat.example", "davrel.app"};
  // Only the chat domain is empty here, which shows that it alone decides whether the server's own
  // origin counts. The other two domains being set makes no difference.
  const web::Domains chat_unset{"davrel.example", "", "davrel.app"};
  struct Case {
    const char* origin;
    std::optional<std::string_view> host;
    // Refers to the Domains objects above, which live until the end of the test, so the table must
    // not outlive them.
    const web::Domains& domains;
    bool allowed;
  };
  const Case cases[] = {
      {"http://localhost:8080", "localhost:8080", local, true},
      {"https://localhost:8080", "localhost:8080", local, true},
      {"http://127.0.0.1:12080", "127.0.0.1:12080", local, true},
      {"http://localhost", "localhost", local, true},
      {"http://localhost:8080", "localhost:8080", chat_unset, true},
      {"http://localhost:5173", std::nullopt, local, true},  // allowed whatever the host
      {"https://app.chat.example", "api.chat.example", production, true},
      // Not the server's own origin.
      {"http://localhost:8081", "localhost:8080", local, false},
      {"http://evil.example", "localhost:8080", local, false},
      {"http://localhost:8080/", "localhost:8080", local, false},
      {"ftp://localhost:8080", "localhost:8080", local, false},
      {"localhost:8080", "localhost:8080", local, false},
      {"http://LOCALHOST:8080", "localhost:8080", local, false},
      {"http://localhost:8080", std::nullopt, local, false},
      {"http://", "", local, false},
      {"http://a\x01", "a\x01", local, false},
      {"null", "null", local, false},
      // With a chat domain the cookie is the domain's, and the rule is off.
      {"http://localhost:8080", "localhost:8080", production, false},
      {"https://api.example", "api.example", production, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(web::is_cookie_origin_allowed(c.origin, c.host, c.domains), c.allowed)
        << c.origin << " host " << c.host.value_or("(none)") << " chat '" << c.domains.chat << "'";
}

TEST(CrossOrigin, EveryAnswerCarriesTheHeaders) {
  struct Case {
    const char* method;
    std::string target;
    bool signed_in;
    int status;
  };
  // One case for each place an answer can come from: a handler, a guard, the router, or the
  // decoding of inputs. PUT is not registered on the admin path, yet alice gets 403, so the root
  // guard answers before the method is considered. The PATCH case sends no content type, hence
  // 415.
  const Case cases[] = {
      {"GET", "/health", false, 200},
      {"GET", "/api/v1/vantles/x", false, 401},
      {"PUT", "/api/v1/admin/users/" + kUuid, true, 403},
      {"GET", "/nowhere", false, 404},
      {"POST", "/api/v1/social/posts/" + kUuid, false, 405},
      {"PATCH", "/api/v1/vantles/x", true, 415},
      {"GET", "/api/v1/boom", true, 500},
  };
  for (const auto& c : cases) {
    // An accepted origin, a foreign one and none at all. The status must be the same for the
    // three: a foreign origin is not turned away, it only gets no allow-origin header.
    for (const char* origin : {"https://www.davrel.example", "https://evil.example", ""}) {
      SCOPED_TRACE(std::string(c.method) + " " + c.target + " from '" + origin + "'");
      http::Request req = request(c.method, c.target);
      if (*origin) req.headers.add("origin", origin);
      if (c.signed_in) req.headers.add("authorization", "Bearer alice");
      auto r = call(service(), std::move(req));
      EXPECT_EQ(r.status, c.status);
      // get_all is used so that a header added twice fails here; reading a single value would hide
      // the second one.
      EXPECT_EQ(r.headers.get_all("access-control-allow-credentials"), std::vector<std::string_view>{"true"});
      if (std::string_view(origin) == "https://www.davrel.example") {
        EXPECT_EQ(r.headers.get("access-control-allow-origin").value_or(""), origin);
      } else {
        EXPECT_FALSE(r.headers.contains("access-control-allow-origin"));
      }
      auto vary = r.headers.get_all("vary");
      ASSERT_FALSE(vary.empty());
      EXPECT_EQ(vary.back(), kVary);
      // health_check sets a vary header of its own, so that answer carries two and the
      // cross-origin one comes last. The other targets carry just the one added around them.
      EXPECT_EQ(vary.size(), c.target == "/health" ? 2u : 1u);
      // The list of methods belongs to OPTIONS answers and must not appear on ordinary ones.
      EXPECT_FALSE(r.headers.contains("access-control-allow-methods"));
    }
  }
}

// Compares both values in order, so replacing the handler's own "accept-encoding" fails the test
// just as putting the new value before it would.
TEST(CrossOrigin, VaryIsAddedAfterTheAnswersOwn) {
  auto r = call(service(), request("GET", "/health", {{"origin", "http://localhost:5173"}}));
  EXPECT_EQ(r.headers.get_all("vary"), (std::vector<std::string_view>{"accept-encoding", kVary}));
}

// The four targets would otherwise be answered in four ways: no route, a caller guard, a root
// guard and a public handler. All give the same empty 200 here, with or without an origin.
TEST(CrossOrigin, OptionsIsAnsweredBeforeRoutingAndGuards) {
  int before = handler_runs();
  for (const std::string& target :
       std::vector<std::string>{"/nowhere", "/api/v1/vantles/x", "/api/v1/admin/users/" + kUuid, "/health"}) {
    for (bool with_origin : {true, false}) {
      SCOPED_TRACE(target);
      http::Request req = request("OPTIONS", target);
      if (with_origin) {
        req.headers.add("origin", "https://app.chat.example");
        req.headers.add("access-control-request-method", "PATCH");
      }
      auto r = call(service(), std::move(req));
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, "");
      EXPECT_EQ(r.headers.get("access-control-allow-methods").value_or(""), "GET,POST,PATCH,DELETE,OPTIONS");
      EXPECT_EQ(r.headers.get("access-control-allow-headers").value_or(""), "content-type,authorization,accept");
      EXPECT_EQ(r.headers.get("access-control-allow-credentials").value_or(""), "true");
      EXPECT_EQ(r.headers.get("vary").value_or(""), kVary);
      // The other headers are sent in either case; only allow-origin depends on the request, since
      // without an origin there is no value to send back.
      EXPECT_EQ(r.headers.contains("access-control-allow-origin"), with_origin);
      EXPECT_FALSE(r.headers.contains("access-control-max-age"));
      EXPECT_FALSE(r.headers.contains("allow"));
    }
  }
  // "/health" needs no credentials, so an OPTIONS request passed on to the routes could have run
  // its handler. The unchanged count rules that out.
  EXPECT_EQ(handler_runs(), before);
}

// What a route's "invites/{code}" and "?token=" declare, read by the shape of
// any target: near misses of the route hide the code as a hit does.
TEST(SpanTarget, SecretsAreRedactedByShapeAndControlBytesEscaped) {
  // after_segment hides the segment that follows one of these names, and query hides the values of
  // these keys. "code" is listed as a key as well, which the "c%6Fde" case uses to show that keys
  // are decoded before they are compared.
  const web::TargetSecrets secrets{.after_segment = {"invites"}, .query = {"token", "code"}};
  // A target can be read in several ways, and a secret under any reading is hidden. In
  // "/api/v1/invites/x/../C0DE" the plain reading has "x" after "invites", while removing the dot
  // segments puts "C0DE" there, so both are replaced. Apart from the hidden parts the text stays
  // as sent, except that a space becomes "%20" and a newline "%0A".
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"/health", "/health"},
      {"*", "*"},
      // The route itself and its near misses.
      {"/api/v1/invites/C0DE", "/api/v1/invites/[redacted]"},
      {"/api/v1/invites/C0DE/", "/api/v1/invites/[redacted]/"},
      {"//api/v1/invites/C0DE", "//api/v1/invites/[redacted]"},
      {"/api/v1/invites//C0DE", "/api/v1/invites//[redacted]"},
      {"/api/v1/invites/C0DE/accept", "/api/v1/invites/[redacted]/accept"},
      {"/api/v1/x/../invites/C0DE", "/api/v1/x/../invites/[redacted]"},
      {"/api/v1/invites/./C0DE", "/api/v1/invites/./[redacted]"},
      {"/api/v1/invites/x/../C0DE", "/api/v1/invites/[redacted]/../[redacted]"},
      {"/api/v1/invites/../invites/C0DE", "/api/v1/invites/../invites/[redacted]"},
      {"http://host/api/v1/invites/C0DE", "http://host/api/v1/invites/[redacted]"},
      {"/api/v1/invites/C0DE?x=1", "/api/v1/invites/[redacted]?x=1"},
      {"/v/s/invites/C0DE", "/v/s/invites/[redacted]"},
      {"/invites/C0DE", "/invites/[redacted]"},
      // Encoded forms: a slash as "%2F" splits for a reader that decodes
      // first, and the secret hides up to the next plain slash.
      {"/api/v1/invites%2FC0DE", "/api/v1/invites%2F[redacted]"},
      {"/api/v1/invites%2fC0DE%2Fmore/x", "/api/v1/invites%2f[redacted]/x"},
      {"/api/v1/invites/C0%2FDE/x", "/api/v1/invites/[redacted]/x"},
      {"/api/v1/invit%65s/C0DE", "/api/v1/invit%65s/[redacted]"},
      {"/api/v1/invites/%2E/C0DE", "/api/v1/invites/%2E/[redacted]"},
      {"/api/v1/invites/C0DE\n\x01", "/api/v1/invites/[redacted]"},
      // The router splits at "/" only and takes "..%2FC0DE" as the code:
      // that reading hides it too, though the "%2F" reading drops "invites".
      {"/api/v1/invites/..%2FC0DE", "/api/v1/invites/[redacted]"},
      {"/api/v1/invites/%2e%2e%2fC0DE", "/api/v1/invites/[redacted]"},
      // A proxy that decodes unreserved escapes, or removes dot segments at
      // "/" alone, forwards these as the two above.
      {"/api/v1/invit%65s/..%2FC0DE", "/api/v1/invit%65s/[redacted]"},
      {"/api/v1/invites/x/../..%2FC0DE", "/api/v1/invites/[redacted]/../[redacted]"},
      // Only a whole segment marks one.
      {"/api/v1/invitesx/kept", "/api/v1/invitesx/kept"},
      {"/api/v1/my-invites/kept", "/api/v1/my-invites/kept"},
      {"/v/s/invites", "/v/s/invites"},
      {"/v/s/invites/", "/v/s/invites/"},
      // Query keys, on any path.
      {"/api/v1/ws/connect?token=eyJ.abc.def", "/api/v1/ws/connect?token=[redacted]"},
      {"/api/v1/ws/connect?a=1&token=s3cret&b=2", "/api/v1/ws/connect?a=1&token=[redacted]&b=2"},
      {"/x?tok%65n=s3cret&c%6Fde=s3cret", "/x?tok%65n=[redacted]&c%6Fde=[redacted]"},
      {"/x?token=a&token=b", "/x?token=[redacted]&token=[redacted]"},
      {"/x?tokens=kept&my_token=kept&token", "/x?tokens=kept&my_token=kept&token"},
      {"/api/v1/invites/C0DE?token=t", "/api/v1/invites/[redacted]?token=[redacted]"},
      // Bytes outside the visible range.
      {"/x?q=a b\nc", "/x?q=a%20b%0Ac"},
      {"/a/b c", "/a/b%20c"},
      {"/x?", "/x?"},
  };
  for (const auto& c : cases) EXPECT_EQ(web::loggable_target(c.in, secrets), c.out) << c.in;
}

namespace {

// Sets a target's level (the span's by default) and keeps what it writes,
// for one test.
class SpanLog {
 public:
  // logger_ must be declared before saved_, because the initializer of saved_ reads the level
  // through it. The logger is shared with the rest of the program, so its old level is kept to be
  // put back.
  explicit SpanLog(spdlog::level::level_enum level, std::string_view target = davrel::logging::kSpanTarget)
      : logger_(davrel::logging::get(target)), saved_(logger_->level()) {
    // The sink keeps a reference to out_. As out_ is declared first, it is destroyed after sink_
    // and the reference stays valid.
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
    // Gives "debug|message" with no time or thread, so that tests can compare whole lines.
    sink_->set_pattern("%l|%v");
    // Pending output of earlier tests is flushed before the sink is attached, so that it does not
    // turn up among this test's lines.
    davrel::logging::flush();
    logger_->sinks().push_back(sink_);
    logger_->set_level(level);
  }
  // Undoes the constructor: flush while the sink is still attached, then take it off and restore
  // the level. The logger outlives this object, and a sink left on it would go on writing to a
  // stream that is gone.
  ~SpanLog() {
    davrel::logging::flush();
    std::erase(logger_->sinks(), sink_);
    logger_->set_level(saved_);
  }
  // Flushes first, then returns everything caught since construction, not just what is new. A test
  // that wants the lines of one request notes the size beforehand and starts from there.
  std::vector<std::string> lines() {
    davrel::logging::flush();
    std::vector<std::string> v;
    std::istringstream in(out_.str());
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
  }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  spdlog::level::level_enum saved_;
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

}  // namespace

TEST(Spans, StartAndEndOfEveryRequestAndFailureOfServerErrors) {
  // Start and finish lines are written at debug level, so a higher level here would drop them and
  // change the count below.
  SpanLog log(spdlog::level::debug);
  const auto& svc = service();
  call(svc, request("GET", "/health", {{"authorization", "Bearer s3cret-header"}}));
  call(svc, request("OPTIONS", "/nowhere"));
  call(svc, request("GET", "/nowhere?token=abc.def.ghi"));
  auto boom = request("GET", "/api/v1/boom", {{"authorization", "Bearer alice"}});
  // Set by hand, since no connection is involved. It shows up in the log as "HTTP/2.0".
  boom.version = http::Version::http2;
  call(svc, std::move(boom));

  auto lines = log.lines();
  // Two lines for each of four requests and one more for the server error: 0 and 1 are /health, 2
  // and 3 OPTIONS, 4 and 5 /nowhere, 6 to 8 /api/v1/boom.
  ASSERT_EQ(lines.size(), 9u);
  const std::string health = "request{method=GET uri=/health version=HTTP/1.1}: ";
  EXPECT_EQ(lines[0], "debug|" + health + "started processing request");
  // The latency differs from run to run, so the line is matched by a regex. The inner replace puts
  // a backslash before each brace, slash and dot of the prefix ("$&" is the matched character), so
  // that they count as plain text.
  EXPECT_TRUE(std::regex_match(lines[1], std::regex("debug\\|" + std::regex_replace(health, std::regex("[{}/.]"), "\\$&") +
                                                   "finished processing request latency=\\d+ ms status=200")))
      << lines[1];
  EXPECT_TRUE(lines[3].find("request{method=OPTIONS uri=/nowhere version=HTTP/1.1}: finished processing request") !=
              std::string::npos)
      << lines[3];
  EXPECT_TRUE(lines[5].ends_with("status=404")) << lines[5];
  EXPECT_NE(lines[4].find("uri=/nowhere?token=[redacted] "), std::string::npos) << lines[4];
  EXPECT_TRUE(std::regex_match(lines[7], std::regex("debug\\|request\\{method=GET uri=/api/v1/boom version=HTTP/2.0\\}: "
                                                   "finished processing request latency=\\d+ ms status=500")))
      << lines[7];
  EXPECT_TRUE(std::regex_match(lines[8], std::regex("error\\|request\\{method=GET uri=/api/v1/boom version=HTTP/2.0\\}: "
                                                   "response failed classification=Status code: 500 Internal Server "
                                                   "Error latency=\\d+ ms")))
      << lines[8];
  // Covers the Authorization header of the first request as well as the token in the query:
  // neither may appear in any line, whatever its level.
  for (const auto& l : lines) {
    EXPECT_EQ(l.find("abc.def.ghi"), std::string::npos) << l;
    EXPECT_EQ(l.find("s3cret"), std::string::npos) << l;
  }
}

// A route's secrets stay out of every line of its span, whatever the method,
// the answer (404, 405, 401, 500) or the path around them; a secret query
// key is redacted on any path.
TEST(Spans, SecretsDeclaredByRoutesNeverReachALine) {
  SpanLog log(spdlog::level::debug);
  const auto& svc = service();
  const std::string code = "Inv1t3C0de";
  // uri holds the expected text including the space after it. That space pins the end of the
  // target, so anything left over after "[redacted]" makes the search fail.
  struct Call {
    const char* method;
    std::string target;
    bool signed_in;
    std::string uri;
  };
  // The token key is declared by the ws/connect route, yet it is hidden on the open-slug and boom
  // targets too. The invite targets mix real hits with wrong methods, extra slashes and encoded
  // slashes, which no route may match but which still contain the code.
  const Call calls[] = {
      {"POST", "/api/v1/invites/" + code, true, "uri=/api/v1/invites/[redacted] "},
      {"GET", "/api/v1/invites/" + code, false, "uri=/api/v1/invites/[redacted] "},
      {"POST", "/api/v1/invites/" + code + "/", true, "uri=/api/v1/invites/[redacted]/ "},
      {"POST", "//api/v1/invites/" + code, true, "uri=//api/v1/invites/[redacted] "},
      {"POST", "/api/v1/invites/" + code + "/extra", true, "uri=/api/v1/invites/[redacted]/extra "},
      {"POST", "/api/v1/x/../invites/" + code, true, "uri=/api/v1/x/../invites/[redacted] "},
      {"POST", "http://host/api/v1/invites/" + code, true, "uri=http://host/api/v1/invites/[redacted] "},
      {"DELETE", "/api/v1/invites%2F" + code, false, "uri=/api/v1/invites%2F[redacted] "},
      {"GET", "/api/v1/ws/connect?token=" + code, false, "uri=/api/v1/ws/connect?token=[redacted] "},
      {"GET", "/api/v1/vantles/open-slug?token=" + code, true, "uri=/api/v1/vantles/open-slug?token=[redacted] "},
      {"GET", "/api/v1/boom?token=" + code, true, "uri=/api/v1/boom?token=[redacted] "},
  };
  for (const auto version : {http::Version::http11, http::Version::http2}) {
    for (const auto& c : calls) {
      SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + std::string(http::version_text(version)));
      auto req = request(c.method, c.target);
      if (c.signed_in) req.headers.add("authorization", "Bearer alice");
      req.version = version;
      // The log keeps growing over the loop, so the old size marks where this request's lines
      // begin.
      const auto before = log.lines().size();
      const int status = call(svc, std::move(req)).status;
      auto lines = log.lines();
      // started, finished, and for a server error the failure line.
      ASSERT_EQ(lines.size(), before + (status >= 500 ? 3 : 2));
      // Each line must show the redacted target as well as lack the code; checking only for the
      // code would also pass if the target were not logged at all.
      for (size_t i = before; i < lines.size(); ++i) {
        EXPECT_NE(lines[i].find(c.uri), std::string::npos) << lines[i];
        EXPECT_EQ(lines[i].find(code), std::string::npos) << lines[i];
      }
    }
  }
}

// The same near misses as a client sends them, through the real server:
// what the transport hands on as the target (the absolute form included)
// reaches no line of the request spans or of the server's own log.
TEST(Spans, NearMissesSentOverTheWireHideTheCode) {
  // Trace is the lowest level, so nothing either logger writes is filtered out before the search
  // for the code.
  SpanLog spans(spdlog::level::trace);
  SpanLog server_log(spdlog::level::trace, davrel::logging::kServerTarget);
  // Declared after both logs and so destroyed before them: whatever the server writes while it
  // stops still finds their sinks attached.
  http::testing::TestServer server({}, make_test_service());
  const std::string code = "Inv1t3C0de";
  // Whole request lines, sent as they stand, so that dot segments, double slashes and "%2F" reach
  // the server unchanged. The code sits in the query as well in the "%2F" case with a token.
  const std::string request_lines[] = {
      "POST /api/v1/invites/" + code + " HTTP/1.1",
      "POST /api/v1/invites/" + code + "/ HTTP/1.1",
      "POST //api/v1/invites/" + code + " HTTP/1.1",
      "POST /api/v1/invites/" + code + "/extra HTTP/1.1",
      "POST /api/v1/x/../invites/" + code + " HTTP/1.1",
      "POST /x/../api/v1/invites/" + code + " HTTP/1.1",
      "POST http://host/api/v1/invites/" + code + " HTTP/1.1",
      "PUT /api/v1/invites/" + code + " HTTP/1.1",
      "GET /api/v1/invites%2F" + code + "?token=" + code + " HTTP/1.1",
      "POST /api/v1/invites/" + code + " HTTP/1.0",
      "POST /api/v1/invites/..%2F" + code + " HTTP/1.1",
  };
  std::vector<int> statuses;
  // A new connection for each line, with its answer read before the next one is opened. The
  // statuses therefore stand in the order of the table, and the HTTP/1.0 request cannot affect the
  // one after it.
  for (const auto& line : request_lines) {
    http::testing::RawClient client(server.port());
    client.send(line + "\r\nHost: host\r\nAuthorization: Bearer alice\r\nContent-Length: 0\r\n\r\n");
    statuses.push_back(static_cast<int>(client.read().result_int()));
  }
  // The hits reach the handler (the router takes "..%2F" + code as one
  // code); the near misses are 404 and 405 answers.
  EXPECT_EQ(statuses, (std::vector<int>{200, 404, 404, 404, 404, 404, 404, 405, 404, 200, 200}));
  auto lines = spans.lines();
  // No answer here is a server error, so each request writes two lines. Without this count an
  // empty log would pass the search below.
  EXPECT_EQ(lines.size(), 2 * std::size(request_lines));
  for (const auto& l : server_log.lines()) lines.push_back(l);
  for (const auto& l : lines) EXPECT_EQ(l.find(code), std::string::npos) << l;
}

TEST(Spans, NothingWrittenWhenTheTargetIsFilteredOff) {
  // The level only decides what is written: the request still runs and its answer is still 500.
  SpanLog log(spdlog::level::off);
  const auto& svc = service();
  EXPECT_EQ(call(svc, request("GET", "/api/v1/boom", {{"authorization", "Bearer alice"}})).status, 500);
  EXPECT_TRUE(log.lines().empty());
}

// A server error whose client had already left (as one that gave up while
// its request waited in its line) is no fault for an operator to chase: it
// is written below error level, with how many there have been.
TEST(Spans, AFailureNobodyWillReadIsNoErrorButIsCounted) {
  // Info drops the start and finish lines, which are debug, and leaves one line for each of the
  // three requests.
  SpanLog log(spdlog::level::info);
  const auto& svc = service();
  auto left = [] {
    auto req = request("GET", "/api/v1/boom", {{"authorization", "Bearer alice"}});
    // The service asks this callback whether the client is gone. It is set on the request itself,
    // so no real connection has to be dropped.
    req.client_left = [] { return true; };
    return req;
  };
  call(svc, left());
  call(svc, left());
  auto stayed = request("GET", "/api/v1/boom", {{"authorization", "Bearer alice"}});
  stayed.client_left = [] { return false; };
  call(svc, std::move(stayed));
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 3u);
  std::smatch m1, m2;
  // The group around the last number captures the running count.
  const std::regex unread("info\\|request\\{method=GET uri=/api/v1/boom version=HTTP/1.1\\}: client left before its "
                          "answer status=500 latency=\\d+ ms \\((\\d+) such answers so far\\)");
  ASSERT_TRUE(std::regex_match(lines[0], m1, unread)) << lines[0];
  ASSERT_TRUE(std::regex_match(lines[1], m2, unread)) << lines[1];
  // The count may already stand above zero when this test starts, so only the step from one line
  // to the next is checked.
  EXPECT_EQ(std::stoi(m2[1]), std::stoi(m1[1]) + 1);
  EXPECT_TRUE(lines[2].starts_with("error|request{method=GET uri=/api/v1/boom version=HTTP/1.1}: response failed"))
      << lines[2];
}

TEST(Spans, ErrorLevelOnlyKeepsTheFailure) {
  // The finish line of the failed request is debug even when its status is 500, so of the two
  // requests only the separate failure line is left.
  SpanLog log(spdlog::level::err);
  const auto& svc = service();
  call(svc, request("GET", "/health"));
  call(svc, request("GET", "/api/v1/boom", {{"authorization", "Bearer alice"}}));
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("error|request{method=GET uri=/api/v1/boom version=HTTP/1.1}: response failed"));
}
