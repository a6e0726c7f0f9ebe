/*
 * Runs blocking libcurl transfers on worker threads and hands each result back to the coroutine
 * that asked. A call to fetch goes through submit, which stamps a deadline and queues a job; a
 * worker takes it in work, runs it in perform, and the callback posts the page to the caller's
 * executor. The queue and the stop flag are shared under one mutex, while the settings are only
 * read once the workers run. A Fetcher must outlive the start of the coroutines fetch returns,
 * since they reach it through this.
 */
#include "domains/showcase/fetcher.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>

namespace davrel::showcase {

namespace asio = boost::asio;

namespace {

// The state both libcurl callbacks receive as their user pointer. It lives on the stack of
// perform, so it is valid only while that one transfer runs.
struct Transfer {
  const FetchSettings* settings;
  FetchedPage page;
  // Lets perform tell a stop at the size limit from a real write failure, as libcurl reports both
  // as CURLE_WRITE_ERROR.
  bool capped = false;

  static size_t write(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    // The inner min keeps the unsigned subtraction from wrapping. With a limit of 2097152 and
    // 2097000 bytes held, room is 152: a chunk of 1000 adds 152 bytes and ends the transfer, while
    // a chunk of exactly 152 is taken whole and does not set capped.
    size_t room = t->settings->max_body_bytes - std::min(t->settings->max_body_bytes, t->page.body.size());
    t->page.body.append(data, std::min(n, room));
    if (n > room) {
      t->capped = true;
      return 0;  // ends the transfer: the prefix is all that is wanted
    }
    return n;
  }

  static curl_socket_t open_socket(void* user, curlsocktype purpose, curl_sockaddr* addr) {
    auto* t = static_cast<Transfer*>(user);
    // The check uses the very address the next line opens a socket for, so no second look-up can
    // come between the two.
    if (purpose != CURLSOCKTYPE_IPCXN || !t->settings->policy.permits(&addr->addr)) return CURL_SOCKET_BAD;
    return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  }
};

}  // namespace

FetchSettings FetchSettings::from(const config::Config& settings) {
  FetchSettings s;
  s.policy = AddressPolicy::from_setting(settings.link_preview_allow_networks);
  return s;
}

Fetcher::Fetcher(FetchSettings settings) : settings_(std::move(settings)) {}

Fetcher::~Fetcher() {
  std::deque<Job> left;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Taking the queue under the lock leaves the workers nothing to start; the callbacks then run
    // without holding the mutex.
    left.swap(queue_);
  }
  cv_.notify_all();
  for (auto& j : left) j.done(std::nullopt);
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

asio::awaitable<std::optional<FetchedPage>> Fetcher::fetch(std::string url) {
  return asio::async_initiate<const asio::use_awaitable_t<>, void(std::optional<FetchedPage>)>(
      [this](auto handler, std::string url) {
        // The result is handed back on the caller's executor, which keeps
        // work meanwhile.
        auto ex = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        // Done is a std::function and needs a copyable callable, but the handler can only be
        // moved, so a shared pointer carries it.
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        submit(std::move(url), [h, ex](std::optional<FetchedPage> page) {
          // Posting keeps the coroutine from resuming on a worker thread, or inside submit when
          // that refuses the job at once.
          asio::post(ex, [h, page = std::move(page)]() mutable { (*h)(std::move(page)); });
        });
      },
      asio::use_awaitable, std::move(url));
}

void Fetcher::submit(std::string url, Done done) {
  // The workers start with the first fetch, so a Fetcher that is never used has no threads to
  // join.
  std::call_once(started_, [this] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    for (size_t i = 0; i < std::max<size_t>(1, settings_.workers); ++i) threads_.emplace_back([this] { work(); });
  });
  {
    std::lock_guard lock(mu_);
    if (!stopping_ && queue_.size() < settings_.max_waiting) {
      // The deadline is set here, not when a worker starts, so time in the queue counts: after
      // 1200 ms of waiting, 3800 of the default 5000 remain.
      queue_.push_back(Job{std::move(url), std::chrono::steady_clock::now() + settings_.timeout, std::move(done)});
      cv_.notify_one();
      return;
    }
  }
  done(std::nullopt);
}

void Fetcher::work() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // An empty queue after the wait means stopping_ is set; otherwise the predicate would have
      // kept waiting.
      if (queue_.empty()) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    job.done(perform(job));
  }
}

std::optional<FetchedPage> Fetcher::perform(const Job& job) const {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(job.deadline - std::chrono::steady_clock::now());
  // This also keeps a zero from reaching CURLOPT_TIMEOUT_MS, where it would mean no limit.
  if (left.count() <= 0) return std::nullopt;  // the wait for a worker used the whole time

  CURL* easy = curl_easy_init();
  if (!easy) return std::nullopt;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> guard(easy, &curl_easy_cleanup);
  Transfer t{&settings_, {}, false};
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, settings_.max_redirects);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  // Names are looked up on libcurl's resolver thread; a fetch that times out
  // while the look-up hangs leaves it to end by itself rather than holding
  // this worker until getaddrinfo returns.
  curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
  // Through a proxy, open_socket would judge the proxy's address instead of the target's.
  curl_easy_setopt(easy, CURLOPT_PROXY, "");  // an empty proxy also overrides the environment's
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Transfer::open_socket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::write);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  if (curl_easy_setopt(easy, CURLOPT_URL, job.url.c_str()) != CURLE_OK) return std::nullopt;

  CURLcode code = curl_easy_perform(easy);
  // An HTTP error status such as 404 is not a failure here; its page is returned with that status.
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && t.capped)) return std::nullopt;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &t.page.status);
  char* ct = nullptr;
  // The string belongs to the handle, so it is copied before guard frees it; it is null when the
  // response named no type.
  if (curl_easy_getinfo(easy, CURLINFO_CONTENT_TYPE, &ct) == CURLE_OK && ct) t.page.content_type = std::string(ct);
  return std::move(t.page);
}

}  // namespace davrel::showcase
