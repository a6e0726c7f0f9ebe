#include "domains/realtime/bridge.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <atomic>

#include "common/logging.hpp"
#include "common/overloaded.hpp"
#include "domains/access/access.hpp"
#include "domains/channels/messages.hpp"
#include "domains/realtime/events/publish.hpp"
#include "domains/realtime/store.hpp"

namespace davrel::realtime {

// The store of chat messages is the channels domain's.
namespace messages = channels::messages;

namespace asio = boost::asio;
using asio::awaitable;

namespace {

constexpr std::string_view kLogTarget = "davrel_server::realtime";

std::shared_ptr<spdlog::logger> logger() { return logging::get(kLogTarget); }

// The answer to a check the database could not make; the cause is logged,
// never sent.
constexpr std::string_view kCheckFailedText = "Internal server error";
// What a failed check was doing, for the log.
constexpr std::string_view kCheckTextVantle = "check text vantle";
constexpr std::string_view kCheckMembership = "check membership in vantle";
constexpr std::string_view kLookUpMessage = "look up message";
constexpr std::string_view kLookUpVoiceVantle = "look up voice vantle";

// The refusals, each with its error frame's code.
constexpr std::string_view kInvalidMessage = "Invalid message: ";  // 400
constexpr std::string_view kTextVantleNotFound = "Text vantle not found";  // 404
using access::kNotAMember;  // 403
constexpr std::string_view kMuted = "You are muted in this vantle";  // 403
constexpr std::string_view kMessageNotFound = "Message not found";  // 404
constexpr std::string_view kNotTheAuthor = "You can only edit or delete your own messages";  // 403
constexpr std::string_view kVoiceVantleNotFound = "Voice vantle not found";  // 404
constexpr std::string_view kVoiceVantleFull = "Voice vantle is full";  // 403

}  // namespace

// A write of a message that failed: what the log says it was doing, and the
// 500 answer.
struct FailedWrite {
  std::string_view doing, answer;
};

namespace {

constexpr FailedWrite kNotStored{"persist", "Message could not be stored"};
constexpr FailedWrite kNotUpdated{"update", "Message could not be updated"};
constexpr FailedWrite kNotDeleted{"delete", "Message could not be deleted"};

// The kinds that need no check before their actions (a subscription and a
// voice join make theirs as actions).
template <class M>
concept Unchecked = OneOf<M, msg::Presence, msg::Subscribe, msg::Unsubscribe, msg::VoiceJoin, msg::VoiceLeave,
                          msg::VoiceMute, msg::VoiceDeafen, msg::VoiceCamera, msg::VoiceScreenShare>;

// Forwards every event of its registrations to the socket, unchanged.
class ToOutbox final : public Listener {
 public:
  explicit ToOutbox(std::shared_ptr<Outbox> out) : out_(std::move(out)) {}
  void deliver(const Frame& frame) override { out_->push(frame); }

 private:
  std::shared_ptr<Outbox> out_;
};

// One subscription to a vantle's events, closed the moment a kick or ban of
// this user arrives: the bridge unsubscribes only when it next gets its
// turn (after a frame it may be handling), and nothing of the vantle may
// reach the socket meanwhile.
using Gate = std::shared_ptr<std::atomic<bool>>;

// Forwards a vantle's text and typing events while its gate is open.
class GatedOutbox final : public Listener {
 public:
  GatedOutbox(std::shared_ptr<Outbox> out, Gate open) : out_(std::move(out)), open_(std::move(open)) {}
  void deliver(const Frame& frame) override {
    if (open_->load()) out_->push(frame);
  }

 private:
  std::shared_ptr<Outbox> out_;
  Gate open_;
};

// The listener of a vantle's system subject: forwards like GatedOutbox, and
// when the notice kicks or bans this very user, closes the gate and tells
// the bridge after the notice is queued.
class SystemWatch final : public Listener {
 public:
  SystemWatch(std::shared_ptr<Outbox> out, Gate open, std::weak_ptr<Bridge> bridge, asio::any_io_executor ex,
              VantleId vantle, UserId user)
      : out_(std::move(out)), open_(std::move(open)), bridge_(std::move(bridge)), ex_(std::move(ex)), vantle_(vantle),
        user_(user), user_text_(user.to_string()) {}

  void deliver(const Frame& frame) override {
    if (!open_->load()) return;
    // Cheap tests first: most system notices concern other users. The gate
    // closes before the notice is queued, so nothing of the vantle follows
    // it onto the socket.
    const bool mine = frame->payload().find("member_") != std::string_view::npos && concerns_me(frame->payload());
    if (mine) open_->store(false);
    out_->push(frame);
    if (!mine) return;
    asio::co_spawn(
        ex_,
        [b = bridge_, v = vantle_]() -> awaitable<void> {
          if (auto bridge = b.lock()) co_await bridge->on_removed_from(v);
        },
        asio::detached);
  }

 private:
  bool concerns_me(std::string_view text) const {
    // The id may be written in any case or form, so compare parsed ids.
    boost::system::error_code ec;
    auto v = boost::json::parse(text, ec);
    if (ec || !v.is_object()) return false;
    const auto& o = v.get_object();
    auto type = o.if_contains("type");
    auto event = o.if_contains("event");
    auto data = o.if_contains("data");
    if (!type || !event || !data || !type->is_string() || !event->is_string() || !data->is_object()) return false;
    if (type->get_string() != "system") return false;
    if (event->get_string() != "member_kicked" && event->get_string() != "member_banned") return false;
    auto uid = data->get_object().if_contains("user_id");
    if (!uid || !uid->is_string()) return false;
    auto parsed = Uuid::parse(std::string_view(uid->get_string()));
    return parsed && *parsed == user_.uuid();
  }

  std::shared_ptr<Outbox> out_;
  Gate open_;
  std::weak_ptr<Bridge> bridge_;
  asio::any_io_executor ex_;
  VantleId vantle_;
  UserId user_;
  std::string user_text_;
};

struct Release {
  Turnstile& t;
  ~Release() { t.release(); }
};

}  // namespace

// ---- Turnstile ---------------------------------------------------------------

awaitable<void> Turnstile::acquire() {
  if (!held_) {
    held_ = true;
    co_return;
  }
  auto t = std::make_shared<asio::steady_timer>(ex_, asio::steady_timer::time_point::max());
  waiters_.push_back(t);
  boost::system::error_code ec;
  co_await t->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // release() handed the turn over: held_ stays true.
}

void Turnstile::release() {
  if (waiters_.empty()) {
    held_ = false;
    return;
  }
  auto t = std::move(waiters_.front());
  waiters_.pop_front();
  t->cancel();
}

// ---- Bridge ------------------------------------------------------------------

Bridge::Bridge(asio::any_io_executor ex, Services services, Identity identity, std::shared_ptr<Outbox> outbox)
    : ex_(ex), s_(std::move(services)), id_(std::move(identity)), user_text_(id_.user_id.to_string()),
      out_(std::move(outbox)), forward_(std::make_shared<ToOutbox>(out_)), turn_(ex) {}

void Bridge::reply(std::string frame) { out_->push(std::string_view(frame)); }

void Bridge::publish(const std::string& subject, const std::string& payload) {
  // A failed publish loses the event (and is logged); the connection goes on.
  realtime::publish(s_.nats, subject, payload);
}

bool Bridge::refuse(std::uint16_t code, std::string_view text) {
  reply(event::error(code, text));
  return false;
}

bool Bridge::check_failed(std::string_view what, const std::string& id, const pg::Error& e) {
  logger()->error("Failed to {} {}: {}", what, id, e.display());
  return refuse(500, kCheckFailedText);
}

bool Bridge::write_failed(const FailedWrite& write, MessageId message, const pg::Error& e) {
  logger()->error("Failed to {} message {}: {}", write.doing, message.to_string(), e.display());
  return refuse(500, write.answer);
}

awaitable<void> Bridge::start() {
  logger()->info("WebSocket connected: {} ({})", id_.username, user_text_);
  auto online = event::presence(id_.user_id, id_.username, PresenceStatus::online);
  publish(subjects::presence(id_.user_id), online);
  reply(std::move(online));
  co_return;
}

awaitable<void> Bridge::on_text(std::string text) {
  // What answers this client (its own message's event, a refusal) is not
  // held back by the pace of a dense stream.
  out_->hurry();
  co_await turn_.acquire();
  Release r{turn_};
  if (ended_) co_return;
  co_await handle(std::move(text));
}

awaitable<void> Bridge::handle(std::string text) {
  auto read = read_client_message(text);
  if (!read) {
    refuse(400, std::string(kInvalidMessage) + read.error());
    co_return;
  }
  ClientMessage m = std::move(*read);
  // Checks against the database. A check that could not be made is the
  // server's failure, not a refusal: it is logged and answered 500.
  const bool go_on = co_await std::visit(
      Overloaded{
          [&](msg::Text& t) { return check(t); },
          [&](msg::Typing& t) { return check_text_vantle(t.vantle_id, t.text_vantle_id, /*refuse_muted=*/false); },
          [&](OneOf<msg::TextEdit, msg::TextDelete> auto& e) {
            return check_author(e.message_id, e.vantle_id, e.text_vantle_id);
          },
          [](Unchecked auto&) -> awaitable<bool> { co_return true; },
      },
      m);
  if (go_on) co_await run_actions(process_client_message(std::move(m), id_.user_id, id_.username));
}

awaitable<bool> Bridge::check(msg::Text& t) {
  if (text_content_acceptable(t.content)) {
    co_await post_text(std::move(t));
    co_return false;
  }
  // A refused content still answers the channel's refusals first.
  co_return co_await check_text_vantle(t.vantle_id, t.text_vantle_id, /*refuse_muted=*/true);
}

awaitable<bool> Bridge::check_text_vantle(VantleId& vantle, TextVantleId text_vantle, bool refuse_muted) {
  auto ch = co_await store::text_channel(s_.db, text_vantle, id_.user_id);
  if (!ch) co_return check_failed(kCheckTextVantle, text_vantle.to_string(), ch.error());
  if (!*ch) co_return refuse(404, kTextVantleNotFound);
  if (!(*ch)->member) co_return refuse(403, kNotAMember);
  if (refuse_muted && (*ch)->muted) co_return refuse(403, kMuted);
  vantle = (*ch)->vantle_id;
  co_return true;
}

awaitable<bool> Bridge::check_author(MessageId message, VantleId& vantle, TextVantleId& text_vantle) {
  // Edits and deletions: the author only; the ids become the stored ones.
  auto found = co_await store::message(s_.db, message);
  if (!found) co_return check_failed(kLookUpMessage, message.to_string(), found.error());
  if (!*found) co_return refuse(404, kMessageNotFound);
  if ((*found)->author_id != id_.user_id) co_return refuse(403, kNotTheAuthor);
  vantle = (*found)->vantle_id;
  text_vantle = (*found)->text_vantle_id;
  co_return true;
}

awaitable<void> Bridge::post_text(msg::Text t) {
  // The usual case in one round trip: the checks and the INSERT are one
  // statement, made for the vantle the client named.
  const TextVantleId text_vantle = t.text_vantle_id;
  auto actions = process_client_message(msg::Text(t), id_.user_id, id_.username);
  auto* persist = actions.empty() ? nullptr : std::get_if<action::Persist>(&actions.front());
  if (!persist) co_return co_await run_actions(std::move(actions));
  auto done = co_await store::insert_message_if_allowed(s_.db, persist->id, text_vantle, id_.user_id, t.vantle_id,
                                                        persist->content);
  if (!done) {
    write_failed(kNotStored, persist->id, done.error());
    co_return;
  }
  if (!*done) {
    refuse(404, kTextVantleNotFound);
    co_return;
  }
  const store::CheckedInsert& ch = **done;
  if (!ch.member) {
    refuse(403, kNotAMember);
    co_return;
  }
  if (ch.muted) {
    refuse(403, kMuted);
    co_return;
  }
  if (ch.stored) {
    actions.erase(actions.begin());  // stored already; what is left publishes
    co_return co_await run_actions(std::move(actions));
  }
  // The text vantle belongs to another vantle than the client said: the
  // event carries the real one, so the message is built again for it.
  t.vantle_id = ch.vantle_id;
  co_await run_actions(process_client_message(std::move(t), id_.user_id, id_.username));
}

awaitable<void> Bridge::run_actions(std::vector<Action> actions) {
  // A store that failed cancels the publish that follows it.
  bool statement_ok = true;
  for (auto& a : actions) {
    co_await std::visit(
        Overloaded{
            [&](action::Publish& p) -> awaitable<void> {
              if (statement_ok) {
                if (p.change)
                  publish_change(s_.nats, p.subject, p.payload, *p.change);
                else
                  publish(p.subject, p.payload);
              }
              statement_ok = true;
              co_return;
            },
            [&](action::Reply& r) -> awaitable<void> {
              reply(std::move(r.frame));
              co_return;
            },
            [&](action::Persist& st) -> awaitable<void> {
              auto done = co_await messages::insert(s_.db, st.id, st.text_vantle_id, st.author_id, st.content);
              statement_ok = done || write_failed(kNotStored, st.id, done.error());
            },
            [&](action::Edit& e) -> awaitable<void> {
              auto done = co_await messages::edit(s_.db, e.message_id, e.text_vantle_id, id_.user_id, e.content);
              // No row: deleted since the author check; nothing to announce.
              if (!done) co_return void(write_failed(kNotUpdated, e.message_id, done.error()));
              if (!*done) co_return void(refuse(404, kMessageNotFound));
              // Announced from the stored row, with its version.
              const auto& [row, change] = **done;
              publish_text_edit(s_.nats, e.vantle_id, e.text_vantle_id, row.content, row.edited_at.value_or(now()),
                                {e.message_id, change.version, change.after_previous});
            },
            [&](action::Delete& d) -> awaitable<void> {
              auto done = co_await messages::remove(s_.db, d.message_id, d.text_vantle_id);
              // None: another deletion got there first, and announced it.
              if (!done) co_return void(write_failed(kNotDeleted, d.message_id, done.error()));
              if (!*done) co_return void(refuse(404, kMessageNotFound));
              publish_text_delete(s_.nats, d.vantle_id, d.text_vantle_id,
                                  {d.message_id, (*done)->version, (*done)->after_previous});
            },
            [&](action::Subscribe& sub) { return subscribe(sub.vantle_id); },
            [&](action::Unsubscribe& uns) -> awaitable<void> {
              unsubscribe(uns.vantle_id);
              co_return;
            },
            [&](action::VoiceJoin& j) { return voice_join(j.vantle_id, j.voice_vantle_id); },
            [&](action::VoiceLeave& l) { return voice_leave(l.voice_vantle_id); },
            [&](action::VoiceFlag& f) { return voice_flag(f); },
        },
        a);
  }
}

awaitable<bool> Bridge::check_membership(VantleId vantle) {
  auto member = co_await access::is_member(s_.db, vantle, id_.user_id);
  if (!member) co_return check_failed(kCheckMembership, vantle.to_string(), member.error());
  if (!*member) co_return refuse(403, kNotAMember);
  co_return true;
}

awaitable<void> Bridge::subscribe(VantleId vantle_id) {
  if (!co_await check_membership(vantle_id)) co_return;
  unsubscribe(vantle_id);
  std::vector<Registration> regs;
  auto gate = std::make_shared<std::atomic<bool>>(true);
  auto vantle_events = std::make_shared<GatedOutbox>(out_, gate);
  auto patterns = subjects::vantle_patterns(vantle_id);
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    std::shared_ptr<Listener> l = vantle_events;
    if (patterns[i].starts_with("orvo.system."))
      l = std::make_shared<SystemWatch>(out_, gate, weak_from_this(), ex_, vantle_id, id_.user_id);
    else if (patterns[i] == subjects::kAllPresence)
      l = forward_;
    regs.push_back(co_await s_.fanout.add(s_.nats, std::move(patterns[i]), std::move(l)));
  }
  // A kick or ban committed after the membership test above but announced
  // before the listeners were in place went unseen: test again now that
  // any later notice is caught.
  auto still = co_await access::is_member(s_.db, vantle_id, id_.user_id);
  if (!still || !*still) {
    for (const auto& r : regs) s_.fanout.remove(r);
    if (!still)
      check_failed(kCheckMembership, vantle_id.to_string(), still.error());
    else
      refuse(403, kNotAMember);
    co_return;
  }
  subscriptions_[vantle_id] = std::move(regs);
}

void Bridge::unsubscribe(VantleId vantle_id) {
  auto it = subscriptions_.find(vantle_id);
  if (it == subscriptions_.end()) return;
  for (const auto& r : it->second) s_.fanout.remove(r);
  subscriptions_.erase(it);
}

void Bridge::stop_forwarder(VoiceVantleId room) {
  auto it = voice_forwarders_.find(room);
  if (it == voice_forwarders_.end()) return;
  s_.fanout.remove(it->second);
  voice_forwarders_.erase(it);
}

awaitable<void> Bridge::voice_join(VantleId vantle_id, VoiceVantleId room) {
  if (!co_await check_membership(vantle_id)) co_return;
  auto limit = co_await store::voice_user_limit(s_.db, room, vantle_id);
  if (!limit) {
    check_failed(kLookUpVoiceVantle, room.to_string(), limit.error());
    co_return;
  }
  if (!*limit) {
    refuse(404, kVoiceVantleNotFound);
    co_return;
  }
  if (s_.voice.join(room, id_.user_id, id_.username, **limit) == VoiceState::JoinOutcome::full) {
    refuse(403, kVoiceVantleFull);
    co_return;
  }
  voice_parents_[room] = vantle_id;
  stop_forwarder(room);
  voice_forwarders_[room] = co_await s_.fanout.add(s_.nats, subjects::voice(vantle_id, room), forward_);
  publish(subjects::voice(vantle_id, room), event::voice_user_joined(room, VoiceParticipant{id_.user_id, id_.username}));
  reply(event::voice_state(room, s_.voice.get_participants(room)));
}

awaitable<void> Bridge::voice_leave(VoiceVantleId room) {
  const bool was_in = s_.voice.leave(room, id_.user_id);
  std::optional<VantleId> parent;
  if (auto it = voice_parents_.find(room); it != voice_parents_.end()) parent = it->second;
  voice_parents_.erase(room);
  stop_forwarder(room);
  if (!was_in) co_return;
  // Announced on the room's own vantle, whatever vantle the client named.
  if (!parent) parent = co_await resolve_voice_parent(room);
  if (!parent) {
    logger()->warn("Cannot resolve parent vantle for voice vantle {}; skipping leave event", room.to_string());
    co_return;
  }
  publish(subjects::voice(*parent, room), event::voice_user_left(room, id_.user_id));
}

awaitable<void> Bridge::voice_flag(const action::VoiceFlag& f) {
  std::optional<VoiceParticipant> changed;
  switch (f.flag) {
    case action::Flag::muted: changed = s_.voice.set_muted(f.voice_vantle_id, id_.user_id, f.value); break;
    case action::Flag::deafened: changed = s_.voice.set_deafened(f.voice_vantle_id, id_.user_id, f.value); break;
    case action::Flag::camera_on: changed = s_.voice.set_camera_on(f.voice_vantle_id, id_.user_id, f.value); break;
    case action::Flag::screen_sharing:
      changed = s_.voice.set_screen_sharing(f.voice_vantle_id, id_.user_id, f.value);
      break;
  }
  if (!changed) co_return;  // not in that room: nothing to announce
  auto parent = co_await resolve_voice_parent(f.voice_vantle_id);
  if (!parent) {
    logger()->warn("Cannot resolve parent vantle for voice vantle {}; skipping update event",
                   f.voice_vantle_id.to_string());
    co_return;
  }
  // The flags as they are now, after the query.
  auto now = s_.voice.find(f.voice_vantle_id, id_.user_id);
  if (!now) co_return;
  publish(subjects::voice(*parent, f.voice_vantle_id), event::voice_user_update(f.voice_vantle_id, *now));
}

awaitable<std::optional<VantleId>> Bridge::resolve_voice_parent(VoiceVantleId room) {
  if (auto it = voice_parents_.find(room); it != voice_parents_.end()) co_return it->second;
  auto parent = co_await store::voice_parent(s_.db, room);
  if (!parent) {
    logger()->error("Failed to resolve parent vantle for voice vantle {}: {}", room.to_string(),
                    parent.error().display());
    co_return std::nullopt;
  }
  co_return *parent;
}

awaitable<void> Bridge::on_removed_from(VantleId vantle_id) {
  co_await turn_.acquire();
  Release r{turn_};
  if (ended_) co_return;
  unsubscribe(vantle_id);
  std::vector<VoiceVantleId> rooms;
  for (const auto& [room, parent] : voice_parents_)
    if (parent == vantle_id) rooms.push_back(room);
  for (const auto& room : rooms) co_await voice_leave(room);
}

awaitable<void> Bridge::finish() {
  co_await turn_.acquire();
  Release r{turn_};
  if (ended_) co_return;
  ended_ = true;
  // The user leaves every room of this instance, also rooms joined through
  // another connection of theirs.
  for (const auto& room : s_.voice.remove_user(id_.user_id)) {
    auto parent = co_await resolve_voice_parent(room);
    if (!parent) {
      logger()->warn("Cannot resolve parent vantle for voice vantle {}; skipping leave event", room.to_string());
      continue;
    }
    publish(subjects::voice(*parent, room), event::voice_user_left(room, id_.user_id));
  }
  for (const auto& [room, reg] : voice_forwarders_) s_.fanout.remove(reg);
  voice_forwarders_.clear();
  publish(subjects::presence(id_.user_id), event::presence(id_.user_id, id_.username, PresenceStatus::offline));
  for (const auto& [v, regs] : subscriptions_)
    for (const auto& reg : regs) s_.fanout.remove(reg);
  subscriptions_.clear();
  logger()->info("WebSocket disconnected: {} ({})", id_.username, user_text_);
}

}  // namespace davrel::realtime
