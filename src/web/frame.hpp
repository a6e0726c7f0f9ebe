#pragma once
// The outer layers every answer passes through: the request span (outermost)
// and the cross-origin rules, around the route table.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "http/message.hpp"
#include "web/route_table.hpp"

namespace davrel::web {

// The product's domains, from deployment settings.
using Domains = config::Domains;

// The local development front end, accepted as exactly this text.
inline constexpr std::string_view kDevOrigin = "http://localhost:5173";

// Whether a request's `origin` value may read the answer. Looks at the text
// only (no URL parsing, no case folding) and does not allocate.
bool is_allowed_origin(std::string_view value, const Domains& domains) noexcept;

// Whether a request that the session cookie authenticates may act for the
// page its `origin` names: an allowed origin, or, while no chat domain is set
// (the cookie is then host-only, kept for the server's own host alone), a
// page of the server itself: `http://` or `https://` and the request's own
// `host` value, byte for byte. A page cannot choose the `host` its browser
// sends, so another site's page never passes as the server's own.
bool is_cookie_origin_allowed(std::string_view origin, std::optional<std::string_view> host,
                              const Domains& domains) noexcept;

// Wraps a finished table: OPTIONS is answered by the cross-origin layer
// before routing; every answer gets the cross-origin headers and is logged
// in its span under `logging::kSpanTarget`, its target as the table's
// loggable_target shows it.
http::Service make_service(std::shared_ptr<const RouteTable> table, Domains domains);

}  // namespace davrel::web
