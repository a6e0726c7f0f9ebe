#include "http/message.hpp"

#include <boost/beast/http/status.hpp>

namespace davrel::http {

std::string_view reason_phrase(int status) {
  namespace bhttp = boost::beast::http;
  switch (status) {
    case 103: return "Early Hints";
    case 418: return "I'm a teapot";
    // Codes that proxies log but never send: no standard phrase.
    case 444:
    case 499:
    case 599: return "";
  }
  const auto known = bhttp::int_to_status(static_cast<unsigned>(status));
  return known == bhttp::status::unknown ? std::string_view() : std::string_view(bhttp::obsolete_reason(known));
}

}  // namespace davrel::http
