/*
 * Renders route descriptions into an OpenAPI document and checks that document against the same
 * routes. build_document turns each described route into an operation object, files it under path
 * and method, then fills the component registry that those operations refer to by `$ref`. Path
 * items are arrays indexed by method position, so method_index links a method's text to its slot
 * for writing, lookup and checking. check_complete reads the finished document, partly through its
 * rendered JSON, so it belongs after build_document and any later edits.
 */
#include "openapi/document.hpp"

#include <boost/json/serialize.hpp>

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

namespace davrel::openapi {

namespace {

// Changes ASCII letters only, whatever the locale: 'G' (71) becomes 'g' (103), and other bytes
// pass through untouched.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// Builds the `content` map with its single media type. Without a schema the media type is still
// written, as an empty object, and a caller can add an inline schema to it afterwards.
boost::json::object media(const std::string& content_type, const std::optional<web::SchemaRef>& schema) {
  boost::json::object media_type;
  if (schema) media_type["schema"] = ref_schema(*schema);
  boost::json::object content;
  content[content_type] = std::move(media_type);
  return content;
}

// Both the reference and its `add` callback may be empty; either way nothing is registered.
void register_ref(const std::optional<web::SchemaRef>& ref, Components& components) {
  if (ref && ref->add) ref->add(components);
}

// Compares both parts byte for byte, so a "get" in the list doesn't match a route declared as
// "GET".
bool listed(const std::vector<RouteKey>& keys, std::string_view method, std::string_view pattern) {
  for (const auto& k : keys)
    if (k.method == method && k.pattern == pattern) return true;
  return false;
}

// Walks the whole tree depth first and appends each string found under a `$ref` key. Duplicates
// are kept; the caller filters them.
void collect_refs(const boost::json::value& v, std::vector<std::string>& out) {
  if (const auto* o = v.if_object()) {
    for (const auto& [k, child] : *o) {
      if (k == "$ref" && child.is_string()) out.emplace_back(child.get_string());
      collect_refs(child, out);
    }
  } else if (const auto* a = v.if_array()) {
    for (const auto& child : *a) collect_refs(child, out);
  }
}

}  // namespace

// The result doubles as the slot number in PathItem::operations: "POST" is lowered to "post" and
// gives 2.
std::optional<size_t> method_index(std::string_view method) {
  std::string m = lower(method);
  for (size_t i = 0; i < kPathItemMethods.size(); ++i)
    if (kPathItemMethods[i] == m) return i;
  return std::nullopt;
}

void PathItem::merge(PathItem&& incoming) {
  for (size_t i = 0; i < operations.size(); ++i)
    if (!operations[i] && incoming.operations[i]) operations[i] = std::move(incoming.operations[i]);
}

// Slots are visited in index order and a Boost.JSON object keeps insertion order, so the methods
// come out as kPathItemMethods lists them, not as they were added.
boost::json::object PathItem::to_json() const {
  boost::json::object o;
  for (size_t i = 0; i < operations.size(); ++i)
    if (operations[i]) o[kPathItemMethods[i]] = *operations[i];
  return o;
}

bool Document::add_operation(std::string_view path, std::string_view method, boost::json::object operation) {
  auto index = method_index(method);
  if (!index) return false;
  PathItem item;
  item.operations[*index] = std::move(operation);
  auto it = paths.find(path);
  if (it == paths.end()) {
    paths.emplace(std::string(path), std::move(item));
    return true;
  }
  // Tested before merging because merge keeps the existing operation without telling anyone; this
  // is how the caller learns that the slot was taken.
  if (it->second.operations[*index]) return false;
  it->second.merge(std::move(item));
  return true;
}

const boost::json::object* Document::find_operation(std::string_view path, std::string_view method) const {
  auto index = method_index(method);
  auto it = paths.find(path);
  // The index test comes first, since the later `*index` is only valid once it has passed. The
  // pointer returned refers into `paths` and lives only as long as that stored operation.
  if (!index || it == paths.end() || !it->second.operations[*index]) return nullptr;
  return &*it->second.operations[*index];
}

boost::json::object Document::to_json() const {
  boost::json::object license;
  license["name"] = info.license_name;
  license["identifier"] = info.license_identifier;
  boost::json::object info_object;
  info_object["title"] = info.title;
  info_object["description"] = info.description;
  info_object["license"] = std::move(license);
  info_object["version"] = info.version;

  boost::json::object path_object;
  path_object.reserve(paths.size());
  for (const auto& [path, item] : paths) path_object[path] = item.to_json();

  boost::json::object root;
  root["openapi"] = "3.1.0";
  root["info"] = std::move(info_object);
  root["paths"] = std::move(path_object);
  root["components"] = components.to_json();
  return root;
}

std::string Document::serialize() const { return boost::json::serialize(to_json()); }

boost::json::object operation_object(const web::Operation& op, std::string_view module) {
  boost::json::object o;
  boost::json::array tags;
  // Tags in `extra` count only when they form an array; another type is ignored here and also
  // skipped by the final merge.
  if (auto it = op.extra.find("tags"); it != op.extra.end() && it->value().is_array()) tags = it->value().get_array();
  // An empty module adds no tag, yet `tags` is still written, possibly as an empty array.
  if (!module.empty()) tags.emplace_back(module);
  o["tags"] = std::move(tags);
  if (!op.summary.empty()) o["summary"] = op.summary;
  if (!op.description.empty()) o["description"] = op.description;
  o["operationId"] = op.operation_id;

  if (!op.parameters.empty()) {
    boost::json::array params;
    for (const auto& p : op.parameters) {
      boost::json::object po;
      po["name"] = p.name;
      po["in"] = p.in;
      if (!p.description.empty()) po["description"] = p.description;
      po["required"] = p.required;
      po["schema"] = p.schema;
      params.emplace_back(std::move(po));
    }
    o["parameters"] = std::move(params);
  }

  if (op.request_body) {
    const auto& b = *op.request_body;
    boost::json::object body;
    if (!b.description.empty()) body["description"] = b.description;
    auto content = media(b.content_type, b.schema);
    // A named schema takes precedence: the inline one is used only when there is no reference and
    // it has members. It goes into the media type object that media() has just created.
    if (!b.schema && !b.inline_schema.empty()) content[b.content_type].as_object()["schema"] = b.inline_schema;
    body["content"] = std::move(content);
    if (b.required) body["required"] = true;
    o["requestBody"] = std::move(body);
  }

  // Ascending by status whatever order the description lists them in; one
  // answer per status, the first listed stays.
  std::vector<const web::ResponseDoc*> listed;
  for (const auto& r : op.responses) listed.push_back(&r);
  // The sort has to be stable for the first listed answer to win: 404 (a), 200, 404 (b) becomes
  // 200, 404 (a), 404 (b), and the loop below then drops (b).
  std::stable_sort(listed.begin(), listed.end(), [](const auto* a, const auto* b) { return a->status < b->status; });
  boost::json::object responses;
  for (const auto* rp : listed) {
    const auto& r = *rp;
    std::string status = std::to_string(r.status);
    if (responses.contains(status)) continue;
    boost::json::object ro;
    ro["description"] = r.description;
    // Without a schema the whole `content` member is left out, so the answer's content type
    // doesn't show.
    if (r.schema) ro["content"] = media(r.content_type, r.schema);
    responses[status] = std::move(ro);
  }
  o["responses"] = std::move(responses);

  if (op.bearer) {
    boost::json::object requirement;
    // The empty array is the list of scopes: the scheme is required, with no particular scope.
    requirement[kBearerScheme] = boost::json::array{};
    o["security"] = boost::json::array{std::move(requirement)};
  }

  // Runs last, so a key in `extra` replaces a member of the same name built above, `security` or
  // `responses` included. `tags` is excepted because it was already combined with the module's
  // tag.
  for (const auto& [k, v] : op.extra)
    if (k != "tags") o[k] = v;
  return o;
}

Document build_document(const std::vector<web::RouteInfo>& routes, const std::vector<web::SchemaRef>& registrations) {
  Document doc;
  for (const auto& r : routes) {
    if (!r.operation) continue;
    // Works on a copy, so falling back to the handler's name as the operation id leaves the
    // route's own description unchanged.
    web::Operation op = *r.operation;
    if (op.operation_id.empty()) op.operation_id = r.handler;
    // When two routes share path and method, the first one's operation stays and the later one is
    // not added.
    doc.add_operation(r.pattern, r.method, operation_object(op, r.module));
  }
  for (const auto& reg : registrations)
    if (reg.add) reg.add(doc.components);
  // Runs after the explicit registrations, so a record named by an operation replaces a
  // registration of the same name.
  for (const auto& r : routes) {
    if (!r.operation) continue;
    if (r.operation->request_body) register_ref(r.operation->request_body->schema, doc.components);
    for (const auto& resp : r.operation->responses) register_ref(resp.schema, doc.components);
  }
  boost::json::object bearer;
  bearer["type"] = "http";
  bearer["scheme"] = "bearer";
  // Declared even when no operation requires it.
  doc.components.add_security_scheme(std::string(kBearerScheme), std::move(bearer));
  return doc;
}

std::vector<std::string> check_complete(const std::vector<web::RouteInfo>& routes, const Document& document,
                                        const std::vector<RouteKey>& undocumented) {
  std::vector<std::string> out;
  // Labels a mismatch, e.g. "get" and "/a" give "GET /a".
  auto name = [](std::string_view method, std::string_view path) {
    std::string s(method);
    for (char& c : s)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return s + " " + std::string(path);
  };

  for (const auto& k : undocumented) {
    bool found = false;
    for (const auto& r : routes) found = found || (r.method == k.method && r.pattern == k.pattern);
    if (!found) out.push_back(name(k.method, k.pattern) + ": named undocumented, but no such route");
  }

  for (const auto& r : routes) {
    const std::string id = name(r.method, r.pattern);
    const boost::json::object* op = document.find_operation(r.pattern, r.method);
    if (listed(undocumented, r.method, r.pattern)) {
      if (op) out.push_back(id + ": named undocumented, but the document has an operation for it");
      // A route named undocumented skips the remaining route checks, whether or not it was
      // reported.
      continue;
    }
    if (!op) {
      out.push_back(id + (r.operation ? ": no operation in the document" : ": the route has no operation description"));
      continue;
    }
    // Looks at the finished operation, so a `security` member that came from `extra` counts as
    // well.
    const bool secured = op->contains("security");
    if (secured != r.bearer) {
      out.push_back(id + (secured ? ": names the bearer requirement, but its group \"" + r.group + "\" signs nobody in"
                                  : ": names no security, but its group \"" + r.group + "\" signs callers in"));
    }
    const auto* tags = op->if_contains("tags");
    // A description that brings its own tag ends up with two once the module is appended, and is
    // reported here.
    bool one_tag = tags && tags->is_array() && tags->get_array().size() == 1 && tags->get_array()[0].is_string();
    if (!one_tag) {
      out.push_back(id + ": the operation must carry exactly one tag, \"" + r.module + "\"");
    } else if (tags->get_array()[0].get_string() != r.module) {
      out.push_back(id + ": tagged \"" + std::string(tags->get_array()[0].get_string()) + "\", its module is \"" +
                    r.module + "\"");
    }
  }

  std::set<std::string> ids;
  for (const auto& [path, item] : document.paths) {
    for (size_t i = 0; i < item.operations.size(); ++i) {
      if (!item.operations[i]) continue;
      const std::string id = name(kPathItemMethods[i], path);
      bool has_route = false;
      // Compares an optional with an index: a method outside kPathItemMethods yields no value and
      // so matches no slot.
      for (const auto& r : routes) has_route = has_route || (r.pattern == path && method_index(r.method) == i);
      if (!has_route) out.push_back(id + ": an operation without a route");
      const auto* op_id = item.operations[i]->if_contains("operationId");
      if (!op_id || !op_id->is_string() || op_id->get_string().empty()) {
        out.push_back(id + ": no operationId");
      } else if (!ids.insert(std::string(op_id->get_string())).second) {
        out.push_back(id + ": operationId \"" + std::string(op_id->get_string()) + "\" is used twice");
      }
    }
  }

  std::vector<std::string> refs;
  // Searching the rendered JSON also covers references inside component schemas and in members
  // merged from `extra`.
  collect_refs(document.to_json(), refs);
  // An empty name leaves just the 21 characters "#/components/schemas/".
  const std::string prefix = component_ref("");
  std::set<std::string> reported;
  for (const auto& ref : refs) {
    // starts_with guards the substr, which would throw on a shorter text. The whole remainder is
    // taken as the name, so a reference reaching deeper, such as "X/properties/y", is looked up
    // under that full text.
    bool ok = ref.starts_with(prefix) && document.components.find(std::string_view(ref).substr(prefix.size()));
    if (!ok && reported.insert(ref).second) out.push_back("$ref \"" + ref + "\" names no component schema");
  }
  return out;
}

}  // namespace davrel::openapi
