// HTTP/2 with prior knowledge, spoken by libcurl.
#include "server_fixture.hpp"

#include <curl/curl.h>
#include <nghttp2/nghttp2.h>

#include <map>

namespace davrel::http::testing {
namespace {

struct Transfer {
  CURL* easy = nullptr;
  std::string body;
  std::string upload;
  long status = 0;
  long version = 0;
};

size_t collect(char* data, size_t size, size_t n, void* user) {
  static_cast<Transfer*>(user)->body.append(data, size * n);
  return size * n;
}

void prepare(Transfer& t, const std::string& url) {
  t.easy = curl_easy_init();
  curl_easy_setopt(t.easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(t.easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE);
  curl_easy_setopt(t.easy, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(t.easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(t.easy, CURLOPT_TIMEOUT, 10L);
  if (!t.upload.empty()) {
    curl_easy_setopt(t.easy, CURLOPT_POSTFIELDS, t.upload.data());
    curl_easy_setopt(t.easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.upload.size()));
  }
}

void finish(Transfer& t) {
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &t.status);
  curl_easy_getinfo(t.easy, CURLINFO_HTTP_VERSION, &t.version);
}

Transfer fetch(const std::string& url, std::string upload = {}) {
  Transfer t;
  t.upload = std::move(upload);
  prepare(t, url);
  auto rc = curl_easy_perform(t.easy);
  EXPECT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc);
  finish(t);
  curl_easy_cleanup(t.easy);
  return t;
}

TEST(Http2, GetAndPostWithPriorKnowledge) {
  TestServer server;
  auto get = fetch(server.base_url() + "/h2/get?x=%41");
  EXPECT_EQ(get.version, CURL_HTTP_VERSION_2_0);
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body.substr(0, get.body.find('\n')), "GET /h2/get?x=%41 HTTP/2.0");
  // :authority reaches the service as host.
  EXPECT_EQ(echo_field(get.body, "host"), "127.0.0.1:" + std::to_string(server.port()));

  auto post = fetch(server.base_url() + "/h2/post", "payload=1");
  EXPECT_EQ(post.status, 200);
  EXPECT_TRUE(post.body.starts_with("POST /h2/post HTTP/2.0\n"));
  EXPECT_TRUE(post.body.ends_with("\n\npayload=1"));

  auto nc = fetch(server.base_url() + "/no-content");
  EXPECT_EQ(nc.status, 204);
  EXPECT_EQ(nc.body, "");
}

TEST(Http2, BodyLimit) {
  TestServer server;
  auto exact = fetch(server.base_url() + "/up", std::string(2'097'152, 'x'));
  EXPECT_EQ(echo_field(exact.body, "too_large"), "0");
  EXPECT_EQ(echo_field(exact.body, "len"), "2097152");
  auto over = fetch(server.base_url() + "/up", std::string(2'097'153, 'x'));
  EXPECT_EQ(over.status, 200);
  EXPECT_EQ(echo_field(over.body, "too_large"), "1");
  EXPECT_EQ(echo_field(over.body, "len"), "0");
}

// A small blocking HTTP/2 client on nghttp2, for what libcurl 7.88 cannot
// do: it fails to multiplex a second transfer onto a prior-knowledge
// connection.
class H2Client {
 public:
  struct Answer {
    int status = 0;
    std::string body;
    bool closed = false;
    uint32_t error_code = 0;
  };

  explicit H2Client(unsigned short port) : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    timeval tv{5, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    nghttp2_session_callbacks* cbs;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_header_callback(
        cbs, [](nghttp2_session*, const nghttp2_frame* f, const uint8_t* n, size_t nl, const uint8_t* v,
                size_t vl, uint8_t, void* self) {
          if (std::string_view(reinterpret_cast<const char*>(n), nl) == ":status")
            static_cast<H2Client*>(self)->answers_[f->hd.stream_id].status =
                std::stoi(std::string(reinterpret_cast<const char*>(v), vl));
          return 0;
        });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        cbs, [](nghttp2_session*, uint8_t, int32_t id, const uint8_t* d, size_t len, void* self) {
          static_cast<H2Client*>(self)->answers_[id].body.append(reinterpret_cast<const char*>(d), len);
          return 0;
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(
        cbs, [](nghttp2_session*, int32_t id, uint32_t code, void* self) {
          auto* c = static_cast<H2Client*>(self);
          c->answers_[id].closed = true;
          c->answers_[id].error_code = code;
          c->closed_order_.push_back(id);
          return 0;
        });
    nghttp2_session_client_new(&session_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~H2Client() { nghttp2_session_del(session_); }

  int32_t request(const std::string& method, const std::string& path,
                  std::vector<std::pair<std::string, std::string>> extra = {}) {
    std::vector<std::pair<std::string, std::string>> fields = {
        {":method", method}, {":path", path}, {":scheme", "http"}, {":authority", "test"}};
    fields.insert(fields.end(), extra.begin(), extra.end());
    std::vector<nghttp2_nv> nvs;
    for (auto& [n, v] : fields)
      nvs.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()), n.size(),
                     v.size(), NGHTTP2_NV_FLAG_NONE});
    return nghttp2_submit_request(session_, nullptr, nvs.data(), nvs.size(), nullptr, nullptr);
  }

  // Exchanges frames until every listed stream is closed.
  void wait(const std::vector<int32_t>& ids) {
    auto all_closed = [&] {
      for (auto id : ids)
        if (!answers_[id].closed) return false;
      return true;
    };
    while (!all_closed()) {
      const uint8_t* data;
      for (ssize_t n; (n = nghttp2_session_mem_send(session_, &data)) > 0;)
        asio::write(socket_, asio::buffer(data, static_cast<size_t>(n)));
      if (all_closed()) break;
      char buf[16384];
      boost::system::error_code ec;
      auto n = socket_.read_some(asio::buffer(buf), ec);
      ASSERT_FALSE(ec) << ec.message();
      ASSERT_GE(nghttp2_session_mem_recv(session_, reinterpret_cast<uint8_t*>(buf), n), 0);
    }
  }

  Answer& answer(int32_t id) { return answers_[id]; }
  const std::vector<int32_t>& closed_order() const { return closed_order_; }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, Answer> answers_;
  std::vector<int32_t> closed_order_;
};

TEST(Http2, ConcurrentStreamsRunSideBySide) {
  TestServer server;
  H2Client c(server.port());
  auto slow = c.request("GET", "/slow/one");
  auto fast = c.request("GET", "/fast/two", {{"cookie", "a=1"}, {"cookie", "b=2"}});
  c.wait({slow, fast});
  EXPECT_EQ(c.answer(slow).status, 200);
  EXPECT_TRUE(c.answer(slow).body.starts_with("GET /slow/one HTTP/2.0\n"));
  EXPECT_EQ(c.answer(fast).status, 200);
  EXPECT_TRUE(c.answer(fast).body.starts_with("GET /fast/two HTTP/2.0\n"));
  // Split cookie fields reach the service as one header.
  EXPECT_EQ(echo_field(c.answer(fast).body, "cookie"), "a=1; b=2");
  // The fast stream is not held behind the slow one.
  ASSERT_EQ(c.closed_order().size(), 2u);
  EXPECT_EQ(c.closed_order()[0], fast);

  // The connection goes on serving after both.
  auto third = c.request("HEAD", "/third");
  c.wait({third});
  EXPECT_EQ(c.answer(third).status, 200);
  EXPECT_EQ(c.answer(third).body, "");  // HEAD: no body
}

TEST(Http2, OversizedHeaderListGets431) {
  ServerOptions o;
  o.max_header_bytes = 4096;
  TestServer server(o);
  H2Client c(server.port());
  auto big = c.request("GET", "/big", {{"x-big", std::string(8000, 'h')}});
  auto ok = c.request("GET", "/ok");
  c.wait({big, ok});
  EXPECT_EQ(c.answer(big).status, 431);
  EXPECT_EQ(c.answer(ok).status, 200);
}

}  // namespace
}  // namespace davrel::http::testing
