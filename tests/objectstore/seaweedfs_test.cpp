// The object-store client against the in-memory stand-in store, including
// each failure the stand-in can be switched into.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <curl/curl.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <set>
#include <thread>

#include "objectstore/seaweedfs.hpp"
#include "support/process.hpp"  // free_port
#include "support/test_db.hpp"
#include "tools/objectstore/standin.hpp"

using namespace davrel;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

struct Fetched {
  long status = 0;
  std::string content_type;
  std::string disposition;
  std::string body;
};

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

size_t collect_header(char* data, size_t size, size_t n, void* out) {
  auto* f = static_cast<Fetched*>(out);
  std::string line(data, size * n);
  auto value = [&](std::string_view name) -> std::optional<std::string> {
    if (line.size() < name.size() || strncasecmp(line.c_str(), name.data(), name.size()) != 0) return std::nullopt;
    auto v = line.substr(name.size());
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n')) v.pop_back();
    return v;
  };
  if (auto v = value("content-type: ")) f->content_type = *v;
  if (auto v = value("content-disposition: ")) f->disposition = *v;
  return size * n;
}

// A blocking request from the test thread (never from the I/O threads).
Fetched fetch(const std::string& url, const char* method = "GET", const std::string& body = {}) {
  Fetched f;
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method);
  if (!body.empty()) curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &f.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &collect_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &f);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L);
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &f.status);
  curl_easy_cleanup(c);
  return f;
}

// The stand-in on free loopback ports, served by threads of its own.
class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    store_thread_ = std::thread([this] { store_io_.run(); });
    objectstore::Options o;
    o.master_address = "127.0.0.1:0";
    o.volume_address = "127.0.0.1:0";
    o.max_bytes = 1 << 20;
    auto started = test::run(store_io_, objectstore::StandIn::start(store_io_.get_executor(), workers_, o));
    ASSERT_TRUE(started) << started.error();
    store_ = *started;
  }
  void TearDown() override {
    workers_.stop();
    store_io_.stop();
    if (store_thread_.joinable()) store_thread_.join();
  }

  std::string url() const { return store_->master_url(); }
  void set_mode(const std::string& json) {
    auto r = fetch(url() + "/__control/mode", "POST", json);
    ASSERT_EQ(r.status, 200) << r.body;
  }
  std::string stats() { return fetch(url() + "/__control/stats").body; }

  objectstore::SeaweedClient client(std::chrono::milliseconds timeout = 10s) {
    return objectstore::SeaweedClient::create(url(), objectstore::SeaweedOptions{timeout});
  }
  Result<std::string, std::string> upload(const objectstore::SeaweedClient& c, std::string data,
                                          std::string name = "a.png", std::string type = "image/png") {
    return test::block_on(io_, c.upload(std::move(data), std::move(name), std::move(type)));
  }
  Result<void, std::string> remove(const objectstore::SeaweedClient& c, std::string fid) {
    return test::block_on(io_, c.delete_file(std::move(fid)));
  }

  boost::asio::io_context io_;  // the client's side
  boost::asio::io_context store_io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> store_work_{store_io_.get_executor()};
  http::IoPool workers_{1};
  std::thread store_thread_;
  std::shared_ptr<objectstore::StandIn> store_;
};

TEST_F(StoreFixture, StoredBytesComeBackAtTheObjectAddress) {
  // Trailing slashes of the configured URL do not reach any address.
  auto c = objectstore::SeaweedClient::create(url() + "///", objectstore::SeaweedOptions{10s});
  EXPECT_EQ(c.base_url(), url());
  std::string data(100'000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  // Quotes, backslashes and control characters stay out of the part's
  // header; the content type travels in its normalised form.
  auto fid = upload(c, data, "my \"cat\\\r\n\x01.png", "Image/PNG ; Q=1");
  ASSERT_TRUE(fid) << fid.error();
  EXPECT_TRUE(objectstore::is_valid_fid(*fid)) << *fid;
  EXPECT_EQ(c.object_url(*fid), url() + "/" + *fid);
  auto got = fetch(c.object_url(*fid));
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, data);
  EXPECT_EQ(got.content_type, "image/png; q=1");
  EXPECT_EQ(got.disposition, "inline; filename=\"my cat.png\"");

  // An empty buffer is an object like any other.
  auto empty = upload(c, "");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_NE(*empty, *fid);
  auto e = fetch(c.object_url(*empty));
  EXPECT_EQ(e.status, 200);
  EXPECT_EQ(e.body, "");
}

TEST_F(StoreFixture, AssignmentFailuresFailTheUploadAndStoreNothing) {
  auto c = client();
  struct Case {
    const char* mode;
    std::string error;
  } cases[] = {
      // An error status fails even when the body holds a usable assignment.
      {"error_status", "SeaweedFS assign failed: status 503"},
      {"error_body", "SeaweedFS assign parse failed: missing field `fid`"},
      {"bad_fid", "SeaweedFS assign parse failed: invalid fid"},
      {"bad_url", "SeaweedFS assign parse failed: invalid volume url"},
  };
  for (const auto& k : cases) {
    set_mode(std::string(R"({"assign":")") + k.mode + "\"}");
    auto r = upload(c, "bytes");
    ASSERT_FALSE(r) << k.mode;
    EXPECT_THAT(r.error(), StartsWith(k.error)) << k.mode;
  }
  EXPECT_EQ(stats(), R"({"objects":0,"bytes":0})");
  set_mode("{}");
  EXPECT_TRUE(upload(c, "bytes"));
}

TEST_F(StoreFixture, VolumeErrorStatusFailsTheUpload) {
  auto c = client();
  set_mode(R"({"volume":"error_status"})");
  auto r = upload(c, "bytes");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "SeaweedFS upload failed: status 500");
  EXPECT_EQ(stats(), R"({"objects":0,"bytes":0})");
}

TEST_F(StoreFixture, ContentTypeMustBeAMediaType) {
  auto c = client();
  for (const char* bad : {"", "image", "image/", "image/png\r\nX-Evil: 1", "image/png; a=\"unterminated"}) {
    auto r = upload(c, "bytes", "a.png", bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_THAT(r.error(), StartsWith("MIME error: ")) << bad;
  }
  EXPECT_EQ(stats(), R"({"objects":0,"bytes":0})");
}

TEST_F(StoreFixture, DeleteTreatsAnUnknownObjectAsGone) {
  auto c = client();
  auto fid = upload(c, "bytes");
  ASSERT_TRUE(fid);
  EXPECT_TRUE(remove(c, *fid));
  EXPECT_EQ(fetch(c.object_url(*fid)).status, 404);
  EXPECT_TRUE(remove(c, *fid));  // the store answers 404 now

  auto kept = upload(c, "kept");
  ASSERT_TRUE(kept);
  set_mode(R"({"delete":"error_status"})");
  auto r = remove(c, *kept);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "SeaweedFS delete failed: status 500");
  EXPECT_EQ(fetch(c.object_url(*kept)).status, 200);

  // An id that is no file id never reaches a URL.
  auto bad = remove(c, "1,ab/../../dir/assign");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "SeaweedFS delete failed: invalid fid");
}

TEST_F(StoreFixture, AHungStoreFailsTheCallAtTheTimeOut) {
  auto c = client(1s);
  struct Case {
    const char* mode;
    const char* prefix;
    bool is_delete;
  } cases[] = {
      {R"({"assign":"hang"})", "SeaweedFS assign failed: ", false},
      {R"({"volume":"hang"})", "SeaweedFS upload failed: ", false},
      {R"({"delete":"hang"})", "SeaweedFS delete failed: ", true},
  };
  for (const auto& k : cases) {
    set_mode(k.mode);
    auto start = std::chrono::steady_clock::now();
    std::string error;
    if (k.is_delete) {
      auto r = remove(c, "1,0abc");
      ASSERT_FALSE(r) << k.mode;
      error = r.error();
    } else {
      auto r = upload(c, "bytes");
      ASSERT_FALSE(r) << k.mode;
      error = r.error();
    }
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_THAT(error, StartsWith(k.prefix)) << k.mode;
    EXPECT_THAT(error, HasSubstr("timed out")) << k.mode;
    EXPECT_GE(took, 900ms) << k.mode;
    EXPECT_LT(took, 5s) << k.mode;
  }
  set_mode("{}");
}

TEST_F(StoreFixture, AWaitingCallLeavesItsThreadFree) {
  // While an upload waits on a hung store, the same I/O thread runs other
  // work, and other uploads go through.
  auto c = client(3s);
  set_mode(R"({"assign":"hang"})");
  auto hung = test::spawn(io_, c.upload("x", "f.png", "image/gif"));
  auto ticks = boost::asio::co_spawn(
      io_,
      []() -> boost::asio::awaitable<std::chrono::steady_clock::duration> {
        auto start = std::chrono::steady_clock::now();
        boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, 50ms);
        co_await t.async_wait(boost::asio::use_awaitable);
        co_return std::chrono::steady_clock::now() - start;
      },
      boost::asio::use_future);
  std::thread runner([this] { io_.run(); });
  auto tick = ticks.get();
  EXPECT_LT(tick, 1s);
  set_mode("{}");
  auto r = hung.get();  // released with 503 once the mode changes
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "SeaweedFS assign failed: status 503");
  runner.join();
  io_.restart();

  // Many at once, all distinct objects.
  std::vector<std::future<Result<std::string, std::string>>> many;
  for (int i = 0; i < 40; ++i) many.push_back(test::spawn(io_, c.upload("n" + std::to_string(i), "f.png", "image/gif")));
  std::thread runner2([this] { io_.run(); });
  std::set<std::string> fids;
  for (auto& f : many) {
    auto r = f.get();
    ASSERT_TRUE(r) << r.error();
    fids.insert(*r);
  }
  runner2.join();
  EXPECT_EQ(fids.size(), 40u);
}

TEST(SeaweedClient, AnUnreachableOrMalformedStoreFailsEveryCall) {
  boost::asio::io_context io;
  int closed = test::free_port();
  for (std::string base : {std::string(""), std::string("not a url"), "http://127.0.0.1:" + std::to_string(closed),
                           std::string("ftp://127.0.0.1:1")}) {
    auto c = objectstore::SeaweedClient::create(base, objectstore::SeaweedOptions{5s});
    auto up = test::block_on(io, c.upload("x", "a", "image/png"));
    ASSERT_FALSE(up) << base;
    EXPECT_THAT(up.error(), StartsWith("SeaweedFS assign failed: ")) << base;
    EXPECT_GT(up.error().size(), std::string("SeaweedFS assign failed: ").size()) << base;
    auto del = test::block_on(io, c.delete_file("1,0abc"));
    ASSERT_FALSE(del) << base;
    EXPECT_THAT(del.error(), StartsWith("SeaweedFS delete failed: ")) << base;
  }
}

TEST(SeaweedClient, AssignmentValuesThatMayEnterAUrl) {
  for (const char* ok : {"3,01637037d6", "1,0a", "abc", "7,FF"}) EXPECT_TRUE(objectstore::is_valid_fid(ok)) << ok;
  for (const char* bad : {"", "1,0a/x", "1,0a?x", "../1", "1,0a#", "1, 0a", "1,0a%2f"})
    EXPECT_FALSE(objectstore::is_valid_fid(bad)) << bad;
  EXPECT_FALSE(objectstore::is_valid_fid(std::string(129, 'a')));
  for (const char* ok : {"127.0.0.1:8080", "volume-1.local:80", "[::1]:8334", "localhost:65535"})
    EXPECT_TRUE(objectstore::is_valid_volume_address(ok)) << ok;
  for (const char* bad : {"127.0.0.1", "127.0.0.1:", "127.0.0.1:0", "127.0.0.1:65536", "evil.example/x?:80",
                          "user@host:80", "http://host:80", "host:80/x", ":80", "[::1:80", "ho st:80"})
    EXPECT_FALSE(objectstore::is_valid_volume_address(bad)) << bad;
}

}  // namespace
