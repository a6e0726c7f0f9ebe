/*
 * Runs HTTP calls through libcurl on one worker thread per engine and hands each outcome back to
 * the awaiting coroutine. perform() wraps the coroutine's handler in a callback, submit() queues
 * the call under mu_ and wakes the worker, and run() adds it to the multi handle, drives it and
 * reports a reply or an error text. The first submit() starts the worker; the destructor stops and
 * joins it, and calls still pending then fail with a shut-down message. Callbacks may run on the
 * worker, so perform() posts the outcome to the caller's executor.
 */
#include "objectstore/curl_engine.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <vector>

namespace davrel::objectstore {

namespace asio = boost::asio;

// curl keeps raw pointers to this object and reads the form data in place, so a Transfer must stay
// at one address while its easy handle lives; it is passed around by unique_ptr for that reason.
struct CurlEngine::Transfer {
  HttpCall call;
  Done done;
  CURL* easy = nullptr;
  curl_mime* mime = nullptr;
  curl_slist* headers = nullptr;
  HttpReply reply;
  size_t sent = 0;  // read position in call.form->data
  char error[CURL_ERROR_SIZE] = {};

  // The easy handle goes first because it still refers to the form and the header list.
  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (mime) curl_mime_free(mime);
    if (headers) curl_slist_free_all(headers);
  }

  // Keeps at most max_reply_bytes of the body. With a limit of 10 and 8 bytes stored, a chunk of 5
  // leaves room for 2: two bytes are appended, body_truncated is set and 5 is returned. A smaller
  // return value would make curl abort the transfer.
  static size_t write_reply(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    size_t room = t->call.max_reply_bytes - std::min(t->call.max_reply_bytes, t->reply.body.size());
    if (n > room) t->reply.body_truncated = true;
    t->reply.body.append(data, std::min(n, room));
    return n;  // the rest is read and dropped, so the connection stays usable
  }

  // Copies the next piece of the form data; once sent reaches the end it returns 0, which tells
  // curl the part is complete.
  static size_t read_part(char* buffer, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::string& data = t->call.form->data;
    size_t n = std::min(size * count, data.size() - t->sent);
    std::memcpy(buffer, data.data() + t->sent, n);
    t->sent += n;
    return n;
  }

  // Lets curl rewind the part when it has to send the body again, for instance after a reused
  // connection turned out dead. An offset equal to the size is accepted and means end of data.
  static int seek_part(void* user, curl_off_t offset, int origin) {
    auto* t = static_cast<Transfer*>(user);
    if (origin != SEEK_SET || offset < 0 || static_cast<size_t>(offset) > t->call.form->data.size())
      return CURL_SEEKFUNC_CANTSEEK;
    t->sent = static_cast<size_t>(offset);
    return CURL_SEEKFUNC_OK;
  }

  // Sets the handle up; the error is a description when that fails.
  std::optional<std::string> prepare() {
    easy = curl_easy_init();
    if (!easy) return "cannot create a transfer";
    // run() gets back from a finished easy handle to its Transfer through this pointer.
    curl_easy_setopt(easy, CURLOPT_PRIVATE, this);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error);
    // Keeps curl from using signals for time-outs, which would be unsafe in a process with several
    // threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, call.protocols.c_str());
    // A redirect is returned to the caller as an ordinary reply with its 3xx status.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    // curl reads a total time-out of 0 as no limit, so zero and negative values become 1 ms.
    long ms = static_cast<long>(std::max<std::chrono::milliseconds::rep>(1, call.timeout.count()));
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, ms);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, ms);
    // libcurl looks names up on a thread of its own (the threaded resolver).
    // A transfer that times out while that look-up hangs would otherwise
    // wait for it when removed, holding this thread, and every other
    // transfer with it, until getaddrinfo returns; with this the look-up is
    // left to end by itself.
    curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::write_reply);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    if (curl_easy_setopt(easy, CURLOPT_URL, call.url.c_str()) != CURLE_OK) return "invalid URL";
    if (call.method == "DELETE") {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "DELETE");
    } else if (call.method == "POST" && call.form) {
      mime = curl_mime_init(easy);
      curl_mimepart* part = curl_mime_addpart(mime);
      if (!mime || !part) return "cannot build the form";
      curl_mime_name(part, call.form->field.c_str());
      curl_mime_filename(part, call.form->file_name.c_str());
      curl_mime_type(part, call.form->content_type.c_str());
      // The data is not copied: curl pulls it through read_part() during the transfer, and the
      // size given here lets it announce the length up front.
      curl_mime_data_cb(part, static_cast<curl_off_t>(call.form->data.size()), &Transfer::read_part,
                        &Transfer::seek_part, nullptr, this);
      curl_easy_setopt(easy, CURLOPT_MIMEPOST, mime);
      // The store answers at once; waiting for "100 Continue" only costs a
      // round trip.
      headers = curl_slist_append(nullptr, "Expect:");
      // curl does not copy the list, so it is kept in the Transfer until the destructor frees it.
      curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    } else if (call.method != "GET") {
      // GET needs no option because it is curl's default. A POST without a form also ends up here.
      return "unsupported method " + call.method;
    }
    return std::nullopt;
  }

  // The error buffer has the more specific text but can stay empty, in which case the general text
  // for the code is used.
  std::string describe(CURLcode code) const {
    if (error[0]) return error;
    return curl_easy_strerror(code);
  }
};

namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

CurlEngine::CurlEngine() = default;

CurlEngine::~CurlEngine() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  if (thread_.joinable()) {
    // Ends a curl_multi_poll() in progress, which could otherwise delay the join by up to a
    // second.
    if (multi_) curl_multi_wakeup(static_cast<CURLM*>(multi_));
    thread_.join();
  }
  // Never started, or stopped before taking these.
  for (auto& t : incoming_) t->done(unexpected(std::string("object-store client shut down")));
  // Comes after the join, when the worker no longer uses the multi handle and has released its
  // easy handles.
  if (multi_) curl_multi_cleanup(static_cast<CURLM*>(multi_));
}

asio::awaitable<Result<HttpReply, std::string>> CurlEngine::perform(HttpCall call) {
  return asio::async_initiate<const asio::use_awaitable_t<>, void(Result<HttpReply, std::string>)>(
      [this](auto handler, HttpCall call) {
        // Completion runs on the caller's executor, which must not run out
        // of work meanwhile.
        auto ex = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        submit(std::move(call), [h, ex](Result<HttpReply, std::string> outcome) {
          asio::post(ex, [h, outcome = std::move(outcome)]() mutable { (*h)(std::move(outcome)); });
        });
      },
      asio::use_awaitable, std::move(call));
}

void CurlEngine::submit(HttpCall call, Done done) {
  // Starts the worker on first use, so an engine that is never asked for anything costs no thread.
  // If the multi handle cannot be created, this is not tried again and later calls fail below.
  std::call_once(started_, [this] {
    global_init();
    multi_ = curl_multi_init();
    if (multi_) {
      // Transfers beyond this number wait inside curl for a free connection, and their time-out
      // keeps running meanwhile.
      curl_multi_setopt(static_cast<CURLM*>(multi_), CURLMOPT_MAX_TOTAL_CONNECTIONS, kMaxConnections);
      curl_multi_setopt(static_cast<CURLM*>(multi_), CURLMOPT_MAXCONNECTS, kMaxConnections);
      thread_ = std::thread([this] { run(); });
    }
  });
  if (!multi_) {
    done(unexpected(std::string("cannot start the HTTP client")));
    return;
  }
  auto t = std::make_unique<Transfer>();
  t->call = std::move(call);
  t->done = std::move(done);
  {
    std::lock_guard lock(mu_);
    if (stopping_) {
      t->done(unexpected(std::string("object-store client shut down")));
      return;
    }
    incoming_.push_back(std::move(t));
  }
  // May be called from any thread, unlike the rest of the multi interface. A wake-up sent while
  // the worker is not polling makes its next poll return at once, so the new transfer is not left
  // waiting.
  curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

void CurlEngine::run() {
  auto* multi = static_cast<CURLM*>(multi_);
  // Owns the transfers curl is working on, keyed by the same pointer that CURLOPT_PRIVATE carries.
  std::unordered_map<Transfer*, std::unique_ptr<Transfer>> active;
  for (;;) {
    std::deque<std::unique_ptr<Transfer>> fresh;
    bool stop;
    {
      // Queue and stop flag are read under one lock: submit() refuses calls once stopping_ is set,
      // so when stop is seen, fresh holds the last of them. Callbacks and curl then run without
      // the lock.
      std::lock_guard lock(mu_);
      fresh.swap(incoming_);
      stop = stopping_;
    }
    if (stop) {
      for (auto& t : fresh) t->done(unexpected(std::string("object-store client shut down")));
      for (auto& [p, t] : active) {
        // An easy handle must leave the multi handle before it is cleaned up, which happens when
        // active is destroyed on return.
        curl_multi_remove_handle(multi, t->easy);
        t->done(unexpected(std::string("object-store client shut down")));
      }
      return;
    }
    for (auto& t : fresh) {
      if (auto why = t->prepare()) {
        // A transfer that fails here never enters active and is freed together with fresh.
        t->done(unexpected(std::move(*why)));
        continue;
      }
      if (curl_multi_add_handle(multi, t->easy) != CURLM_OK) {
        t->done(unexpected(std::string("cannot start the transfer")));
        continue;
      }
      Transfer* p = t.get();
      active.emplace(p, std::move(t));
    }
    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Transfer* p = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&p));
      // The result is copied first because removing the handle invalidates msg.
      CURLcode code = msg->data.result;
      curl_multi_remove_handle(multi, msg->easy_handle);
      auto it = active.find(p);
      if (it == active.end()) continue;
      // Taking ownership before the erase keeps the reply and error buffer alive until done has
      // been called.
      auto t = std::move(it->second);
      active.erase(it);
      if (code != CURLE_OK) {
        t->done(unexpected(t->describe(code)));
      } else {
        // Any HTTP status counts as success here: a 404 arrives as a reply with status 404, and
        // only failures of the transfer itself become errors.
        curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &t->reply.status);
        t->done(std::move(t->reply));
      }
    }
    // Sleeps until a socket is ready, a curl timer is due, a wake-up arrives or a second has
    // passed.
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
}

}  // namespace davrel::objectstore
