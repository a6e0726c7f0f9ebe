// The protocol page for client developers (docs/realtime.md) against a live
// gateway, so that the page cannot drift from the server: every client frame
// it shows is sent as written (with real ids in place of its made-up ones)
// and must be accepted, every client frame the server knows must be shown,
// and every server frame it shows must have the members, in their order, of
// the frame of that type the server really sends, and the other way round.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "domains/realtime/protocol.hpp"
#include "domains/realtime/world.hpp"

namespace davrel::test {
namespace {

namespace json = boost::json;

struct Example {
  bool from_client = false;
  int line = 0;
  json::object frame;
};

// The fenced blocks tagged "json client" and "json server", in page order.
std::vector<Example> page_examples() {
  std::ifstream in(std::string(DAVREL_SOURCE_DIR) + "/docs/realtime.md");
  EXPECT_TRUE(in) << "docs/realtime.md is missing";
  std::vector<Example> out;
  std::string line, body;
  std::optional<Example> open;
  for (int n = 1; std::getline(in, line); ++n) {
    if (!open) {
      if (line == "```json client" || line == "```json server") {
        open = Example{line.ends_with("client"), n, {}};
        body.clear();
      }
      continue;
    }
    if (line != "```") {
      body += line + "\n";
      continue;
    }
    json::error_code ec;
    auto v = json::parse(body, ec);
    if (ec || !v.is_object() || !v.as_object().contains("type")) {
      ADD_FAILURE() << "docs/realtime.md:" << open->line << ": not a JSON object with a type: " << body;
    } else {
      open->frame = std::move(v.as_object());
      out.push_back(std::move(*open));
    }
    open.reset();
  }
  return out;
}

std::string type_of(const json::object& o) {
  auto t = o.if_contains("type");
  return t && t->is_string() ? std::string(t->get_string()) : "";
}

// The member names of an object in order, nested objects (and the first
// element of arrays) written in brackets after their name.
std::string shape(const json::value& v) {
  if (v.is_array()) return v.get_array().empty() ? "[]" : "[" + shape(v.get_array()[0]) + "]";
  if (!v.is_object()) return "";
  std::string out = "{";
  for (const auto& [k, m] : v.get_object()) {
    if (out.size() > 1) out += ',';
    out += std::string(k) + shape(m);
  }
  return out + "}";
}

TEST(ProtocolPage, ExamplesMatchTheGateway) {
  const auto examples = page_examples();
  ASSERT_FALSE(examples.empty());

  World w;
  auto ann = w.user("ann");
  auto bob = w.user("bob");
  auto v = w.vantle(ann);
  w.add_member(v, bob);
  const std::map<std::string, std::string> real_ids = {
      {"vantle_id", v.id}, {"text_vantle_id", v.text_id}, {"voice_vantle_id", v.voice_id}};

  // What the server sends, by type: to ann, who sends the page's frames, and
  // to bob, who listens to the vantle and sits in its voice room.
  std::map<std::string, json::object> sent;
  auto a = connect_as(w, ann);
  auto b = connect_as(w, bob);
  subscribe(*b, v);
  b->send(R"({"type":"voice_join","vantle_id":")" + v.id + R"(","voice_vantle_id":")" + v.voice_id + "\"}");
  sent["voice_state"] = b->next_of("voice_state");

  // Each client frame, then an unknown type whose refusal marks the end of
  // what the frame caused on ann's socket (frames are handled in order).
  std::set<std::string> client_types, known_types;
  for (const auto& ex : examples) {
    if (!ex.from_client) continue;
    client_types.insert(type_of(ex.frame));
    json::object frame = ex.frame;
    for (auto& [key, value] : frame) {
      if (auto id = real_ids.find(std::string(key)); id != real_ids.end()) value = id->second;
      if (key == "message_id")
        value = w.sql("INSERT INTO messages (text_vantle_id, author_id, content) VALUES ('" + v.text_id + "', '" +
                      ann.id.to_string() + "', 'from the page test') RETURNING id");
    }
    a->send(json::serialize(frame));
    a->send(R"({"type":"no_such_type"})");
    for (;;) {
      auto got = a->next_of("error", 5s);
      if (got.empty()) break;
      sent["error"] = got;
      const std::string message(got["message"].as_string());
      if (message.find("no_such_type") == std::string::npos) {
        ADD_FAILURE() << "docs/realtime.md:" << ex.line << ": refused: " << message;
        continue;
      }
      // The refusal lists every type the server reads.
      for (std::size_t at = message.find("expected one of"); (at = message.find('`', at)) != std::string::npos;) {
        const auto end = message.find('`', at + 1);
        known_types.insert(message.substr(at + 1, end - at - 1));
        at = end + 1;
      }
      break;
    }
  }
  for (const auto& t : known_types) EXPECT_TRUE(client_types.count(t)) << "the page shows no \"" << t << "\" frame";
  EXPECT_FALSE(known_types.empty()) << "no list of types in the refusal of an unknown one";

  // A moderator's notice, as the HTTP routes publish it.
  for (const auto& ex : examples)
    if (!ex.from_client && type_of(ex.frame) == "system")
      w.publish(realtime::subjects::system(VantleId(*Uuid::parse(v.id)), "kick"),
                realtime::system_notice(VantleId(*Uuid::parse(v.id)), ex.frame.at("event").as_string(),
                                        ex.frame.at("data").as_object()));

  // What bob saw of it all; ann's frames answered her own.
  std::set<std::string> shown;
  for (const auto& ex : examples)
    if (!ex.from_client) shown.insert(type_of(ex.frame));
  auto all_seen = [&] {
    for (const auto& t : shown)
      if (!sent.count(t)) return false;
    return true;
  };
  for (auto until = std::chrono::steady_clock::now() + 5s; !all_seen() && std::chrono::steady_clock::now() < until;) {
    if (auto f = b->next(200ms)) {
      auto o = json::parse(*f).as_object();
      sent[type_of(o)] = o;
    }
  }
  while (auto f = a->next(100ms)) {
    auto o = json::parse(*f).as_object();
    sent[type_of(o)] = o;
  }

  for (const auto& ex : examples) {
    if (ex.from_client) continue;
    const auto type = type_of(ex.frame);
    auto it = sent.find(type);
    if (it == sent.end()) {
      ADD_FAILURE() << "docs/realtime.md:" << ex.line << ": the server sent no \"" << type << "\" frame";
      continue;
    }
    EXPECT_EQ(shape(ex.frame), shape(it->second)) << "docs/realtime.md:" << ex.line << " against "
                                                  << json::serialize(it->second);
  }
  for (const auto& [type, frame] : sent) EXPECT_TRUE(shown.count(type)) << "the page shows no \"" << type << "\" event";
}

}  // namespace
}  // namespace davrel::test
