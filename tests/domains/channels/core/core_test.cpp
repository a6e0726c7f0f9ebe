// The channel-management core on its own: the name rule, the gate, the
// reading rule for private vantles, and the update and delete every channel
// kind shares, run against the real database.
#include "domains/channels/core.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "domains/channels/fixture.hpp"
#include "domains/access/permissions.hpp"

using namespace davrel;
namespace core = channels::core;
namespace perms = access::permissions;

namespace {
// The tests call the channel core directly through the harness, so the suite registers no routes
// and sends no HTTP request. Users, vantles and channels are set up first, then each result is
// flattened by outcome into one string, so that success, status and message are compared in a
// single expectation. The same core functions serve text, voice and file channels, told apart by a
// core::Kind argument. In the update and removal tests the calls run in order on the same rows, so
// a later expectation relies on what the earlier calls stored.
struct NoRoutes {
  static void register_routes(const app::Groups&) {}
};
using CoreTest = test::ChannelsTest<NoRoutes>;

// Gives "ok" or the status and message, as in "404 Vantle not found". The value of a success is
// dropped, so a test that cares about it has to look at the result itself.
template <class T>
std::string outcome(const AppResult<T>& r) {
  if (r) return "ok";
  return std::to_string(r.error().status()) + " " + r.error().message();
}

// Dereferences the parse result directly, so it takes only well-formed ids: those the database
// returned or random_v4 printed.
Uuid uid(const std::string& s) { return *Uuid::parse(s); }
}  // namespace

// A plain TEST, since validate_name needs neither harness nor database. The length is counted on
// the name as sent, while blankness is judged after trimming Unicode white space.
TEST(ChannelName, BytesAsSentAndSomethingLeftAfterTrimming) {
  const std::string e2 = "\xC3\xA9";  // é, two bytes
  // std::string(n, c) repeats a single char, so a two-byte character needs its own repeater.
  auto times = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    std::string name;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"general", true},
      {"", false},
      {"   ", false},
      {"\t\n \xE3\x80\x80\xC2\xA0", false},  // tab, newline, ideographic and no-break space
      {" " + std::string(98, 'a') + " ", true},   // 100 bytes
      {" " + std::string(99, 'a') + " ", false},  // 101 bytes, 99 once trimmed
      {times(e2, 50), true},                      // 100 bytes
      {times(e2, 51), false},                     // 102 bytes, 51 characters
  };
  for (const auto& c : cases) {
    auto r = core::validate_name(c.name);
    // Blank and overlong names get the same 400 text, so the answer does not tell which rule was
    // broken.
    EXPECT_EQ(outcome(r), c.ok ? "ok" : "400 Name must be 1-100 characters") << '"' << c.name << '"';
  }
}

// A MANAGE bit opens its own kind and no other, while ADMINISTRATOR and ownership open all three.
// The plain user holds two unrelated bits, to show that having some permission is not enough. The
// stranger is no member, yet is told of the missing permission, not of the membership.
TEST_F(CoreTest, GateNeedsTheKindsBitOrAdministrator) {
  auto owner = user("gown"), text_mgr = user("gtxt"), voice_mgr = user("gvoi"), file_mgr = user("gfil"),
       admin = user("gadm"), plain = user("gpln"), stranger = user("gstr");
  auto v = vantle(owner, unique("gate"));
  // vantle() answers the id, while the gate takes a slug, so the generated slug is read back.
  const auto slug = scalar("SELECT slug FROM vantles WHERE id = '" + v + "'");
  // The owner is left out because vantle() has already joined them.
  for (const auto* u : {&text_mgr, &voice_mgr, &file_mgr, &admin, &plain}) add_member(v, *u);
  grant(v, text_mgr, perms::MANAGE_TEXT_VANTLES);
  grant(v, voice_mgr, perms::MANAGE_VOICE_VANTLES);
  grant(v, file_mgr, perms::MANAGE_FILE_VANTLES);
  grant(v, admin, perms::ADMINISTRATOR);
  grant(v, plain, perms::KICK_MEMBERS | perms::MODERATE_MESSAGES);

  auto gate = [&](const test::TestUser& u, const core::Kind& kind, const std::string& s) {
    return outcome(h().run(core::resolve_and_check(h().state().db, s, u.id, kind)));
  };
  const std::string no_text = "403 Requires MANAGE_TEXT_VANTLES permission";
  const std::string no_voice = "403 Requires MANAGE_VOICE_VANTLES permission";
  const std::string no_file = "403 Requires MANAGE_FILE_VANTLES permission";
  struct Case {
    const test::TestUser* who;
    std::string text, voice, file;
  };
  const std::vector<Case> cases = {
      {&owner, "ok", "ok", "ok"},          {&admin, "ok", "ok", "ok"},
      {&text_mgr, "ok", no_voice, no_file}, {&voice_mgr, no_text, "ok", no_file},
      {&file_mgr, no_text, no_voice, "ok"}, {&plain, no_text, no_voice, no_file},
      {&stranger, no_text, no_voice, no_file},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gate(*c.who, core::kTextVantles, slug), c.text) << c.who->username;
    EXPECT_EQ(gate(*c.who, core::kVoiceVantles, slug), c.voice) << c.who->username;
    EXPECT_EQ(gate(*c.who, core::kFileVantles, slug), c.file) << c.who->username;
  }
  // Asked as the owner, who passes for every kind, so the 404 here and below can come only from
  // the slug.
  EXPECT_EQ(gate(owner, core::kTextVantles, "no-such-" + slug), "404 Vantle not found");
  // Slugs match exactly, case included.
  EXPECT_EQ(gate(owner, core::kTextVantles, "G" + slug.substr(1)), "404 Vantle not found");
}

// The owner reads the closed vantle as a member too, since vantle() joins them; the test does not
// show what ownership alone would give.
TEST_F(CoreTest, PrivateVantlesAreReadByMembersOnly) {
  auto owner = user("pown"), member = user("pmem"), outsider = user("pout");
  auto open = vantle(owner, unique("open"));
  auto closed = vantle(owner, unique("closed"), false);
  add_member(closed, member);
  auto read = [&](const std::string& v, const test::TestUser& u) {
    auto slug = scalar("SELECT slug FROM vantles WHERE id = '" + v + "'");
    auto r = h().run(core::resolve_visible(h().state().db, slug, u.id));
    // The id that was resolved must be the vantle's own, which outcome would not show.
    if (r) EXPECT_EQ(r->to_string(), v);
    return outcome(r);
  };
  EXPECT_EQ(read(open, outsider), "ok");
  EXPECT_EQ(read(closed, owner), "ok");
  EXPECT_EQ(read(closed, member), "ok");
  EXPECT_EQ(read(closed, outsider), "403 Not a member of this vantle");
  EXPECT_EQ(outcome(h().run(core::resolve_visible(h().state().db, "nothing-here", outsider.id))),
            "404 Vantle not found");
}

// The cases run in sequence on one row, and each expected row is the state after all cases so far.
// Inserting or reordering a case changes what the later ones must expect.
TEST_F(CoreTest, UpdateSetsOnlyWhatTheRequestGives) {
  auto owner = user("uown");
  auto v = vantle(owner, unique("upd"));
  auto other = vantle(owner, unique("upo"));
  const auto slug = scalar("SELECT slug FROM vantles WHERE id = '" + v + "'");
  // foreign exists, but under the other vantle, so it tests that a section is matched to the
  // vantle and not merely found.
  auto first = section(v), second = section(v), foreign = section(other);
  auto ch = text_vantle(v);
  // Starts section and topic off with values, so that an update wrongly clearing them would show.
  exec("UPDATE text_vantles SET section_id = '" + first + "', topic = 't0' WHERE id = '" + ch + "'");

  // In SQL, joining with NULL gives NULL, hence COALESCE on the nullable columns. It also tells
  // null from empty: renamed|null||-2 is a null section and an empty topic.
  auto row = [&] {
    return scalar("SELECT name || '|' || COALESCE(section_id::text, 'null') || '|' || COALESCE(topic, 'null') || '|' "
                  "|| position FROM text_vantles WHERE id = '" +
                  ch + "'");
  };
  // Patch has three states where optional has two: {} keeps the section, null() clears it and an
  // id moves to it. Name and section go to the core as arguments, while topic and position are
  // added by the callback.
  auto update = [&](std::optional<std::string> name, Patch<SectionId> section, std::optional<std::string> topic,
                    std::optional<std::int32_t> position) {
    auto r = h().run(core::update(h().state().db, core::kTextVantles, slug, owner.id, uid(ch), name, section,
                                  [&](pg::SetList& set) {
                                    // An empty optional sets nothing, but an empty string is a
                                    // value: the topic "" of the fourth case is stored as empty.
                                    set.set_if("topic", topic);
                                    set.set_if("position", position);
                                  }));
    return r ? r->message : outcome(r);
  };
  const auto s = [](const std::string& id) { return Patch<SectionId>(SectionId(*Uuid::parse(id))); };

  struct Case {
    const char* what;
    std::optional<std::string> name;
    Patch<SectionId> section;
    std::optional<std::string> topic;
    std::optional<std::int32_t> position;
    std::string answer, row;
  };
  // A refused update stores none of its fields: the blank name comes with position 1, yet the row
  // keeps -2.
  const std::vector<Case> cases = {
      {"nothing", {}, {}, {}, {}, "No changes", "general|" + first + "|t0|0"},
      {"section absent keeps it", "renamed", {}, {}, 4, "Text vantle updated", "renamed|" + first + "|t0|4"},
      {"a section moves it", {}, s(second), {}, {}, "Text vantle updated", "renamed|" + second + "|t0|4"},
      {"null clears it", {}, Patch<SectionId>::null(), "", -2, "Text vantle updated", "renamed|null||-2"},
      {"another vantle's section", {}, s(foreign), {}, {}, "400 Section not found", "renamed|null||-2"},
      {"no such section", {}, s(Uuid::random_v4().to_string()), {}, {}, "400 Section not found", "renamed|null||-2"},
      {"blank name", "  ", {}, {}, 1, "400 Name must be 1-100 characters", "renamed|null||-2"},
      {"long name", std::string(101, 'n'), {}, {}, {}, "400 Name must be 1-100 characters", "renamed|null||-2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(update(c.name, c.section, c.topic, c.position), c.answer) << c.what;
    EXPECT_EQ(row(), c.row) << c.what;
  }

  // A channel of another vantle, or none at all, is not found, even for an
  // update that would change nothing.
  auto elsewhere = text_vantle(other);
  for (const auto& id : {elsewhere, Uuid::random_v4().to_string()}) {
    auto r = h().run(core::update(h().state().db, core::kTextVantles, slug, owner.id, uid(id), {}, {}));
    EXPECT_EQ(outcome(r), "404 Text vantle not found");
  }
  EXPECT_EQ(scalar("SELECT name FROM text_vantles WHERE id = '" + elsewhere + "'"), "general");
}

// The order matters: the permission refusal needs the room to exist, and the repeated removal
// shows that a channel already gone is a 404, not a silent success.
TEST_F(CoreTest, RemoveDeletesOnlyTheVantlesOwnChannel) {
  auto owner = user("rown"), plain = user("rpln");
  auto v = vantle(owner, unique("rem"));
  auto other = vantle(owner, unique("reo"));
  add_member(v, plain);
  const auto slug = scalar("SELECT slug FROM vantles WHERE id = '" + v + "'");
  auto room = voice_vantle(v), foreign = voice_vantle(other);
  auto remove = [&](const test::TestUser& u, const std::string& id) {
    auto r = h().run(core::remove(h().state().db, core::kVoiceVantles, slug, u.id, uid(id)));
    return r ? r->message : outcome(r);
  };
  EXPECT_EQ(remove(plain, room), "403 Requires MANAGE_VOICE_VANTLES permission");
  // The owner owns both vantles, so this 404 comes from the channel belonging elsewhere, not from
  // a missing permission.
  EXPECT_EQ(remove(owner, foreign), "404 Voice vantle not found");
  EXPECT_EQ(remove(owner, room), "Voice vantle deleted");
  EXPECT_EQ(remove(owner, room), "404 Voice vantle not found");
  // The one row left is foreign, untouched by the removal tried under the wrong slug.
  EXPECT_EQ(scalar("SELECT count(*) FROM voice_vantles WHERE id IN ('" + room + "', '" + foreign + "')"), "1");
}
