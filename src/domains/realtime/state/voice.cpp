/*
 * Keeps voice participants in nested hash maps, room to user to participant, behind one shared
 * mutex. Joins, departures and flag changes lock it exclusively, while counts, listings and
 * look-ups share it. Callers receive copies, so a participant they hold does not follow later
 * changes. A room stays in the outer map just while someone is in it, which is why both ways of
 * leaving also erase a room they empty.
 */
#include "domains/realtime/state/voice.hpp"

#include <mutex>

namespace davrel::realtime {

// The other methods dereference rooms_, which is null until it is allocated here.
VoiceState VoiceState::create() {
  VoiceState v;
  v.rooms_ = std::make_shared<Rooms>();
  return v;
}

VoiceState::JoinOutcome VoiceState::join(VoiceVantleId room, UserId user, std::string username,
                                         int user_limit) const {
  std::unique_lock lk(rooms_->mu);
  auto& members = rooms_->rooms[room];
  // Tested before the insertion: with a limit of 2, a room of one admits the user and a room of
  // two is full. A zero or negative limit means no limit, so the cast sees positive values only.
  if (user_limit > 0 && members.size() >= static_cast<std::size_t>(user_limit)) {
    if (members.empty()) rooms_->rooms.erase(room);
    return JoinOutcome::full;
  }
  members.insert_or_assign(user, VoiceParticipant{user, std::move(username)});
  return JoinOutcome::joined;
}

bool VoiceState::leave(VoiceVantleId room, UserId user) const {
  std::unique_lock lk(rooms_->mu);
  auto it = rooms_->rooms.find(room);
  if (it == rooms_->rooms.end()) return false;
  bool was_in = it->second.erase(user) > 0;
  if (it->second.empty()) rooms_->rooms.erase(it);
  return was_in;
}

std::vector<VoiceVantleId> VoiceState::remove_user(UserId user) const {
  std::vector<VoiceVantleId> out;
  std::unique_lock lk(rooms_->mu);
  for (auto it = rooms_->rooms.begin(); it != rooms_->rooms.end();) {
    if (it->second.erase(user) > 0) out.push_back(it->first);
    // erase() returns the next room's iterator, so the loop advances by itself only when the room
    // stays.
    if (it->second.empty())
      it = rooms_->rooms.erase(it);
    else
      ++it;
  }
  return out;
}

// The change runs under the exclusive lock, so it must not call back into VoiceState: the mutex is
// not recursive. The copy returned is taken under the same lock and shows exactly this change.
template <class F>
std::optional<VoiceParticipant> VoiceState::update(VoiceVantleId room, UserId user, F change) const {
  std::unique_lock lk(rooms_->mu);
  auto it = rooms_->rooms.find(room);
  if (it == rooms_->rooms.end()) return std::nullopt;
  auto p = it->second.find(user);
  if (p == it->second.end()) return std::nullopt;
  change(p->second);
  return p->second;
}

std::optional<VoiceParticipant> VoiceState::set_muted(VoiceVantleId room, UserId user, bool v) const {
  return update(room, user, [v](VoiceParticipant& p) { p.muted = v; });
}
std::optional<VoiceParticipant> VoiceState::set_deafened(VoiceVantleId room, UserId user, bool v) const {
  return update(room, user, [v](VoiceParticipant& p) { p.deafened = v; });
}
std::optional<VoiceParticipant> VoiceState::set_camera_on(VoiceVantleId room, UserId user, bool v) const {
  return update(room, user, [v](VoiceParticipant& p) { p.camera_on = v; });
}
std::optional<VoiceParticipant> VoiceState::set_screen_sharing(VoiceVantleId room, UserId user, bool v) const {
  return update(room, user, [v](VoiceParticipant& p) { p.screen_sharing = v; });
}

std::size_t VoiceState::participant_count(VoiceVantleId room) const {
  std::shared_lock lk(rooms_->mu);
  auto it = rooms_->rooms.find(room);
  return it == rooms_->rooms.end() ? 0 : it->second.size();
}

std::vector<VoiceParticipant> VoiceState::get_participants(VoiceVantleId room) const {
  std::vector<VoiceParticipant> out;
  std::shared_lock lk(rooms_->mu);
  auto it = rooms_->rooms.find(room);
  if (it == rooms_->rooms.end()) return out;
  out.reserve(it->second.size());
  for (const auto& [id, p] : it->second) out.push_back(p);
  return out;
}

std::optional<VoiceParticipant> VoiceState::find(VoiceVantleId room, UserId user) const {
  std::shared_lock lk(rooms_->mu);
  auto it = rooms_->rooms.find(room);
  if (it == rooms_->rooms.end()) return std::nullopt;
  auto p = it->second.find(user);
  if (p == it->second.end()) return std::nullopt;
  return p->second;
}

}  // namespace davrel::realtime
