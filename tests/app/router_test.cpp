// The assembled router of the server: its API document covers every route.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "app/router.hpp"

using namespace davrel;

namespace {

// The server's router over handles that open nothing: the pool connects only
// on demand and nothing here queries it.
class ApiRouter : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* nats_url = std::getenv("DAVREL_TEST_NATS_URL");
    ASSERT_TRUE(nats_url && *nats_url) << "DAVREL_TEST_NATS_URL must be set (scripts/test.sh sets it)";
    auto pool = pg::Pool::create(io_.get_executor(), "postgres://nobody@127.0.0.1:1/none");
    ASSERT_TRUE(pool);
    auto nats = nats::Client::connect(nats_url);
    ASSERT_TRUE(nats) << nats.error().message;
    app::AppState state{*pool, *nats, objectstore::SeaweedClient::create(""), realtime::VoiceState::create(),
                        valkey::Connection{}};
    built_.emplace(app::create_router(std::move(state), web::Domains{"davrel.com", "davrel.chat", "davrel.app"}));
  }
  boost::asio::io_context io_;
  std::optional<app::BuiltRouter> built_;
};

}  // namespace

TEST_F(ApiRouter, DocumentDescribesEveryRoute) {
  const auto& built = *built_;
  auto problems = openapi::check_complete(built.routes, built.document, built.undocumented);
  for (const auto& p : problems) ADD_FAILURE() << p;
  auto doc = built.document.serialize();
  EXPECT_NE(doc.find(R"("/health":{"get":{"tags":["health"],"summary":"Health check endpoint","operationId":"health_check")"),
            std::string::npos)
      << doc;
  EXPECT_NE(doc.find(R"("HealthResponse":{"type":"object","properties":{"database":{"type":"string"},"status":{"type":"string"},"version":{"type":"string"}},"required":["status","database","version"]})"),
            std::string::npos)
      << doc;
}

TEST_F(ApiRouter, EveryOperationListsItsResponsesByAscendingStatus) {
  const auto doc = built_->document.to_json();
  for (const auto& item : doc.at("paths").as_object()) {
    for (const auto& op : item.value().as_object()) {
      const std::string where = std::string(op.key()) + " " + std::string(item.key());
      std::vector<int> statuses;
      for (const auto& r : op.value().as_object().at("responses").as_object())
        statuses.push_back(std::stoi(std::string(r.key())));
      EXPECT_FALSE(statuses.empty()) << where;
      EXPECT_TRUE(std::is_sorted(statuses.begin(), statuses.end())) << where;
    }
  }
}

// The document is a contract with clients and their generated code: any
// change to it is deliberate, made by updating the golden copy beside this
// test (tests/app/golden/openapi.json) in the same change.
// DAVREL_UPDATE_GOLDEN=1 rewrites the copy from the built document instead;
// review its diff before committing it.
TEST_F(ApiRouter, DocumentMatchesTheGoldenCopy) {
  const std::string path = std::string(DAVREL_SOURCE_DIR) + "/tests/app/golden/openapi.json";
  if (const char* update = std::getenv("DAVREL_UPDATE_GOLDEN"); update && std::string_view(update) == "1") {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << built_->document.serialize();
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << "golden copy missing";
  std::string golden((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(built_->document.serialize(), golden);
}
