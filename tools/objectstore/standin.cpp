/*
 * Serves a small object store over two HTTP listeners that share one State. An upload takes two
 * requests: the master hands out an id with the volume's address, then the volume stores the first
 * multipart part under that id; either port reads and deletes. State holds a mutex-guarded index
 * with its totals, and three atomic modes that make assignments, uploads and deletes misbehave on
 * demand. With a data folder, file work is awaited on a separate pool while the index lock is
 * released. StandIn::start binds both ports and fills the index before it starts serving.
 */
#include "tools/objectstore/standin.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include <array>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <mutex>
#include <optional>
#include <random>
#include <unordered_map>

#include "tools/objectstore/disk.hpp"
#include "web/multipart.hpp"

namespace davrel::objectstore {

namespace asio = boost::asio;
namespace bj = boost::json;

namespace {

// One enum serves all three switches, but only assign_fid acts on every value. Uploads and deletes
// react to hang and error_status, and set_modes refuses the other faults for them.
enum class Mode { normal, error_body, error_status, bad_fid, bad_url, hang };

// Read in both directions: set_modes turns names into modes and mode_name turns them back. A new
// mode needs a row here, or it can be neither requested nor reported.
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

// What the store knows of an object. Without a data folder the bytes live
// here; with one, only the header does and the bytes are on disk.
struct Object {
  // Kept apart from data because data stays empty for objects on disk; the byte accounting relies
  // on this field in both cases.
  std::size_t size = 0;
  std::string content_type;
  std::string name;
  std::string data;
};

// Disk work runs here, never on the I/O threads. Process-wide and never
// destroyed, so no store can end up joining the thread it runs on.
asio::thread_pool& disk_pool() {
  // Two threads, shared by all stores in the process, so at most two pieces of disk work run at
  // once and further ones queue.
  static auto* pool = new asio::thread_pool(2);
  return *pool;
}

// Runs `work` on the disk pool and resumes the caller with its result.
template <class F>
auto on_disk(F work) -> asio::awaitable<decltype(work())> {
  using T = decltype(work());
  // The work runs in a coroutine bound to the pool, while use_awaitable brings the caller back on
  // its own executor. The caller is suspended meanwhile, so its thread can serve other
  // connections.
  co_return co_await asio::co_spawn(
      disk_pool(), [work = std::move(work)]() mutable -> asio::awaitable<T> { co_return work(); },
      asio::use_awaitable);
}

// A default-constructible carrier for disk results (co_spawn needs one).
template <class T>
struct Outcome {
  // Empty both after a failure and when a read finds no file; get tells the two apart by checking
  // error first.
  std::optional<T> value;
  std::string error;
  // Lets store answer 507 for a full disk and 500 for other write failures.
  bool no_space = false;
};

http::Response json_reply(int status, const bj::object& body) {
  return http::Response::json(status, bj::serialize(body));
}

http::Response error_reply(int status, std::string_view text) { return json_reply(status, {{"error", text}}); }

// "/1,0a3f…" or "/1,0a3f….jpg" → "1,0a3f…"; nullopt when it is no file id.
std::optional<std::string> fid_of(std::string_view path) {
  if (path.size() < 2 || path[0] != '/') return std::nullopt;
  path.remove_prefix(1);
  // The extension is cut before validation, so what follows the first dot never becomes part of
  // the id.
  if (auto dot = path.find('.'); dot != std::string_view::npos) path = path.substr(0, dot);
  if (!disk::valid_fid(path)) return std::nullopt;
  return std::string(path);
}

// The key of an id this store handed out ("1," + key in hex + 8 hex digits
// of cookie); 0 for any other id.
uint64_t key_of(std::string_view fid) {
  auto comma = fid.find(',');
  // The last 8 digits are the cookie, so at least one more must precede them. In "1,0a12345678"
  // ten characters follow the comma, which leaves "0a", key 10.
  if (comma == std::string_view::npos || fid.size() - comma - 1 <= 8) return 0;
  std::string_view hex_key = fid.substr(comma + 1, fid.size() - comma - 1 - 8);
  uint64_t key = 0;
  auto [end, ec] = std::from_chars(hex_key.data(), hex_key.data() + hex_key.size(), key, 16);
  // The whole key part must be hex; a partial parse or an overflow also gives 0.
  return ec == std::errc{} && end == hex_key.data() + hex_key.size() ? key : 0;
}

std::string hex(uint64_t v, int width) {
  // The width is only a minimum. A 64-bit value needs at most 16 digits, which fits along with the
  // widths of 2 and 8 used here.
  char buf[32];
  std::snprintf(buf, sizeof buf, "%0*llx", width, static_cast<unsigned long long>(v));
  return buf;
}

// 32-bit FNV-1a, used for the eTag of an upload. The unsigned product wraps modulo 2^32 by design,
// and empty content gives the start value, 811c9dc5. Different contents can share a hash, so it
// does not identify them.
uint32_t fnv1a(std::string_view data) {
  uint32_t h = 2166136261u;
  for (unsigned char c : data) h = (h ^ c) * 16777619u;
  return h;
}

}  // namespace

// Shared by the services of both ports, whose requests may run on different threads. Once serving
// starts, mu guards the index, the counters, next_key and random; the modes are atomic and need no
// lock. options and volume_url are set in start beforehand and only read afterwards.
struct State {
  Options options;
  std::string volume_url;  // host:port handed out in assignments
  // Handlers load a mode once on entry, so a later change does not affect a request already past
  // that point, except one held in hang.
  std::atomic<Mode> assign{Mode::normal};
  std::atomic<Mode> volume{Mode::normal};
  std::atomic<Mode> remove{Mode::normal};

  std::mutex mu;
  std::unordered_map<std::string, Object> objects;
  std::size_t bytes = 0;  // of the stored objects
  // Room held by uploads being written to disk.
  std::size_t reserved_bytes = 0;
  // Counts every disk upload in flight, even one replacing an existing id, so the limit check errs
  // towards refusing.
  std::size_t reserved_objects = 0;
  // Starts at 1, which leaves 0 free for key_of to mean that an id carries no usable key.
  uint64_t next_key = 1;

  bool on_disk_store() const { return !options.data_dir.empty(); }
  std::mt19937_64 random{std::random_device{}()};

  // Key 10 with cookie 0x12345678 gives "1,0a12345678". Padding the cookie to exactly 8 digits is
  // what lets key_of split the id by position. The lock covers the generator as well as the
  // counter, since neither may be used by two threads at once.
  std::string new_fid() {
    std::lock_guard lock(mu);
    return "1," + hex(next_key++, 2) + hex(random() & 0xffffffffu, 8);
  }

  // Holds a request while `which` stays "hang", then answers 503.
  asio::awaitable<http::Response> hang(const std::atomic<Mode>& which) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto until = std::chrono::steady_clock::now() + kMaxHang;
    while (which.load() == Mode::hang && std::chrono::steady_clock::now() < until) {
      // Polling with a timer suspends only this request and leaves the thread free. A changed mode
      // is noticed after about 50 ms, and the deadline fixed above ends the wait otherwise.
      timer.expires_after(std::chrono::milliseconds(50));
      co_await timer.async_wait(asio::use_awaitable);
    }
    co_return error_reply(503, "held by the hang mode");
  }

  static http::Response object_reply(const Object& meta, std::string data) {
    http::Response r;
    r.status = 200;
    r.headers.set("content-type", meta.content_type);
    r.headers.set("x-content-type-options", "nosniff");
    // The multipart reader ends a quoted file name at the next quote and a
    // header line at CR LF, so the name can go between quotes as it is.
    if (!meta.name.empty()) r.headers.set("content-disposition", "inline; filename=\"" + meta.name + "\"");
    r.body = std::move(data);
    return r;
  }

  asio::awaitable<http::Response> get(const std::string& fid) {
    Object meta;
    {
      std::lock_guard lock(mu);
      auto it = objects.find(fid);
      if (it == objects.end()) co_return error_reply(404, "not found");
      // The bytes are copied while the lock is held, because another request may erase or replace
      // the entry once it is released.
      if (!on_disk_store()) co_return object_reply(it->second, it->second.data);
      // Only the header fields are copied out; the iterator must not be used after the lock is
      // gone.
      meta = {it->second.size, it->second.content_type, it->second.name, {}};
    }
    auto read = co_await on_disk([dir = options.data_dir, fid] {
      Outcome<std::string> out;
      auto r = disk::read(dir, fid);
      if (!r) out.error = r.error();
      else if (*r) out.value = std::move(**r);
      return out;
    });
    if (!read.error.empty()) {
      std::fprintf(stderr, "davrel_objectstore: %s\n", read.error.c_str());
      co_return error_reply(500, "cannot read the object");
    }
    // Deleted between the look-up and the read.
    if (!read.value) co_return error_reply(404, "not found");
    co_return object_reply(meta, std::move(*read.value));
  }

  asio::awaitable<http::Response> remove_object(const std::string& fid) {
    // The mode is checked before the index is touched, so a simulated failure leaves the object in
    // place.
    Mode m = remove.load();
    if (m == Mode::hang) co_return co_await hang(remove);
    if (m == Mode::error_status) co_return error_reply(500, "delete failed");
    std::size_t size = 0;
    {
      std::lock_guard lock(mu);
      auto it = objects.find(fid);
      if (it == objects.end()) co_return error_reply(404, "not found");
      // Saved before the erase, because the reply reports it and the entry is gone by then.
      size = it->second.size;
      bytes -= size;
      objects.erase(it);
    }
    if (on_disk_store()) {
      auto removed = co_await on_disk([dir = options.data_dir, fid] {
        // The value stays unset here; an empty error is what signals success.
        Outcome<bool> out;
        auto r = disk::remove(dir, fid);
        if (!r) out.error = r.error();
        return out;
      });
      // The id is gone from the index either way; a file left behind is
      // reported and comes back at the next start.
      if (!removed.error.empty()) {
        std::fprintf(stderr, "davrel_objectstore: %s\n", removed.error.c_str());
        co_return error_reply(500, "cannot remove the object");
      }
    }
    co_return json_reply(202, {{"size", size}});
  }

  asio::awaitable<http::Response> assign_fid() {
    Mode m = assign.load();
    switch (m) {
      case Mode::hang:
        co_return co_await hang(assign);
      case Mode::error_body:
        // Status 200 with an error and no fid: a client has to look into the body to notice the
        // failure.
        co_return json_reply(200, {{"error", "No free volumes left!"}});
      case Mode::error_status:
        // A well-formed assignment under an error status: the status decides.
        co_return json_reply(503, {{"fid", new_fid()}, {"url", volume_url}, {"publicUrl", volume_url}, {"count", 1}});
      case Mode::bad_fid:
        // The slashes, dots and question mark would alter the upload path if a client pasted the
        // id into a URL unchecked. No key is used up.
        co_return json_reply(200, {{"fid", "1,0a/../../x?y="}, {"url", volume_url}, {"count", 1}});
      case Mode::bad_url:
        // The id is valid here, but the address has a path and a query where host:port belongs.
        co_return json_reply(200, {{"fid", new_fid()}, {"url", "evil.example/x?"}, {"count", 1}});
      default:
        co_return json_reply(200, {{"fid", new_fid()}, {"url", volume_url}, {"publicUrl", volume_url}, {"count", 1}});
    }
  }

  // Takes any well-formed id, whether or not it was assigned, and overwrites what is stored under
  // it. Simulated faults come first, then the size and form checks, then room is claimed and the
  // content kept.
  asio::awaitable<http::Response> store(const http::Request& req, const std::string& fid) {
    Mode m = volume.load();
    if (m == Mode::hang) co_return co_await hang(volume);
    if (m == Mode::error_status) co_return error_reply(500, "volume failure");
    // Comes before the form checks, so that an oversized upload is answered with 413 and not with
    // a parse error.
    if (req.body_too_large) co_return error_reply(413, "upload too large");
    auto boundary = web::form_data_boundary(req.headers);
    if (!boundary) co_return error_reply(400, "expected a multipart/form-data upload");
    web::MultipartReader reader(req.body, *boundary);
    auto head = reader.next_part();
    if (!head) co_return error_reply(400, head.error());
    // The outer result reports a malformed form, while an empty inner value means that the form
    // ended without a part.
    if (!*head) co_return error_reply(400, "the form has no part");
    auto data = reader.content();
    if (!data) co_return error_reply(400, data.error());
    // data is left empty for now and filled only in the memory case; a missing content type falls
    // back to application/octet-stream.
    Object obj{data->size(), std::string((*head)->content_type.value_or("application/octet-stream")),
               std::string((*head)->file_name.value_or("")), {}};
    // The disk header's limits apply in memory mode too, so both modes accept the same uploads.
    if (obj.content_type.size() > disk::kMaxContentType || obj.name.size() > disk::kMaxFileName)
      co_return error_reply(400, "content type or file name too long");
    std::size_t size = obj.size;
    std::string etag = hex(fnv1a(*data), 8);
    // Copied because obj is moved into the index before the reply is built.
    std::string name = obj.name;
    {
      // Room is reserved before the write (counted in full even when the id
      // is replaced), so concurrent uploads cannot overshoot the bounds.
      std::lock_guard lock(mu);
      auto it = objects.find(fid);
      bool is_new = it == objects.end();
      std::size_t replaced = is_new ? 0 : it->second.size;
      // With a limit of 100, 60 stored, 20 reserved and 10 replaced, an upload of 30 comes to
      // exactly 100 and fits, while 31 is refused. The object limit applies to new ids only, as a
      // replacement adds no entry.
      if (bytes + reserved_bytes - replaced + size > options.max_bytes ||
          (is_new && objects.size() + reserved_objects >= options.max_objects))
        co_return error_reply(507, "store full");
      // The memory case finishes under the same lock as the check, so it needs no reservation.
      if (!on_disk_store()) {
        obj.data = std::string(*data);
        bytes = bytes - replaced + size;
        objects[fid] = std::move(obj);
        co_return json_reply(201, {{"name", name}, {"size", size}, {"eTag", etag}});
      }
      reserved_bytes += size;
      reserved_objects += 1;
    }
    // obj can be captured by reference because it lives in this coroutine's frame, which stays
    // suspended until the write is done.
    auto written = co_await on_disk([dir = options.data_dir, fid, &obj, content = *data] {
      Outcome<bool> out;
      auto r = disk::write(dir, fid, disk::Header{obj.content_type, obj.name, obj.size}, content, &out.no_space);
      if (!r) out.error = r.error();
      return out;
    });
    // Taken again only after the await, so the mutex is not held across a suspension. The
    // reservation is given back first, whether or not the write reported an error.
    std::lock_guard lock(mu);
    reserved_bytes -= size;
    reserved_objects -= 1;
    if (!written.error.empty()) {
      std::fprintf(stderr, "davrel_objectstore: %s\n", written.error.c_str());
      if (written.no_space) co_return error_reply(507, "disk full");
      co_return error_reply(500, "cannot write the object");
    }
    // Looked up afresh because the entry seen before the write may have been deleted or replaced
    // meanwhile; only what is there now may be subtracted.
    if (auto it = objects.find(fid); it != objects.end()) bytes -= it->second.size;
    bytes += size;
    objects[fid] = std::move(obj);
    co_return json_reply(201, {{"name", name}, {"size", size}, {"eTag", etag}});
  }

  http::Response set_modes(const http::Request& req) {
    std::error_code ec;
    // An empty body counts as an empty object and so sets all three modes back to normal.
    auto v = bj::parse(req.body.empty() ? std::string_view("{}") : std::string_view(req.body), ec);
    if (ec || !v.is_object()) return error_reply(400, "expected a JSON object");
    // New modes are collected here and stored only after every key has passed, so a refused
    // request changes nothing.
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
      // Index 0 is assign, which takes every mode. "bad_fid" for "volume", for example, is a known
      // name but still gives 400.
      bool allowed = i == 0 || next[i] == Mode::normal || next[i] == Mode::error_status || next[i] == Mode::hang;
      if (!known || !allowed) return error_reply(400, "unknown mode " + std::string(name) + " for " + keys[i]);
    }
    assign = next[0];
    volume = next[1];
    remove = next[2];
    return json_reply(200, {{"assign", mode_name(next[0])}, {"volume", mode_name(next[1])},
                            {"delete", mode_name(next[2])}});
  }

  // Both numbers are read under one lock, so they match each other. Uploads still being written to
  // disk are not included.
  http::Response stats() {
    std::lock_guard lock(mu);
    return json_reply(200, {{"objects", objects.size()}, {"bytes", bytes}});
  }
};

namespace {

// What both ports answer: reading and deleting objects.
asio::awaitable<std::optional<http::Response>> object_route(State& s, const http::Request& req) {
  // An empty result means that the request is not for an object, and leaves the 404 to the calling
  // service.
  auto fid = fid_of(req.path());
  if (!fid) co_return std::nullopt;
  if (req.method == "GET" || req.method == "HEAD") co_return co_await s.get(*fid);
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
      // A path that is no file id falls through to the 404 below.
      if (auto fid = fid_of(req.path())) co_return co_await s->store(req, *fid);
    }
    if (auto r = co_await object_route(*s, req)) co_return std::move(*r);
    co_return error_reply(404, "not found");
  };
}

std::string host_port(const asio::ip::tcp::endpoint& ep) {
  auto addr = ep.address();
  // An IPv6 address needs brackets to keep its colons apart from the port, as in "[::1]:8334".
  std::string host = addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string();
  return host + ":" + std::to_string(ep.port());
}

}  // namespace

std::string StandIn::master_url() const { return "http://" + master_host_ + ":" + std::to_string(master_port_); }

asio::awaitable<Result<std::shared_ptr<StandIn>, std::string>> StandIn::start(asio::any_io_executor executor,
                                                                             http::IoPool& workers, Options options) {
  // Both ports are bound before the data folder is opened, so an address that cannot be bound is
  // reported without loading the index.
  auto master = co_await http::bind_listener(executor, options.master_address);
  if (!master) co_return unexpected("master " + options.master_address + ": " + master.error());
  auto volume = co_await http::bind_listener(executor, options.volume_address);
  if (!volume) co_return unexpected("volume " + options.volume_address + ": " + volume.error());

  auto state = std::make_shared<State>();
  state->options = options;
  if (state->on_disk_store()) {
    // The index is filled without the lock, as no service has the state yet and this coroutine
    // waits for the work to end.
    auto opened = co_await on_disk([state] {
      Outcome<bool> out;
      auto r = disk::open_dir(
          state->options.data_dir,
          [&](const std::string& fid, disk::Header h) {
            state->bytes += h.size;
            // Keeps new ids clear of loaded ones: after keys 5 and 10 the next is 11, "0b". An id
            // without a usable key yields 1, which changes nothing.
            state->next_key = std::max(state->next_key, key_of(fid) + 1);
            state->objects[fid] = Object{h.size, std::move(h.content_type), std::move(h.name), {}};
          },
          [](const std::string& file, const std::string& why) {
            std::fprintf(stderr, "davrel_objectstore: skipped %s: %s\n", file.c_str(), why.c_str());
          });
      if (!r) out.error = r.error();
      return out;
    });
    if (!opened.error.empty()) co_return unexpected("data folder: " + opened.error);
    if (state->bytes > options.max_bytes || state->objects.size() > options.max_objects)
      std::fprintf(stderr, "davrel_objectstore: %s holds more than the bounds allow; uploads are refused until "
                           "objects are deleted\n", options.data_dir.c_str());
  }
  // Taken from the bound socket, because the configured port may be 0. It must be read before the
  // listener is moved into serve.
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
  // Copied to share the workers; the upload limit set next applies to the volume port only.
  http::ServerOptions volume_opts = master_opts;
  volume_opts.max_body_bytes = options.max_request_bytes;
  // Each service holds its own reference to the state, so serving goes on even when the caller
  // drops the returned StandIn.
  asio::co_spawn(executor, http::serve(std::move(*master), master_service(state), master_opts), asio::detached);
  asio::co_spawn(executor, http::serve(std::move(*volume), volume_service(state), volume_opts), asio::detached);
  co_return self;
}

}  // namespace davrel::objectstore
