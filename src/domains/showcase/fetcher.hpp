#pragma once
// The outbound fetch of user-given web addresses (link previews), on a
// worker pool of its own so that no I/O thread ever waits on a foreign
// server. Each fetch uses a new libcurl handle (no connection, cookie or
// DNS cache is shared) and is bounded:
//
//   - only http and https, also on redirects; at most `max_redirects`;
//   - every address a socket is opened to passes the AddressPolicy (after
//     name resolution, on every redirect);
//   - proxies from the environment are ignored; no content decoding is
//     asked for; no user agent; curl's default `accept: */*`;
//   - the whole fetch, waiting for a free worker included, ends after
//     `timeout`;
//   - at most `max_body_bytes` of the body are kept; a longer body ends the
//     transfer and the prefix is what the caller gets;
//   - at most `workers` fetches run at once and at most `max_waiting` wait
//     for a worker; a fetch beyond that fails at once.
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
#include <vector>

#include "config/config.hpp"
#include "domains/showcase/address_policy.hpp"

namespace davrel::showcase {

struct FetchSettings {
  std::chrono::milliseconds timeout{5000};
  long max_redirects = 3;
  std::size_t max_body_bytes = 2u << 20;
  std::size_t workers = 16;
  std::size_t max_waiting = 1024;
  AddressPolicy policy;

  // The defaults, with the allow list of the settings.
  static FetchSettings from(const config::Config& settings);
};

struct FetchedPage {
  std::string body;                         // at most max_body_bytes
  std::optional<std::string> content_type;  // of the final response
  long status = 0;
};

class Fetcher {
 public:
  explicit Fetcher(FetchSettings settings);
  ~Fetcher();  // fails what waits, lets running fetches end, joins the workers
  Fetcher(const Fetcher&) = delete;
  Fetcher& operator=(const Fetcher&) = delete;

  // GET `url`; none when the fetch fails for any reason (bad address,
  // refused target, network error, time-out, too many redirects).
  boost::asio::awaitable<std::optional<FetchedPage>> fetch(std::string url);

  const FetchSettings& settings() const { return settings_; }

 private:
  using Done = std::function<void(std::optional<FetchedPage>)>;
  struct Job {
    std::string url;
    std::chrono::steady_clock::time_point deadline;
    Done done;
  };
  void submit(std::string url, Done done);
  void work();
  std::optional<FetchedPage> perform(const Job& job) const;

  FetchSettings settings_;
  std::once_flag started_;
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> queue_;
  bool stopping_ = false;
};

}  // namespace davrel::showcase
