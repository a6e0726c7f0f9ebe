#pragma once
// The voice-room registry: which users are in which voice vantle of this
// server instance right now, with their microphone, speaker, camera and
// screen flags. The one piece of mutable memory shared between connections:
// the gateway writes it, the participants route reads it. Nothing of it is
// stored or shared between instances.
//
// One read-write lock guards it; every operation takes it once for in-memory
// work only and never holds it across a suspension, a query or a publish.
#include <boost/describe.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "domains/ids.hpp"

namespace davrel::realtime {

struct VoiceParticipant {
  UserId user_id;
  std::string username;  // as when the user joined
  bool muted = false;
  bool deafened = false;
  bool screen_sharing = false;
  bool camera_on = false;
};
BOOST_DESCRIBE_STRUCT(VoiceParticipant, (), (user_id, username, muted, deafened, screen_sharing, camera_on))

class VoiceState {
 public:
  // An empty registry; copies share it.
  static VoiceState create();

  enum class JoinOutcome { joined, full };
  // Puts the user into the room with all flags false (replacing an entry
  // they had there), unless `user_limit` > 0 and the room already holds that
  // many participants (the user counted when already in): the capacity test
  // and the insertion are one step, so concurrent joins cannot overfill it.
  JoinOutcome join(VoiceVantleId room, UserId user, std::string username, int user_limit = 0) const;
  // True when the user was in the room. An emptied room is dropped.
  bool leave(VoiceVantleId room, UserId user) const;
  // The rooms the user was in, each once; the user leaves all of them.
  std::vector<VoiceVantleId> remove_user(UserId user) const;
  // The changed participant, or none when the user is not in the room.
  std::optional<VoiceParticipant> set_muted(VoiceVantleId room, UserId user, bool v) const;
  std::optional<VoiceParticipant> set_deafened(VoiceVantleId room, UserId user, bool v) const;
  std::optional<VoiceParticipant> set_camera_on(VoiceVantleId room, UserId user, bool v) const;
  std::optional<VoiceParticipant> set_screen_sharing(VoiceVantleId room, UserId user, bool v) const;

  std::size_t participant_count(VoiceVantleId room) const;
  // Copies, in no fixed order.
  std::vector<VoiceParticipant> get_participants(VoiceVantleId room) const;
  std::optional<VoiceParticipant> find(VoiceVantleId room, UserId user) const;

 private:
  struct Rooms {
    mutable std::shared_mutex mu;
    std::unordered_map<VoiceVantleId, std::unordered_map<UserId, VoiceParticipant>> rooms;
  };
  template <class F>
  std::optional<VoiceParticipant> update(VoiceVantleId room, UserId user, F change) const;

  std::shared_ptr<Rooms> rooms_;
};

}  // namespace davrel::realtime
