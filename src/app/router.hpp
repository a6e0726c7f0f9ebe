#pragma once
// Assembles the one request service of the process: every route in its
// guard group, the cross-origin layer and the request spans around it.
#include "app/state.hpp"
#include "http/message.hpp"
#include "openapi/docs.hpp"
#include "openapi/document.hpp"
#include "web/frame.hpp"
#include "web/operation.hpp"

#include <functional>
#include <string>
#include <vector>

namespace davrel::app {

struct BuiltRouter {
  http::Service service;
  std::vector<web::RouteInfo> routes;
  // Routes with no entry in the API document: the documentation mounts and
  // the administrators' second path of the changelog list.
  std::vector<openapi::RouteKey> undocumented;
  openapi::Document document;
  // The address a request comes from, as the turns see it (TRUSTED_PROXIES
  // believed): what the server's per-client bounds key on.
  std::function<std::string(const http::Request&)> client_address;
};

BuiltRouter create_router(AppState state, web::Domains domains);

}  // namespace davrel::app
