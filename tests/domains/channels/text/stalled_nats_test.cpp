// A NATS server that stops answering (as one stopped with SIGSTOP) delays
// the events of message edits and deletions and nothing else: the edits and
// deletions answer and are stored, and no database connection waits on NATS
// meanwhile, so the other routes keep answering at their usual pace.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "domains/channels/text_routes.hpp"
#include "pg/pool.hpp"
#include "support/app/fixtures.hpp"
#include "support/tcp_proxy.hpp"

namespace davrel::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class StalledNats : public RouteFixture {
 protected:
  static void SetUpTestSuite() {
    const std::string url = required_env("DAVREL_TEST_NATS_URL");
    const auto host = url.find("://") + 3, colon = url.rfind(':');
    proxy_ = std::make_unique<TcpProxy>(url.substr(host, colon - host),
                                        static_cast<std::uint16_t>(std::stoi(url.substr(colon + 1))));
    harness_ = std::make_unique<AppHarness>([](const app::Groups& g) { channels::text_vantles::register_routes(g); },
                                            [url](app::AppState& s) {
                                              auto nats = nats::Client::connect(proxy_->url_through(url));
                                              if (!nats) throw std::runtime_error("nats: " + nats.error().message);
                                              s.nats = std::move(*nats);
                                            });
  }
  static void TearDownTestSuite() {
    proxy_->pause(false);
    harness_.reset();
    proxy_.reset();
  }
  AppHarness& h() override { return *harness_; }

  static inline std::unique_ptr<TcpProxy> proxy_;
  static inline std::unique_ptr<AppHarness> harness_;
};

TEST_F(StalledNats, EditsAndDeletionsAnswerAndOtherRoutesDoNotWait) {
  auto author = user("stall");
  const auto slug = unique("stall");
  auto v = vantle(author, {.slug = slug}).id;
  const std::string ch =
      h().db().scalar("INSERT INTO text_vantles (vantle_id, name) VALUES ($1, 'g') RETURNING id", {v});
  const std::string base = "/api/v1/vantles/" + slug + "/text-vantles/" + ch + "/messages";
  // More changes at once than the pool has connections (20).
  constexpr int kChanges = 40;
  std::vector<std::string> ids;
  for (int i = 0; i < kChanges; ++i)
    ids.push_back(
        h().db().scalar("INSERT INTO messages (text_vantle_id, author_id, content) VALUES ($1, $2, 'x') RETURNING id",
                        {ch, author.id}));

  // The pool opens its connections as they are first needed, which on a
  // busy machine takes longer than the page is given below; open them all
  // before NATS stalls, so that only a wait on NATS can make the page late.
  {
    std::vector<std::future<int>> warm;
    for (int i = 0; i < kChanges; ++i)
      warm.push_back(std::async(std::launch::async, [&] { return h().call("GET", base, h().bearer(author)).status; }));
    for (auto& w : warm) ASSERT_EQ(w.get(), 200);
  }

  // What could end a wait on NATS while it is stalled is one of the NATS
  // client's own time-outs (a write, a flush: 5 s); what could end a wait
  // for a database connection held meanwhile is the pool's (5 s, then 500).
  // Every answer comes before either, NATS stalled all the while.
  const auto nats_time_out = 5s;
  const auto pool_time_out = pg::PoolOptions{}.acquire_timeout;
  proxy_->pause(true);
  struct Answer {
    int status = 0;
    Clock::duration took{};
  };
  std::vector<std::future<Answer>> changes;
  for (int i = 0; i < kChanges; ++i) {
    changes.push_back(std::async(std::launch::async, [&, i] {
      const std::string path = base + "/" + ids[i];
      const auto asked = Clock::now();
      const int status = i % 2 ? h().call("DELETE", path, h().bearer(author)).status
                               : h().call_json("PATCH", path, R"({"content":"changed"})", h().bearer(author)).status;
      return Answer{status, Clock::now() - asked};
    }));
  }
  // While they are under way, the history page answers, again and again.
  for (int round = 0; round < 5; ++round) {
    const auto asked = Clock::now();
    auto page = h().call("GET", base, h().bearer(author));
    EXPECT_EQ(page.status, 200) << "round " << round << ": " << page.body;
    EXPECT_LT(Clock::now() - asked, pool_time_out) << "round " << round;
  }
  for (int i = 0; i < kChanges; ++i) {
    const auto answer = changes[i].get();
    EXPECT_EQ(answer.status, i % 2 ? 204 : 200) << i;
    EXPECT_LT(answer.took, nats_time_out) << i;
  }
  // Stored as answered, although no event has reached NATS yet.
  EXPECT_EQ(h().db().scalar("SELECT count(*) FROM messages WHERE text_vantle_id = $1", {ch}),
            std::to_string(kChanges / 2));
  EXPECT_EQ(h().db().scalar("SELECT count(*) FROM messages WHERE text_vantle_id = $1 AND content = 'changed' "
                            "AND version = 2",
                            {ch}),
            std::to_string(kChanges / 2));
  proxy_->pause(false);
}

}  // namespace
}  // namespace davrel::test
