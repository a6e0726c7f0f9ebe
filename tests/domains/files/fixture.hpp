#pragma once
// One harness (fresh database, real services) per test suite, with an
// object-store stand-in of the suite's own on free loopback ports, so its
// failure switches touch no other test. Tests keep apart by their own users
// and slugs.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "domains/access/permissions.hpp"
#include "http/server.hpp"
#include "objectstore/seaweedfs.hpp"
#include "support/app/fixtures.hpp"
#include "tools/objectstore/standin.hpp"

namespace davrel::test {

// The stand-in, served by threads of its own.
class StandInStore {
 public:
  StandInStore() {
    thread_ = std::thread([this] { io_.run(); });
    objectstore::Options o;
    o.master_address = "127.0.0.1:0";
    o.volume_address = "127.0.0.1:0";
    o.max_bytes = 16 << 20;
    auto started = run(io_, objectstore::StandIn::start(io_.get_executor(), workers_, o));
    if (!started) throw std::runtime_error("stand-in: " + started.error());
    store_ = *started;
  }
  ~StandInStore() {
    workers_.stop();
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

  std::string url() const { return store_->master_url(); }
  // {"assign":…,"volume":…,"delete":…}; keys left out go back to normal.
  void set_mode(const std::string& json) { EXPECT_EQ(request("/__control/mode", "POST", json).first, 200); }
  // How many objects the store holds.
  std::int64_t objects() {
    auto [status, body] = request("/__control/stats", "GET", "");
    EXPECT_EQ(status, 200);
    return boost::json::parse(body).at("objects").to_number<std::int64_t>();
  }
  // The status of a GET of an object's address.
  long get_status(const std::string& address) { return fetch(address, "GET", "").first; }

 private:
  static size_t collect(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
  }
  std::pair<long, std::string> request(const std::string& path, const char* method, const std::string& body) {
    return fetch(url() + path, method, body);
  }
  static std::pair<long, std::string> fetch(const std::string& target, const char* method, const std::string& body) {
    std::string out;
    long status = 0;
    CURL* c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, target.c_str());
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method);
    if (!body.empty()) curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L);
    if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(c);
    return {status, out};
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  http::IoPool workers_{1};
  std::thread thread_;
  std::shared_ptr<objectstore::StandIn> store_;
};

class FilesTest : public RouteFixture {
 protected:
  static void SetUpTestSuite() {
    store_ = std::make_unique<StandInStore>();
    // The harness's application state (which the routes get a copy of)
    // talks to this suite's store.
    ::setenv("DAVREL_TEST_SEAWEEDFS_URL", store_->url().c_str(), 1);
    harness_ = std::make_unique<AppHarness>(registrar());
  }
  static void TearDownTestSuite() {
    harness_.reset();
    store_.reset();
  }
  void TearDown() override { store_->set_mode("{}"); }

  // Set by each suite: the route modules it serves.
  static std::function<void(const app::Groups&)> registrar();

  AppHarness& h() override { return *harness_; }
  StandInStore& store() { return *store_; }

  // A vantle owned by `owner` (a member), public unless told otherwise.
  Vantle vantle(const TestUser& owner, bool is_public = true) {
    return RouteFixture::vantle(owner, {.is_public = is_public});
  }
  void set_contribution(const Vantle& v, const TestUser& u, std::int64_t bytes) {
    h().db().exec("UPDATE vantle_members SET storage_contributed = $1 WHERE vantle_id = $2 AND user_id = $3",
                  {bytes, v.id, u.id});
  }
  std::int64_t used(const Vantle& v) {
    return std::stoll(h().db().scalar("SELECT storage_used FROM vantles WHERE id = $1", {v.id}));
  }
  void set_used(const Vantle& v, std::int64_t bytes) {
    h().db().exec("UPDATE vantles SET storage_used = $1 WHERE id = $2", {bytes, v.id});
  }

  std::string scalar(const std::string& sql) { return h().db().scalar(sql); }


 private:
  static inline std::unique_ptr<StandInStore> store_;
  static inline std::unique_ptr<AppHarness> harness_;
};

}  // namespace davrel::test

namespace davrel::test {

// One part of a multipart/form-data body.
struct Part {
  std::string name = "file";
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
  std::string data;
};

inline constexpr const char* kBoundary = "b0undary-fl";

inline std::string multipart_body(const std::vector<Part>& parts) {
  std::string body;
  for (const auto& p : parts) {
    body += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (p.filename) body += "; filename=\"" + *p.filename + "\"";
    body += "\r\n";
    if (p.content_type) body += "Content-Type: " + *p.content_type + "\r\n";
    body += "\r\n" + p.data + "\r\n";
  }
  body += std::string("--") + kBoundary + "--\r\n";
  return body;
}

}  // namespace davrel::test
