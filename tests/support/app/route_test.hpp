#pragma once
// The base of the route suites' fixtures: the reply bodies a test compares
// with, written the way the server writes them.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>
#include <string_view>

#include "http/message.hpp"

namespace davrel::test {

class RouteTest : public ::testing::Test {
 protected:
  // {"error": text}, the body of a refusal.
  static std::string error_body(std::string_view text) {
    return boost::json::serialize(boost::json::object{{"error", text}});
  }
  // {"message": text}, the body of a plain acknowledgement.
  static std::string message_body(std::string_view text) {
    return boost::json::serialize(boost::json::object{{"message", text}});
  }
  static boost::json::value json(const http::Response& r) { return boost::json::parse(r.body); }
};

}  // namespace davrel::test
