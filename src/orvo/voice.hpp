#pragma once
// The voice-room registry: which users are in which voice vantle. The one
// piece of mutable memory shared between connections; the gateway writes it
// and the participants route reads it. Its operations come with the gateway.
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "common/uuid.hpp"

namespace davrel::orvo {

struct VoiceParticipant {
  Uuid user_id;
  std::string username;
  bool muted = false;
  bool deafened = false;
  bool screen_sharing = false;
  bool camera_on = false;
};

class VoiceState {
 public:
  // An empty registry; copies share it.
  static VoiceState create() {
    VoiceState v;
    v.rooms_ = std::make_shared<Rooms>();
    return v;
  }

 private:
  struct Rooms {
    // Held only for map operations, never across a suspension.
    std::shared_mutex mu;
    std::map<Uuid, std::map<Uuid, VoiceParticipant>> rooms;
  };
  std::shared_ptr<Rooms> rooms_;
};

}  // namespace davrel::orvo
