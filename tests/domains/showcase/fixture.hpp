#pragma once
// One harness per suite, with the showcase routes, whose link fetcher may
// reach 127.0.0.1, and a page server there.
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
    harness_ = with_fetcher(*showcase::AddressPolicy::parse("127.0.0.1/32"));
    pages_ = std::make_unique<PageServer>();
  }
  static void TearDownTestSuite() {
    pages_.reset();
    harness_.reset();
  }

  // A harness with the showcase routes whose link fetcher exempts `policy`'s
  // networks.
  static std::unique_ptr<AppHarness> with_fetcher(showcase::AddressPolicy policy) {
    return std::make_unique<AppHarness>([](const app::Groups& g) { showcase::register_routes(g); },
                                        [policy](app::AppState& s) {
                                          showcase::FetchSettings settings;
                                          settings.policy = policy;
                                          s.link_fetcher = std::make_shared<showcase::Fetcher>(std::move(settings));
                                        });
  }

  AppHarness& h() override { return *harness_; }
  PageServer& pages() { return *pages_; }

  // The preview of `url` as (title, description, image_url), null as "<null>".
  struct Preview {
    int status = 0;
    std::string title, description, image_url, body;
  };
  // Through `other` when given (a harness of other fetch settings; the
  // caller's token is valid there too).
  Preview preview(const std::string& url, AppHarness* other = nullptr) {
    static const TestUser caller = user("previewer");
    auto r = (other ? *other : h()).call_json("POST", "/api/v1/social/link-preview",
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

}  // namespace davrel::test
