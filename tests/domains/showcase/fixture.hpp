#pragma once
// One harness per suite, with the showcase routes, whose link fetcher may
// reach 127.0.0.1 (LINK_PREVIEW_ALLOW_NETWORKS), and a page server there.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "domains/showcase/scraper.hpp"
#include "domains/showcase/showcase_routes.hpp"
#include "page_server.hpp"
#include "support/app/fixtures.hpp"

namespace davrel::test {

class ShowcaseTest : public RouteFixture {
 protected:
  static void SetUpTestSuite() {
    ::setenv("LINK_PREVIEW_ALLOW_NETWORKS", "127.0.0.1/32", 1);
    harness_ = std::make_unique<AppHarness>([](const app::Groups& g) { showcase::register_routes(g); });
    pages_ = std::make_unique<PageServer>();
  }
  static void TearDownTestSuite() {
    pages_.reset();
    harness_.reset();
    ::unsetenv("LINK_PREVIEW_ALLOW_NETWORKS");
  }

  AppHarness& h() override { return *harness_; }
  PageServer& pages() { return *pages_; }

  // The preview of `url` as (title, description, image_url), null as "<null>".
  struct Preview {
    int status = 0;
    std::string title, description, image_url, body;
  };
  Preview preview(const std::string& url) {
    static const TestUser caller = user("previewer");
    auto r = h().call_json("POST", "/api/v1/social/link-preview",
                           boost::json::serialize(boost::json::object{{"url", url}}), h().bearer(caller));
    Preview p{r.status, {}, {}, {}, r.body};
    if (r.status != 200) return p;
    auto v = boost::json::parse(r.body).as_object();
    auto text = [&](const char* k) {
      return v.at(k).is_null() ? std::string("<null>") : std::string(v.at(k).as_string());
    };
    p.title = text("title");
    p.description = text("description");
    p.image_url = text("image_url");
    return p;
  }


 private:
  static inline std::unique_ptr<AppHarness> harness_;
  static inline std::unique_ptr<PageServer> pages_;
};

// Swaps the module's fetcher for one with other settings while in scope.
class FetchSettingsScope {
 public:
  explicit FetchSettingsScope(showcase::FetchSettings s) { showcase::reset_fetcher(std::move(s)); }
  ~FetchSettingsScope() { showcase::reset_fetcher(showcase::FetchSettings::from_env()); }
};

}  // namespace davrel::test
