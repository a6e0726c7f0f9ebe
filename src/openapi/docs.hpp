#pragma once
// Serving the document and its browser page:
//
//   GET /api/openapi.json     200 application/json, the compact document
//   GET /api/docs             303, location /api/docs/
//   GET /api/docs/            200, the page's HTML entry file
//   GET /api/docs/{file}      200, the page file (content type by extension),
//                             404 with an empty body when there is none
//
// The page's start-up script (swagger-initializer.js) is produced per
// request from a template that names the document's address.
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.hpp"
#include "openapi/document.hpp"
#include "web/router.hpp"

namespace davrel::openapi {

struct DocsOptions {
  std::string document_path = "/api/openapi.json";
  std::string page_path = "/api/docs";
};

// The answers of the mount, apart from the router. Immutable once built,
// so request tasks on any thread share one.
class DocsSite {
 public:
  DocsSite(const Document& document, DocsOptions options = {});

  http::Response document() const;
  http::Response redirect() const;
  // `name` is the rest of the path after the page path and "/", still
  // percent-encoded; empty names the HTML entry file.
  http::Response file(std::string_view name) const;
  // The start-up script of the page.
  std::string initializer() const;

 private:
  DocsOptions options_;
  std::shared_ptr<const std::string> json_;   // serialised once: the document never changes
  std::shared_ptr<const std::string> entry_;  // the HTML entry file, titled
  std::map<std::string, std::shared_ptr<const std::string>, std::less<>> files_;  // the other page files
};

// The routes that mount_docs registers, e.g. to name them undocumented
// to check_complete.
std::vector<RouteKey> docs_routes(const DocsOptions& options = {});

// Registers the document and page routes on a group (one without guards:
// both are public).
template <class State>
void mount_docs(web::Group<State>& group, const Document& document, DocsOptions options = {}) {
  auto site = std::make_shared<const DocsSite>(document, options);
  group.get(options.document_path, [site]() { return site->document(); });
  group.get(options.page_path, [site]() { return site->redirect(); });
  group.get(options.page_path + "/", [site]() { return site->file({}); });
  group.get(options.page_path + "/{*file}", [site](const http::Request& req) {
    return site->file(req.path_params.empty() ? std::string_view{} : std::string_view(req.path_params.front().second));
  });
}

}  // namespace davrel::openapi
