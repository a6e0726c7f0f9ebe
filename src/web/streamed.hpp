#pragma once
// Lists answered as their rows arrive from the database: a JSON array of
// records written a piece at a time, so that a list of any length holds a
// batch of rows and one output piece, never the whole list (its bounds and
// framing: docs/bounds.md, "Lists").
//
//   awaitable<AppResult<Streamed<MemberResponse>>> list_members(…) {
//     DAVREL_CO_TRY_BIND(rows, co_await pg::stream_all<MemberResponse>(st.db, sql::kMembers, vantle_id));
//     co_return co_await stream_list(std::move(*rows));
//   }
//
// A list that fits one piece is one whole answer with its content-length;
// a longer one sends its first piece and the rest as a BodyStream. Its
// statement (sent with the first batch, see pg::stream_all) runs once the
// router prepares the answer (http::Response::prepare), never for HEAD.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/logging.hpp"
#include "error/app_error.hpp"
#include "http/message.hpp"
#include "json/json.hpp"
#include "pg/stream.hpp"

namespace davrel::web {

// A reply: a JSON array of T written as its rows arrive. The API document
// describes it as an array of T.
template <class T>
struct Streamed {
  http::Response response;
};

// The size of the pieces a streamed list is written in: a list whose JSON
// fits one is answered whole.
inline constexpr std::size_t kListPiece = 64 * 1024;

template <class T>
http::Response to_response(Streamed<T>&& reply) {
  return std::move(reply.response);
}

namespace detail {

// Records on their way into a list's text.
template <class T>
struct Records {
  std::vector<T> batch;
  std::size_t next = 0;  // the first of `batch` not written
  bool any = false;      // a record was written (the next needs a comma)

  // Writes records into `out` until it holds a piece: true when all of
  // `batch` is in and `out` has room for more.
  bool write(std::string& out) {
    while (next < batch.size()) {
      if (out.size() >= kListPiece) return false;
      if (any) out += ',';
      any = true;
      json::encode_to(out, batch[next++]);
    }
    return out.size() < kListPiece;
  }
};

// What a list being streamed holds between its pieces.
template <class T, class Row, class Shape>
struct ListState {
  ListState(pg::TypedStream<Row> r, Shape s) : rows(std::move(r)), shape(std::move(s)) {}
  std::optional<pg::TypedStream<Row>> rows;  // reset as soon as the answer ends or breaks
  Shape shape;
  Records<T> records;
};

// Writes records into `out` until it holds a piece or the list is over
// (then with its closing bracket): true when over.
template <class T, class Row, class Shape>
boost::asio::awaitable<AppResult<bool>> fill(ListState<T, Row, Shape>& st, std::string& out) {
  while (st.records.write(out)) {
    st.records.batch.clear();
    st.records.next = 0;
    auto rows = co_await st.rows->next();
    if (!rows) co_return err(AppError(std::move(rows).error()));
    if (rows->empty()) {
      st.rows.reset();  // back to the pool
      out += ']';
      co_return true;
    }
    auto records = co_await st.shape(std::move(*rows));
    if (!records) co_return err(std::move(records).error());
    st.records.batch = std::move(*records);
  }
  co_return false;
}

// The rest of the list, a piece at a time into the sink.
template <class T, class Row, class Shape>
boost::asio::awaitable<bool> send_rest(std::shared_ptr<ListState<T, Row, Shape>> st, http::BodySink& sink) {
  std::string piece;
  piece.reserve(kListPiece);
  for (;;) {
    piece.clear();
    auto over = co_await fill(*st, piece);
    if (!over) {
      // The status line is gone: the answer can only break. Logged as the
      // route would have logged its error.
      static const auto log = logging::get("davrel_server::error");
      const auto& e = over.error();
      log->error("List answer broken after its first bytes ({} {}): {}", e.status(),
                 e.kind() == AppError::Kind::Database ? "database error" : "error", e.message());
      st->rows.reset();
      co_return false;
    }
    // The piece goes at once or not at all: the producer holds a database
    // connection, which waits for the database only.
    if (!co_await sink.put_now(piece)) {
      st->rows.reset();  // nobody takes the rest: the statement is abandoned, its connection given back
      co_return false;
    }
    if (*over) co_return true;
  }
}

// The first piece of the list (its first rows read): the whole answer
// when the list fits it, else with the rest as its stream.
template <class T, class Row, class Shape>
boost::asio::awaitable<AppResult<http::Response>> begin(std::shared_ptr<ListState<T, Row, Shape>> st) {
  std::string first;
  first.reserve(256);
  first += '[';
  auto over = co_await fill(*st, first);
  if (!over) co_return err(std::move(over).error());
  auto r = http::Response::json(200, std::move(first));
  if (!*over) r.stream = [st](http::BodySink& sink) { return send_rest(st, sink); };
  co_return r;
}

template <class T>
auto as_they_are() {
  // By value: the coroutine keeps its own records, never a reference to
  // the caller's.
  return [](std::vector<T> records) -> boost::asio::awaitable<AppResult<std::vector<T>>> {
    co_return std::move(records);
  };
}

}  // namespace detail

// The rows as a JSON array of T. `shape(std::vector<Row>&&)` ->
// awaitable<AppResult<std::vector<T>>> makes the records of a batch; it is
// kept until the last batch, so it owns what it uses. The rows are read
// when the router prepares the answer: an error before the first byte is
// the outcome then (answered as any route's error); one after it is logged
// and breaks the answer.
template <class T, class Row, class Shape>
boost::asio::awaitable<AppResult<Streamed<T>>> stream_list(pg::TypedStream<Row> rows, Shape shape) {
  auto st = std::make_shared<detail::ListState<T, Row, Shape>>(std::move(rows), std::move(shape));
  auto r = http::Response::json(200, {});
  r.prepare = [st](http::Response& res) -> boost::asio::awaitable<void> {
    auto begun = co_await detail::begin(st);
    if (!begun) {
      res = std::move(begun).error().into_response();
      co_return;
    }
    res.body = std::move(begun->body);
    res.stream = std::move(begun->stream);
  };
  co_return Streamed<T>{std::move(r)};
}

template <class T>
boost::asio::awaitable<AppResult<Streamed<T>>> stream_list(pg::TypedStream<T> rows) {
  return stream_list<T>(std::move(rows), detail::as_they_are<T>());
}

// The same with its first piece read now, for a route that builds its own
// answer around a list: an error before the first byte is the outcome.
template <class T, class Row, class Shape>
boost::asio::awaitable<AppResult<Streamed<T>>> stream_list_now(pg::TypedStream<Row> rows, Shape shape) {
  auto st = std::make_shared<detail::ListState<T, Row, Shape>>(std::move(rows), std::move(shape));
  auto begun = co_await detail::begin(st);
  if (!begun) co_return err(std::move(begun).error());
  co_return Streamed<T>{std::move(*begun)};
}

template <class T>
boost::asio::awaitable<AppResult<Streamed<T>>> stream_list_now(pg::TypedStream<T> rows) {
  return stream_list_now<T>(std::move(rows), detail::as_they_are<T>());
}

// A page of rows read whole (a few hundred bounded rows at most, read in
// one statement that may share the pool's pipeline), its text written in
// pieces as a streamed list's is.
template <class T>
Streamed<T> stream_page(std::vector<T> rows) {
  auto page = std::make_shared<detail::Records<T>>(detail::Records<T>{std::move(rows)});
  std::string first;
  first.reserve(256);
  first += '[';
  auto r = http::Response::json(200, std::move(first));
  if (page->write(r.body)) {
    r.body += ']';
    return Streamed<T>{std::move(r)};
  }
  r.stream = [page](http::BodySink& sink) -> boost::asio::awaitable<bool> {
    std::string piece;
    piece.reserve(kListPiece);
    for (;;) {
      piece.clear();
      const bool over = page->write(piece);
      if (over) piece += ']';
      if (!co_await sink.put(piece)) co_return false;
      if (over) co_return true;
    }
  };
  return Streamed<T>{std::move(r)};
}

}  // namespace davrel::web
