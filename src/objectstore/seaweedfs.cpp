/*
 * Stores and deletes objects in SeaweedFS over HTTP and turns each failure into an error text
 * whose prefix names the step that failed. An upload makes two calls in a fixed order: the first
 * asks the configured address for a file id and a volume address, and only when both pass their
 * checks are the contents posted there. Deletion is one call to the configured address. A client's
 * members are set on creation and only read afterwards, and each coroutine holds its own reference
 * to the shared engine while it waits.
 */
#include "objectstore/seaweedfs.hpp"

#include <boost/describe.hpp>

#include <charconv>
#include <cstdlib>

#include "common/media_type.hpp"
#include "json/json.hpp"
#include "objectstore/curl_engine.hpp"

namespace davrel::objectstore {

namespace {

// The store's answer to an assignment; other keys are ignored.
struct AssignResponse {
  std::string fid;
  std::string url;
};
// A member must be named here as well as declared above to be visible through Boost.Describe.
BOOST_DESCRIBE_STRUCT(AssignResponse, (), (fid, url))

// An assignment reply is a small JSON object; anything longer is not one.
constexpr size_t kMaxAssignReplyBytes = 64 * 1024;

bool is_2xx(long status) { return status >= 200 && status < 300; }

// The engine writes a part's file name as is, so bytes that could end the quoted name or start a
// new header line are dropped. Bytes from 0x80 up pass, which keeps UTF-8 names whole; the result
// may be empty.
std::string clean_file_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    // Where char is signed, a UTF-8 byte would be negative and so fall under the 0x20 test below.
    auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\' || u < 0x20 || u == 0x7f) continue;
    out += c;
  }
  return out;
}

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

bool is_valid_fid(std::string_view fid) {
  if (fid.empty() || fid.size() > 128) return false;
  // With "/", "?", "#", "%" and "." all refused, an id stays a single path segment of the URL.
  for (char c : fid)
    if (!is_alnum(c) && c != ',') return false;
  return true;
}

bool is_valid_volume_address(std::string_view url) {
  // The last colon separates the port, so "[::1]:8080" splits into "[::1]" and "8080". Without
  // brackets, "::1:8080" leaves the host "::1", which the name check below refuses for its colons.
  auto colon = url.rfind(':');
  if (colon == std::string_view::npos) return false;
  auto host = url.substr(0, colon);
  auto port = url.substr(colon + 1);
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars stops at the first non-digit without an error, so "80/x" yields 80 and only the end
  // test refuses it. "99999" parses whole and fails the range.
  if (ec != std::errc{} || end != port.data() + port.size() || value == 0 || value > 65535) return false;
  if (host.empty() || host.size() > 255) return false;
  if (host.front() == '[') {
    // Four characters is the length of "[::]", the shortest bracketed IPv6 address.
    if (host.size() < 4 || host.back() != ']') return false;
    for (char c : host.substr(1, host.size() - 2))
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
    return true;
  }
  for (char c : host)
    if (!is_alnum(c) && c != '.' && c != '-') return false;
  return true;
}

SeaweedClient SeaweedClient::create(std::string_view base_url) { return create(base_url, SeaweedOptions{}); }

SeaweedClient SeaweedClient::create(std::string_view base_url, SeaweedOptions options) {
  SeaweedClient c;
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  // The paths appended later begin with "/", so a kept trailing slash would give "//dir/assign".
  c.base_url_ = std::string(base_url);
  c.options_ = options;
  // Each create makes a separate engine with its own connection cap; copy a client to share one.
  c.engine_ = std::make_shared<CurlEngine>();
  return c;
}

boost::asio::awaitable<Result<std::string, std::string>> SeaweedClient::upload(std::string contents,
                                                                               std::string file_name,
                                                                               std::string content_type) const {
  auto engine = engine_;  // the caller's copy of the client may go away while this waits
  const auto timeout = options_.timeout;

  HttpCall assign;
  assign.url = base_url_ + "/dir/assign";
  assign.max_reply_bytes = kMaxAssignReplyBytes;
  assign.timeout = timeout;
  auto reply = co_await engine->perform(std::move(assign));
  if (!reply) co_return unexpected("SeaweedFS assign failed: " + reply.error());
  if (!is_2xx(reply->status)) co_return unexpected("SeaweedFS assign failed: status " + std::to_string(reply->status));
  if (reply->body_truncated) co_return unexpected(std::string("SeaweedFS assign parse failed: reply too long"));
  auto parsed = json::decode<AssignResponse>(reply->body);
  if (!parsed) co_return unexpected("SeaweedFS assign parse failed: " + parsed.error().message);
  // Both values end up in a URL: refuse anything that could change its
  // host, path or query.
  if (!is_valid_fid(parsed->fid)) co_return unexpected(std::string("SeaweedFS assign parse failed: invalid fid"));
  if (!is_valid_volume_address(parsed->url))
    co_return unexpected(std::string("SeaweedFS assign parse failed: invalid volume url"));

  auto media_type = parse_media_type(content_type);
  if (!media_type) co_return unexpected("MIME error: " + media_type.error());

  HttpCall post;
  post.method = "POST";
  post.url = "http://" + parsed->url + "/" + parsed->fid;
  post.protocols = "http";  // volume servers speak plain HTTP
  post.form = HttpFilePart{"file", clean_file_name(file_name), media_type->text(), std::move(contents)};
  // The bound applies to each request, so an upload with the default 60 seconds may take up to
  // 120. max_reply_bytes stays 0 because only this reply's status is used.
  post.timeout = timeout;
  auto stored = co_await engine->perform(std::move(post));
  if (!stored) co_return unexpected("SeaweedFS upload failed: " + stored.error());
  if (!is_2xx(stored->status)) co_return unexpected("SeaweedFS upload failed: status " + std::to_string(stored->status));
  co_return std::move(parsed->fid);
}

boost::asio::awaitable<Result<void, std::string>> SeaweedClient::delete_file(std::string fid) const {
  auto engine = engine_;
  // Ids come from our own rows, which only ever hold ids the store gave;
  // checked anyway, since the id becomes part of the URL.
  if (!is_valid_fid(fid)) co_return unexpected(std::string("SeaweedFS delete failed: invalid fid"));
  HttpCall call;
  call.method = "DELETE";
  call.url = object_url(fid);
  call.timeout = options_.timeout;
  auto reply = co_await engine->perform(std::move(call));
  if (!reply) co_return unexpected("SeaweedFS delete failed: " + reply.error());
  // Gone either way.
  if (reply->status == 404) co_return Result<void, std::string>{};
  if (!is_2xx(reply->status)) co_return unexpected("SeaweedFS delete failed: status " + std::to_string(reply->status));
  co_return Result<void, std::string>{};
}

}  // namespace davrel::objectstore
