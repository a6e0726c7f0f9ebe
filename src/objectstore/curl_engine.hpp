#pragma once
// Outgoing HTTP for the object-store client, on libcurl's multi interface.
//
// One dedicated thread per engine runs every transfer of the engine at once
// (curl_multi_poll), so a slow or hung store never holds an I/O thread: a
// caller's coroutine is suspended until its transfer ends, and resumes on
// its own executor. The thread starts with the first request. Connections
// are reused between requests and capped (kMaxConnections); transfers over
// the cap wait inside libcurl for a free connection.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/result.hpp"

namespace davrel::objectstore {

struct HttpFilePart {
  std::string field;         // the part's form field name
  std::string file_name;     // written as is: the caller keeps quotes and control characters out
  std::string content_type;  // written as is: the caller passes a checked media type
  std::string data;
};

struct HttpCall {
  std::string method = "GET";  // GET, DELETE, or POST (with `form`)
  std::string url;
  std::string protocols = "http,https";  // the schemes libcurl may use
  std::optional<HttpFilePart> form;      // POST: a multipart/form-data body of this one part
  std::size_t max_reply_bytes = 0;       // reply body kept up to this size; the rest is dropped
  std::chrono::milliseconds timeout{60'000};  // whole call, connecting included
};

struct HttpReply {
  long status = 0;
  std::string body;
  bool body_truncated = false;  // the reply was longer than max_reply_bytes
};

class CurlEngine {
 public:
  static constexpr long kMaxConnections = 32;

  CurlEngine();
  ~CurlEngine();  // fails what is still in flight, then joins the thread
  CurlEngine(const CurlEngine&) = delete;
  CurlEngine& operator=(const CurlEngine&) = delete;

  // Runs one call. The error is libcurl's description of why the call could
  // not be carried out (an HTTP error status is a reply, not an error).
  boost::asio::awaitable<Result<HttpReply, std::string>> perform(HttpCall call);

 private:
  struct Transfer;
  using Done = std::function<void(Result<HttpReply, std::string>)>;
  void submit(HttpCall call, Done done);
  void run();

  std::once_flag started_;
  std::thread thread_;
  std::mutex mu_;
  std::deque<std::unique_ptr<Transfer>> incoming_;
  bool stopping_ = false;
  void* multi_ = nullptr;  // CURLM*, owned by the engine thread
};

}  // namespace davrel::objectstore
