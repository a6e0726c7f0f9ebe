/*
 * Answers requests for the API document and its browser page from memory. The constructor does the
 * costly work once: it serialises the document, copies the page files into shared buffers and puts
 * the API's title into the entry page. After that the methods only read the members; the redirect
 * and the start-up script are built per request, while the other successful answers hand out the
 * shared buffers.
 */
#include "openapi/docs.hpp"

#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

#include <utility>

#include "json/json.hpp"
#include "openapi/page_files.hpp"

namespace davrel::openapi {

namespace {

constexpr std::string_view kEntryFile = "index.html";
constexpr std::string_view kInitializerFile = "swagger-initializer.js";

// The page's start-up script; {{document}} becomes the document address as
// a JavaScript string literal.
constexpr std::string_view kInitializerTemplate = R"(window.onload = function () {
  window.ui = SwaggerUIBundle({
    url: {{document}},
    dom_id: "#swagger-ui",
    deepLinking: true,
    persistAuthorization: true,
    presets: [SwaggerUIBundle.presets.apis, SwaggerUIStandalonePreset],
    plugins: [SwaggerUIBundle.plugins.DownloadUrl],
    layout: "StandaloneLayout"
  });
};
)";

std::string_view content_type(std::string_view name) {
  // Only the part after the last dot counts, and case matters: "a.min.js" is a script, while
  // "LICENSE" or "a.JS" falls through to the generic type.
  auto dot = name.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
  if (ext == "html") return "text/html; charset=utf-8";
  if (ext == "css") return "text/css; charset=utf-8";
  if (ext == "js") return "text/javascript; charset=utf-8";
  if (ext == "json") return "application/json";
  if (ext == "txt") return "text/plain; charset=utf-8";
  if (ext == "png") return "image/png";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "ico") return "image/x-icon";
  return "application/octet-stream";
}

// Gives null when no page file has exactly this name.
const EmbeddedFile* find_file(std::string_view name) {
  for (const auto& f : page_files())
    if (f.name == name) return &f;
  return nullptr;
}

http::Response with_body(std::string_view name, std::string body) {
  http::Response r;
  r.status = 200;
  r.headers.set("content-type", std::string(content_type(name)));
  r.body = std::move(body);
  return r;
}

http::Response with_shared_body(std::string_view name, std::shared_ptr<const std::string> body) {
  return http::Response::shared(200, std::string(content_type(name)), std::move(body));
}

// Each input character is escaped once, so "R&D" becomes "R&amp;D". Single quotes pass unchanged:
// the result suits element text, not a single-quoted attribute.
std::string html_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

// `document` is only read during construction; its JSON and title are copied, so it need not
// outlive the site.
DocsSite::DocsSite(const Document& document, DocsOptions options)
    : options_(std::move(options)), json_(std::make_shared<const std::string>(document.serialize())) {
  // Every answer shares these buffers: a client asking for the same large
  // file on many streams costs no copy per stream.
  for (const auto& f : page_files()) {
    // Kept in entry_ instead, since its title is edited below.
    if (f.name == kEntryFile) continue;
    files_.emplace(std::string(f.name), std::make_shared<const std::string>(f.bytes));
  }
  if (const EmbeddedFile* f = find_file(kEntryFile)) {
    std::string entry(f->bytes);
    // The page is titled after the API rather than the browser.
    constexpr std::string_view stock = "<title>Swagger UI</title>";
    // An entry file without this exact title is served unchanged.
    if (auto at = entry.find(stock); at != std::string::npos)
      entry.replace(at, stock.size(), "<title>" + html_escape(document.info.title) + "</title>");
    entry_ = std::make_shared<const std::string>(std::move(entry));
  }
}

http::Response DocsSite::document() const { return http::Response::shared(200, "application/json", json_); }

http::Response DocsSite::redirect() const {
  http::Response r = http::Response::empty(303);
  // The trailing slash matters: from "/api/docs" a browser would resolve relative links against
  // "/api/", not "/api/docs/".
  r.headers.set("location", options_.page_path + "/");
  return r;
}

std::string DocsSite::initializer() const {
  std::string out(kInitializerTemplate);
  constexpr std::string_view slot = "{{document}}";
  // A JSON string is a valid JavaScript string literal.
  std::string literal = boost::json::serialize(boost::json::string(options_.document_path));
  // The template must keep the slot: if find gave npos, replace would throw std::out_of_range.
  // With the default options the line becomes url: "/api/openapi.json".
  out.replace(out.find(slot), slot.size(), literal);
  return out;
}

http::Response DocsSite::file(std::string_view encoded_name) const {
  // Names are compared after decoding, so "%69ndex.html" also reaches the entry page. The result
  // is only a lookup key, never a path on disk.
  std::string name = json::percent_decode(encoded_name);
  if (name.empty() || name == kEntryFile) {
    if (!entry_) return http::Response::empty(404);
    return with_shared_body(kEntryFile, entry_);
  }
  // Tested before files_, so the generated script takes precedence over a page file of the same
  // name.
  if (name == kInitializerFile) return with_body(name, initializer());
  if (auto it = files_.find(name); it != files_.end()) return with_shared_body(name, it->second);
  return http::Response::empty(404);
}

// These must stay the same four patterns that mount_docs registers. The page path with and without
// its slash are separate routes, as one redirects and the other serves the entry page.
std::vector<RouteKey> docs_routes(const DocsOptions& options) {
  return {{"GET", options.document_path},
          {"GET", options.page_path},
          {"GET", options.page_path + "/"},
          {"GET", options.page_path + "/{*file}"}};
}

}  // namespace davrel::openapi
