#pragma once
// The pull reader under the typed decoder, and the text helpers that the
// encoder and the query decoder share. Internal to src/json.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

namespace davrel::json {
struct DecodeError;
}

namespace davrel::json::detail {

struct Number {
  enum class Kind { u64, i64, f64 } kind;  // i64 only for negative integers
  uint64_t u = 0;
  int64_t i = 0;
  double d = 0;
};

// One step of the path to the value being read: a field name or an index.
struct PathSeg {
  std::string_view name;  // static text from the record's description
  size_t index = 0;
  bool is_index = false;
};

// Reads a JSON text token by token. The typed decoder drives it, so a
// record is filled without building a document, and it sees duplicate
// keys. Every method returns false once an error is recorded; the first
// error wins and reading stops there.
class Reader {
 public:
  explicit Reader(std::string_view text);

  // The next significant character, or '\0' at the end of input.
  char peek();

  bool read_null();
  bool read_bool(bool& out);
  bool read_number(Number& out);
  // Decodes a string into out (replacing its content).
  bool read_string(std::string& out);
  // A string as a view: into the input when it holds no escapes, else into
  // a scratch buffer valid until the next read.
  bool read_string_view(std::string_view& out);

  // '{' consumed here; next_member yields keys until done, consuming the
  // ':' after each key and the ',' / '}' between members.
  bool begin_object();
  bool next_member(bool& first, std::string_view& key, bool& done);
  bool begin_array();
  bool next_element(bool& first, bool& done);

  // Skips one value of any kind, with the same checks as reading it.
  bool skip_value();
  // Reads any value into a document (for pass-through fields).
  bool read_any(boost::json::value& out);
  // Only white space may follow the top-level value.
  bool finish();

  // Errors. Each returns false so callers can `return r.fail...`.
  bool fail_syntax(std::string_view message);
  bool fail_data(std::string message);
  // "invalid type: <what the next value is>, expected <expected>".
  bool fail_invalid_type(std::string_view expected);
  bool fail_invalid_value(std::string_view what, std::string_view expected);

  bool failed() const { return failed_; }
  DecodeError take_error();

  // The path to the value being read; the typed decoder pushes and pops.
  std::vector<PathSeg>& path() { return path_; }

 private:
  bool enter();
  bool literal(std::string_view word);
  bool string_impl(std::string* out, std::string_view* view);
  bool escape(const char*& q, std::string* dst);
  bool unicode_escape(const char*& q, std::string* dst);
  bool hex4(const char*& q, uint32_t& v);
  bool number_impl(Number* out);
  bool key_colon(std::string_view* key);

  const char* begin_;
  const char* p_;
  const char* end_;
  int depth_ = 0;
  bool failed_ = false;
  bool syntax_ = false;
  std::string message_;
  const char* error_pos_ = nullptr;
  std::string scratch_;
  std::vector<PathSeg> path_;
  std::vector<PathSeg> error_path_;
};

// ---- text helpers -------------------------------------------------------

// Appends `s` as a JSON string literal (quotes included). Invalid UTF-8
// becomes U+FFFD so the output is always valid JSON.
void write_string(std::string& out, std::string_view s);
// While set on this thread, write_string appends nothing and adds here the
// bytes it would have written (encoded_size).
extern thread_local std::size_t* t_string_bytes;
// Shortest text that reads back to the same value; null when not finite.
void write_double(std::string& out, double v);
void write_float(std::string& out, float v);
void write_int(std::string& out, int64_t v);
void write_uint(std::string& out, uint64_t v);
void write_value(std::string& out, const boost::json::value& v);

// Scalar text parsing shared by queries and path segments; on failure
// `error` receives the detail and false is returned.
bool parse_signed(std::string_view s, int64_t min, int64_t max, int64_t& out, std::string& error);
bool parse_unsigned(std::string_view s, uint64_t max, uint64_t& out, std::string& error);
bool parse_double(std::string_view s, double& out, std::string& error);
bool parse_bool(std::string_view s, bool& out, std::string& error);

// The unqualified name of a type, from the compiler's own spelling.
std::string_view short_type_name(std::string_view pretty);

}  // namespace davrel::json::detail
