#pragma once
// A small object store for development and tests, speaking the
// HTTP protocol the server's object-store client uses:
//
//   master  GET  /dir/assign   {"fid":"1,0a…","url":"127.0.0.1:<volume port>","publicUrl":…,"count":1}
//   volume  POST /{fid}        multipart/form-data; the first part is stored
//                              201 {"name":…,"size":…,"eTag":…}
//   both    GET  /{fid}        the stored bytes with the part's content type
//   both    DELETE /{fid}      202 {"size":…}, 404 when unknown
//
// Control (master only), for tests that need the store to misbehave:
//   POST /__control/mode   {"assign":…,"volume":…,"delete":…}: each key names
//                          a mode; keys left out go back to "normal".
//     assign: normal | error_body | error_status | bad_fid | bad_url | hang
//     volume: normal | error_status | hang        (uploads)
//     delete: normal | error_status | hang
//   GET  /__control/stats  {"objects":…,"bytes":…}
//
// "hang" holds the request without answering until the mode changes (at
// most kMaxHang), then answers 503.
//
// With a data folder the objects are files in it (disk.hpp) and survive a
// restart; memory then holds only an index entry per object (its id, size,
// content type and file name) and the uploads and downloads in flight, each
// at most `max_request_bytes`. Without one they live in memory. Either way
// `max_bytes` bounds the stored bytes and `max_objects` their number; an
// upload past either answers 507.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/result.hpp"
#include "http/server.hpp"

namespace davrel::objectstore {

inline constexpr std::chrono::seconds kMaxHang{300};

struct Options {
  std::string master_address = "127.0.0.1:8333";  // host:port; port 0 picks a free one
  std::string volume_address = "127.0.0.1:8334";
  std::size_t max_bytes = std::size_t{512} << 20;        // all contents together
  std::size_t max_objects = 1'000'000;
  std::size_t max_request_bytes = std::size_t{64} << 20;  // one upload
  // Where the objects are kept; empty keeps them in memory only.
  std::string data_dir;
};

struct State;

class StandIn {
 public:
  // Binds both ports on `executor` and serves them, connections running on
  // `workers`, until the executor's context stops.
  static boost::asio::awaitable<Result<std::shared_ptr<StandIn>, std::string>> start(
      boost::asio::any_io_executor executor, http::IoPool& workers, Options options);

  std::uint16_t master_port() const { return master_port_; }
  std::uint16_t volume_port() const { return volume_port_; }
  // "http://127.0.0.1:<master port>".
  std::string master_url() const;

 private:
  std::shared_ptr<State> state_;
  std::string master_host_;
  std::uint16_t master_port_ = 0;
  std::uint16_t volume_port_ = 0;
};

}  // namespace davrel::objectstore
