/*
 * Drives the fixture's service with in-process GET requests and checks the JSON document, the
 * documentation page and the page's static files. Requests go through the shared fixture, which is
 * built once, so the tests compare answers with the same document the service was built from. The
 * last test bypasses routing and builds a site of its own, to try paths that differ from the
 * fixture's.
 */
#include <gtest/gtest.h>

#include "openapi/docs.hpp"
#include "openapi/fixture.hpp"

using namespace openapitest;

namespace {

std::string header(const http::Response& r, std::string_view name) {
  return std::string(r.headers.get(name).value_or("<none>"));
}

http::Response get(std::string target, std::vector<std::pair<std::string, std::string>> headers = {}) {
  return call(fixture().service, "GET", std::move(target), std::move(headers));
}

}  // namespace

TEST(DocsMount, ServesTheDocumentToAnyone) {
  // No credentials, a meaningless bearer token and an unknown session cookie must all give the
  // same bytes: bad credentials may not turn the request away.
  for (auto headers : std::vector<std::vector<std::pair<std::string, std::string>>>{
           {}, {{"authorization", "Bearer not-a-token"}}, {{"cookie", "dvl_session=nothing"}}}) {
    auto r = get("/api/openapi.json", headers);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(header(r, "content-type"), "application/json");
    EXPECT_EQ(r.body_view(), fixture().document.serialize());
  }
}

TEST(DocsMount, PageAnswers) {
  auto r = get("/api/docs");
  // The slash matters to browsers: from /api/docs a relative link x.css would resolve to
  // /api/x.css, from /api/docs/ to /api/docs/x.css.
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(header(r, "location"), "/api/docs/");
  EXPECT_TRUE(r.body_view().empty());

  r = get("/api/docs/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(header(r, "content-type"), "text/html; charset=utf-8");
  EXPECT_NE(r.body_view().find("<title>Davrel API</title>"), std::string::npos);
  EXPECT_NE(r.body_view().find("swagger-initializer.js"), std::string::npos);
  EXPECT_EQ(get("/api/docs/index.html").body_view(), r.body_view());

  r = get("/api/docs/swagger-initializer.js");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(header(r, "content-type"), "text/javascript; charset=utf-8");
  EXPECT_NE(r.body_view().find("url: \"/api/openapi.json\","), std::string::npos) << r.body_view();

  struct FileCase {
    const char* target;
    const char* content_type;
    const char* starts;  // the file's first bytes
  };
  // An empty third field matches every body, leaving type and size as the checks for that file.
  const FileCase files[] = {
      {"/api/docs/swagger-ui.css", "text/css; charset=utf-8", ""},
      {"/api/docs/index.css", "text/css; charset=utf-8", "html"},
      {"/api/docs/swagger-ui-bundle.js", "text/javascript; charset=utf-8", ""},
      {"/api/docs/swagger-ui-standalone-preset.js", "text/javascript; charset=utf-8", ""},
      {"/api/docs/favicon-32x32.png", "image/png", "\x89PNG"},
      {"/api/docs/favicon%2D16x16.png", "image/png", "\x89PNG"},  // escapes are decoded
      {"/api/docs/swagger-ui-bundle.js.LICENSE.txt", "text/plain; charset=utf-8", ""},
  };
  for (const auto& f : files) {
    r = get(f.target);
    EXPECT_EQ(r.status, 200) << f.target;
    EXPECT_EQ(header(r, "content-type"), f.content_type) << f.target;
    EXPECT_GT(r.body_view().size(), 100u) << f.target;
    EXPECT_TRUE(r.body_view().starts_with(f.starts)) << f.target;
  }
  EXPECT_GT(get("/api/docs/swagger-ui-bundle.js").body_view().size(), 500'000u);

  // Files the page does not hold; source maps and ES modules are left out.
  for (const char* target : {"/api/docs/nothing.js", "/api/docs/swagger-ui.css.map", "/api/docs/swagger-ui-es-bundle.js",
                             "/api/docs/../openapi.json", "/api/docs/assets/index.html", "/api/docs/%zz"}) {
    // The dotted path would name the document if it were normalised, and %zz is no valid escape;
    // both must end as plain misses.
    r = get(target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_TRUE(r.body_view().empty()) << target;
    EXPECT_FALSE(r.headers.contains("content-type")) << target;
  }
}

TEST(DocsMount, InitializerNamesTheConfiguredDocument) {
  // The quotes in the path must come out escaped, or they would end the script's string literal
  // early.
  openapi::DocsSite site(fixture().document, {"/api/v2/\"spec\".json", "/docs"});
  EXPECT_NE(site.initializer().find(R"(url: "/api/v2/\"spec\".json",)"), std::string::npos) << site.initializer();
  EXPECT_EQ(site.redirect().headers.get("location").value_or(""), "/docs/");
}
