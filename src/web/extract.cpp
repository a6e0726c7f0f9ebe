/*
 * Builds the response for a refused handler input and decides whether a Content-Type header names
 * JSON. The header check splits the value at semicolons and validates each piece before it
 * compares the media type, so a malformed parameter refuses even application/json.
 */
#include "web/extract.hpp"

#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

#include "common/http_token.hpp"

namespace davrel::web {
namespace {

using http_token::is_token;
using http_token::trim_ows;

// `name=value` with a token name and a token or quoted-string value.
bool is_parameter(std::string_view p) {
  size_t eq = p.find('=');
  if (eq == std::string_view::npos || !is_token(p.substr(0, eq))) return false;
  std::string_view v = p.substr(eq + 1);
  // The size test stops a lone quote from counting as both the opening and the closing one.
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') return true;
  return is_token(v);
}

}  // namespace

// Works on a copy, so the refusal stays usable; the rvalue overload moves the message out.
http::Response Refusal::response() const& { return Refusal(*this).response(); }

http::Response Refusal::response() && {
  if (form == Form::text) return http::Response::text(status, std::move(message));
  std::string body = "{\"error\":";
  // Serialising adds the quotes and escapes, so a double quote in the message cannot end the JSON
  // string early.
  body += boost::json::serialize(boost::json::string(message));
  body += '}';
  return http::Response::json(status, std::move(body));
}

bool is_json_content_type(const http::Headers& headers) {
  auto value = headers.get("content-type");
  if (!value) return false;
  if (!http::is_visible_ascii(*value)) return false;
  std::string_view rest = *value;
  size_t semi = rest.find(';');
  std::string_view essence = trim_ows(rest.substr(0, semi));
  size_t slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view type = essence.substr(0, slash);
  std::string_view subtype = essence.substr(slash + 1);
  if (!is_token(type) || !is_token(subtype)) return false;
  while (semi != std::string_view::npos) {
    rest = rest.substr(semi + 1);
    semi = rest.find(';');
    std::string_view p = trim_ows(rest.substr(0, semi));
    if (p.empty() && semi == std::string_view::npos) break;  // a trailing ";"
    // An empty piece before another semicolon, as in "application/json;;a=b", has no '=' and is
    // refused here.
    if (!is_parameter(p)) return false;
  }
  if (!http::iequals(type, "application")) return false;
  if (http::iequals(subtype, "json")) return true;
  // The last '+' starts the suffix: "a+b+json" matches, while "+json" fails because nothing
  // precedes the plus.
  size_t plus = subtype.rfind('+');
  return plus != std::string_view::npos && plus > 0 && http::iequals(subtype.substr(plus + 1), "json");
}

}  // namespace davrel::web
