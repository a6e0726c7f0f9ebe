/*
 * Turns AppErrors into responses and compares status, body and headers with literal values. Client
 * errors must show their own message as escaped JSON, while server errors must answer one fixed
 * 500 body and put the cause in the log. To see that log, the second test hangs its own sink on
 * the named logger, so the order clear, respond, flush, compare matters there.
 */
#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>

#include <sstream>
#include <string_view>

#include "common/logging.hpp"
#include "error/app_error.hpp"

using davrel::AppError;

TEST(AppError, ClientErrorsCarryTheirMessage) {
  struct Case {
    AppError e;
    int status;
    const char* body;
  } cases[] = {
      {AppError::not_found("Vantle not found"), 404, R"({"error":"Vantle not found"})"},
      // A view that is not the whole of its text: only the view is copied.
      {AppError::not_found(std::string_view("Vantle not found, really").substr(0, 16)), 404,
       R"({"error":"Vantle not found"})"},
      {AppError::bad_request("a \"quoted\" \\ back\nslash"), 400, R"({"error":"a \"quoted\" \\ back\nslash"})"},
      {AppError::unauthorized(""), 401, R"({"error":""})"},
      {AppError::forbidden("Insufficient permissions"), 403, R"({"error":"Insufficient permissions"})"},
      {AppError::conflict("Slug already taken"), 409, R"({"error":"Slug already taken"})"},
  };
  for (auto& c : cases) {
    auto r = std::move(c.e).into_response();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.headers.get("content-type"), "application/json");
    EXPECT_EQ(r.headers.size(), 1u);
  }
  // 10 characters before the message, 16 in it and 2 after it make 28.
  EXPECT_EQ(AppError::not_found("Vantle not found").into_response().body.size(), 28u);
}

TEST(AppError, ServerErrorsHideTheCauseAndLogIt) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  auto log = davrel::logging::get("davrel_server::error");
  log->sinks().push_back(sink);
  // Level, logger name and message only: with no time in the line, it can be compared whole.
  sink->set_pattern("%l %n: %v");
  struct Case {
    AppError e;
    const char* line;
  } cases[] = {
      {AppError::internal("Valkey GET error: refused"), "error davrel_server::error: Internal error: Valkey GET error: refused"},
      {AppError(davrel::pg::Error::make(davrel::pg::Error::Kind::no_row, "no rows returned")),
       "error davrel_server::error: Database error: no rows returned"},
      {AppError::migration("migration 7 was previously applied but is missing in the resolved migrations"),
       "error davrel_server::error: Migration error: migration 7 was previously applied but is missing in the resolved migrations"},
  };
  for (auto& c : cases) {
    // Drops the line of the case before, so the comparison below sees this case's output alone.
    out.str("");
    auto r = std::move(c.e).into_response();
    davrel::logging::flush();
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, R"({"error":"Internal server error"})");
    EXPECT_EQ(out.str(), std::string(c.line) + "\n");
  }
  // The last case's line must go first, or the empty check below would fail on it.
  out.str("");
  (void)AppError::forbidden("no").into_response();
  davrel::logging::flush();
  EXPECT_EQ(out.str(), "");
  // The sink writes to the local stream, so it has to leave the logger before the test ends;
  // pop_back relies on it still being the last one.
  log->sinks().pop_back();
}
