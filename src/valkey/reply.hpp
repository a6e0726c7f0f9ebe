#pragma once
// One reply of the Redis protocol (RESP2) as a plain value.
#include <string>
#include <string_view>
#include <vector>

namespace davrel::valkey {

struct Reply {
  enum class Type { nil, integer, string, status, array, error };
  Type type = Type::nil;
  long long integer = 0;
  std::string str;              // bulk string, status text or error text
  std::vector<Reply> elements;  // array

  static Reply nil() { return Reply{}; }
  static Reply of_integer(long long v) { return Reply{Type::integer, v, {}, {}}; }
  static Reply of_string(std::string s) { return Reply{Type::string, 0, std::move(s), {}}; }
  static Reply of_status(std::string s) { return Reply{Type::status, 0, std::move(s), {}}; }
  static Reply of_error(std::string s) { return Reply{Type::error, 0, std::move(s), {}}; }
  static Reply of_array(std::vector<Reply> v) { return Reply{Type::array, 0, {}, std::move(v)}; }

  bool is_nil() const { return type == Type::nil; }
  bool is_integer() const { return type == Type::integer; }
  // Bulk strings and status replies both carry text.
  bool is_string() const { return type == Type::string || type == Type::status; }
  bool is_array() const { return type == Type::array; }
  bool is_error() const { return type == Type::error; }

  friend bool operator==(const Reply&, const Reply&) = default;
};

std::string_view type_name(Reply::Type t);

}  // namespace davrel::valkey
