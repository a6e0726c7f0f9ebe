#include "tools/objectstore/standin.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include <array>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <optional>
#include <random>
#include <unordered_map>

#include "web/multipart.hpp"

namespace davrel::objectstore {

namespace asio = boost::asio;
namespace bj = boost::json;

namespace {

enum class Mode { normal, error_body, error_status, bad_fid, bad_url, hang };

constexpr std::array<std::pair<std::string_view, Mode>, 6> kModeNames{{
    {"normal", Mode::normal},
    {"error_body", Mode::error_body},
    {"error_status", Mode::error_status},
    {"bad_fid", Mode::bad_fid},
    {"bad_url", Mode::bad_url},
    {"hang", Mode::hang},
}};

std::string_view mode_name(Mode m) {
  for (auto [n, v] : kModeNames)
    if (v == m) return n;
  return "normal";
}

struct Object {
  std::string data;
  std::string content_type;
  std::string name;
};

http::Response json_reply(int status, const bj::object& body) {
  return http::Response::json(status, bj::serialize(body));
}

http::Response error_reply(int status, std::string_view text) { return json_reply(status, {{"error", text}}); }

bool is_fid_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ',';
}

// "/1,0a3f…" or "/1,0a3f….jpg" → "1,0a3f…"; nullopt when it is no file id.
std::optional<std::string> fid_of(std::string_view path) {
  if (path.size() < 2 || path[0] != '/') return std::nullopt;
  path.remove_prefix(1);
  if (auto dot = path.find('.'); dot != std::string_view::npos) path = path.substr(0, dot);
  if (path.empty() || path.size() > 128 || path.find(',') == std::string_view::npos) return std::nullopt;
  for (char c : path)
    if (!is_fid_char(c)) return std::nullopt;
  return std::string(path);
}

std::string hex(uint64_t v, int width) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%0*llx", width, static_cast<unsigned long long>(v));
  return buf;
}

uint32_t fnv1a(std::string_view data) {
  uint32_t h = 2166136261u;
  for (unsigned char c : data) h = (h ^ c) * 16777619u;
  return h;
}

}  // namespace

struct State {
  Options options;
  std::string volume_url;  // host:port handed out in assignments
  std::atomic<Mode> assign{Mode::normal};
  std::atomic<Mode> volume{Mode::normal};
  std::atomic<Mode> remove{Mode::normal};

  std::mutex mu;
  std::unordered_map<std::string, Object> objects;
  std::size_t bytes = 0;
  uint64_t next_key = 1;
  std::mt19937_64 random{std::random_device{}()};

  std::string new_fid() {
    std::lock_guard lock(mu);
    return "1," + hex(next_key++, 2) + hex(random() & 0xffffffffu, 8);
  }

  // Holds a request while `which` stays "hang", then answers 503.
  asio::awaitable<http::Response> hang(const std::atomic<Mode>& which) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto until = std::chrono::steady_clock::now() + kMaxHang;
    while (which.load() == Mode::hang && std::chrono::steady_clock::now() < until) {
      timer.expires_after(std::chrono::milliseconds(50));
      co_await timer.async_wait(asio::use_awaitable);
    }
    co_return error_reply(503, "held by the hang mode");
  }

  http::Response get(const std::string& fid) {
    std::lock_guard lock(mu);
    auto it = objects.find(fid);
    if (it == objects.end()) return error_reply(404, "not found");
    http::Response r;
    r.status = 200;
    r.headers.set("content-type", it->second.content_type);
    r.headers.set("x-content-type-options", "nosniff");
    // The multipart reader ends a quoted file name at the next quote and a
    // header line at CR LF, so the name can go between quotes as it is.
    if (!it->second.name.empty()) r.headers.set("content-disposition", "inline; filename=\"" + it->second.name + "\"");
    r.body = it->second.data;
    return r;
  }

  asio::awaitable<http::Response> remove_object(const std::string& fid) {
    Mode m = remove.load();
    if (m == Mode::hang) co_return co_await hang(remove);
    if (m == Mode::error_status) co_return error_reply(500, "delete failed");
    std::lock_guard lock(mu);
    auto it = objects.find(fid);
    if (it == objects.end()) co_return error_reply(404, "not found");
    std::size_t size = it->second.data.size();
    bytes -= size;
    objects.erase(it);
    co_return json_reply(202, {{"size", size}});
  }

  asio::awaitable<http::Response> assign_fid() {
    Mode m = assign.load();
    switch (m) {
      case Mode::hang:
        co_return co_await hang(assign);
      case Mode::error_body:
        co_return json_reply(200, {{"error", "No free volumes left!"}});
      case Mode::error_status:
        // A well-formed assignment under an error status: the status decides.
        co_return json_reply(503, {{"fid", new_fid()}, {"url", volume_url}, {"publicUrl", volume_url}, {"count", 1}});
      case Mode::bad_fid:
        co_return json_reply(200, {{"fid", "1,0a/../../x?y="}, {"url", volume_url}, {"count", 1}});
      case Mode::bad_url:
        co_return json_reply(200, {{"fid", new_fid()}, {"url", "evil.example/x?"}, {"count", 1}});
      default:
        co_return json_reply(200, {{"fid", new_fid()}, {"url", volume_url}, {"publicUrl", volume_url}, {"count", 1}});
    }
  }

  asio::awaitable<http::Response> store(const http::Request& req, const std::string& fid) {
    Mode m = volume.load();
    if (m == Mode::hang) co_return co_await hang(volume);
    if (m == Mode::error_status) co_return error_reply(500, "volume failure");
    if (req.body_too_large) co_return error_reply(413, "upload too large");
    auto boundary = web::form_data_boundary(req.headers);
    if (!boundary) co_return error_reply(400, "expected a multipart/form-data upload");
    web::MultipartReader reader(req.body, *boundary);
    auto head = reader.next_part();
    if (!head) co_return error_reply(400, head.error());
    if (!*head) co_return error_reply(400, "the form has no part");
    auto data = reader.content();
    if (!data) co_return error_reply(400, data.error());
    Object obj{std::string(*data), (*head)->content_type.value_or("application/octet-stream"),
               (*head)->file_name.value_or("")};
    std::size_t size = obj.data.size();
    std::string etag = hex(fnv1a(obj.data), 8);
    std::string name = obj.name;
    {
      std::lock_guard lock(mu);
      auto it = objects.find(fid);
      std::size_t replaced = it == objects.end() ? 0 : it->second.data.size();
      if (bytes - replaced + size > options.max_bytes ||
          (it == objects.end() && objects.size() >= options.max_objects))
        co_return error_reply(507, "store full");
      bytes = bytes - replaced + size;
      objects[fid] = std::move(obj);
    }
    co_return json_reply(201, {{"name", name}, {"size", size}, {"eTag", etag}});
  }

  http::Response set_modes(const http::Request& req) {
    std::error_code ec;
    auto v = bj::parse(req.body.empty() ? std::string_view("{}") : std::string_view(req.body), ec);
    if (ec || !v.is_object()) return error_reply(400, "expected a JSON object");
    Mode next[3] = {Mode::normal, Mode::normal, Mode::normal};
    const char* keys[3] = {"assign", "volume", "delete"};
    for (int i = 0; i < 3; ++i) {
      auto* given = v.as_object().if_contains(keys[i]);
      if (!given) continue;
      if (!given->is_string()) return error_reply(400, std::string("mode of ") + keys[i] + " must be a string");
      std::string_view name = given->as_string();
      bool known = false;
      for (auto [n, mode] : kModeNames)
        if (n == name) {
          next[i] = mode;
          known = true;
        }
      bool allowed = i == 0 || next[i] == Mode::normal || next[i] == Mode::error_status || next[i] == Mode::hang;
      if (!known || !allowed) return error_reply(400, "unknown mode " + std::string(name) + " for " + keys[i]);
    }
    assign = next[0];
    volume = next[1];
    remove = next[2];
    return json_reply(200, {{"assign", mode_name(next[0])}, {"volume", mode_name(next[1])},
                            {"delete", mode_name(next[2])}});
  }

  http::Response stats() {
    std::lock_guard lock(mu);
    return json_reply(200, {{"objects", objects.size()}, {"bytes", bytes}});
  }
};

namespace {

// What both ports answer: reading and deleting objects.
asio::awaitable<std::optional<http::Response>> object_route(State& s, const http::Request& req) {
  auto fid = fid_of(req.path());
  if (!fid) co_return std::nullopt;
  if (req.method == "GET" || req.method == "HEAD") co_return s.get(*fid);
  if (req.method == "DELETE") co_return co_await s.remove_object(*fid);
  co_return std::nullopt;
}

http::Service master_service(std::shared_ptr<State> s) {
  return [s](http::Request req) -> asio::awaitable<http::Response> {
    auto path = req.path();
    if (path == "/dir/assign" && req.method == "GET") co_return co_await s->assign_fid();
    if (path == "/__control/mode" && req.method == "POST") co_return s->set_modes(req);
    if (path == "/__control/stats" && req.method == "GET") co_return s->stats();
    if (auto r = co_await object_route(*s, req)) co_return std::move(*r);
    co_return error_reply(404, "not found");
  };
}

http::Service volume_service(std::shared_ptr<State> s) {
  return [s](http::Request req) -> asio::awaitable<http::Response> {
    if (req.method == "POST" || req.method == "PUT") {
      if (auto fid = fid_of(req.path())) co_return co_await s->store(req, *fid);
    }
    if (auto r = co_await object_route(*s, req)) co_return std::move(*r);
    co_return error_reply(404, "not found");
  };
}

std::string host_port(const asio::ip::tcp::endpoint& ep) {
  auto addr = ep.address();
  std::string host = addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string();
  return host + ":" + std::to_string(ep.port());
}

}  // namespace

std::string StandIn::master_url() const { return "http://" + master_host_ + ":" + std::to_string(master_port_); }

asio::awaitable<Result<std::shared_ptr<StandIn>, std::string>> StandIn::start(asio::any_io_executor executor,
                                                                             http::IoPool& workers, Options options) {
  auto master = co_await http::bind_listener(executor, options.master_address);
  if (!master) co_return unexpected("master " + options.master_address + ": " + master.error());
  auto volume = co_await http::bind_listener(executor, options.volume_address);
  if (!volume) co_return unexpected("volume " + options.volume_address + ": " + volume.error());

  auto state = std::make_shared<State>();
  state->options = options;
  state->volume_url = host_port(volume->local_endpoint());

  auto self = std::make_shared<StandIn>();
  self->state_ = state;
  auto master_ep = master->local_endpoint();
  self->master_host_ = master_ep.address().is_v6() ? "[" + master_ep.address().to_string() + "]"
                                                   : master_ep.address().to_string();
  self->master_port_ = master_ep.port();
  self->volume_port_ = volume->local_endpoint().port();

  http::ServerOptions master_opts;
  master_opts.workers = &workers;
  http::ServerOptions volume_opts = master_opts;
  volume_opts.max_body_bytes = options.max_request_bytes;
  asio::co_spawn(executor, http::serve(std::move(*master), master_service(state), master_opts), asio::detached);
  asio::co_spawn(executor, http::serve(std::move(*volume), volume_service(state), volume_opts), asio::detached);
  co_return self;
}

}  // namespace davrel::objectstore
