#pragma once
// A small router shaped like the server's: three guard groups, a shared
// path, a literal beside a parameter, and dummy handlers that echo what
// they received.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/describe.hpp>

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

#include "common/uuid.hpp"
#include "error/app_error.hpp"
#include "http/message.hpp"
#include "web/router.hpp"

namespace webtest {

using boost::asio::awaitable;
using davrel::AppError;
using davrel::AppResult;
using davrel::Uuid;
namespace http = davrel::http;
namespace web = davrel::web;

struct TestState {
  std::string name = "the-state";
  int pool = 7;
};
struct Pool {
  int id;
};
struct Caller {
  std::string name;
};

// What a dummy handler answers: which handler ran, with what.
struct Echo {
  std::string handler;
  std::string arg;
};
BOOST_DESCRIBE_STRUCT(Echo, (), (handler, arg))

struct Paging {
  std::optional<int64_t> page;
  std::optional<int64_t> limit;
};
BOOST_DESCRIBE_STRUCT(Paging, (), (page, limit))

struct UpdateRequest {
  std::string name;
};
BOOST_DESCRIBE_STRUCT(UpdateRequest, (), (name))

}  // namespace webtest

template <>
struct davrel::web::FromState<webtest::TestState, webtest::Pool> {
  static webtest::Pool get(const webtest::TestState& s) { return webtest::Pool{s.pool}; }
};
template <>
struct davrel::web::FromExtensions<webtest::Caller> : std::true_type {};

namespace webtest {

inline const web::Domains kDomains{"davrel.example", "chat.example", "davrel.app"};

// The guard of the signed-in groups: "Bearer alice" signs alice in.
web::Middleware require_caller();
// The administrator guard: only "root" passes.
web::Middleware require_root();
// Counts handler runs, so tests can tell that a refused request ran none.
int& handler_runs();

http::Service make_test_service();

http::Request request(std::string method, std::string target,
                      std::initializer_list<std::pair<std::string, std::string>> headers = {},
                      std::string body = {});

// Runs one request through a service to completion.
http::Response call(const http::Service& service, http::Request req);

}  // namespace webtest
