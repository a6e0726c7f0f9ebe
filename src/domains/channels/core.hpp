#pragma once
// What managing a vantle's channels has in common, whichever kind they are
// (text, voice or file vantles): the permission gate of the writing routes,
// the name rule, the section check, the existence test, the UPDATE whose SET
// list follows the request (name, then the three-state section, then the
// kind's own columns) and the delete.
//
//   auto vantle = co_await core::prepare_create(db, core::kTextVantles, slug, caller, req.name, req.section_id);
//   …  INSERT with the kind's own columns  …
//
//   co_return co_await core::update(db, core::kTextVantles, slug, caller, id.uuid(), req.name, req.section_id,
//                                   [&](pg::SetList& set) { set.set_if("topic", req.topic); … });
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/patch.hpp"
#include "common/uuid.hpp"
#include "domains/ids.hpp"
#include "error/app_error.hpp"
#include "pg/pool.hpp"
#include "pg/set_list.hpp"
#include "web/reply.hpp"

namespace davrel::channels::core {

// One kind of channel: its table, the permission bit that manages it, and
// the texts its routes answer with. Every piece of SQL here is a literal.
struct Kind {
  pg::Literal table;
  std::int64_t manage_bit;
  std::string_view refusal;    // 403 of the gate
  std::string_view not_found;  // 404 for an id that is not a channel of the vantle
  std::string_view updated;
  std::string_view deleted;
  std::string_view exists_sql;  // $1 channel id, $2 vantle id
  std::string_view delete_sql;  // $1 channel id, $2 vantle id
};

extern const Kind kTextVantles;
extern const Kind kVoiceVantles;
extern const Kind kFileVantles;

inline constexpr std::string_view kNameRule = "Name must be 1-100 characters";
inline constexpr std::string_view kSectionNotFound = "Section not found";
inline constexpr std::string_view kNoChanges = "No changes";
inline constexpr std::size_t kMaxNameBytes = 100;
inline constexpr std::string_view kTopicRule = "Topic must be at most 4000 characters";

// A channel name: something left after trimming Unicode white space, and at
// most 100 bytes of UTF-8 as sent. 400 "Name must be 1-100 characters".
AppResult<void> validate_name(std::string_view name);

// A text vantle's topic, when given: at most 4000 bytes as sent. 400
// "Topic must be at most 4000 characters".
AppResult<void> validate_topic(const std::optional<std::string>& topic);

// The gate of the writing routes: the slug's vantle (404 "Vantle not
// found"), then the kind's bit or ADMINISTRATOR in the caller's effective
// mask (403 with the kind's refusal). Membership is not tested on its own.
boost::asio::awaitable<AppResult<VantleId>> resolve_and_check(pg::Pool db, std::string slug, UserId caller,
                                                              const Kind& kind);

// The slug's vantle for the reading routes: anyone signed in may read a
// public vantle's channels, only members a private one's (403 "Not a member
// of this vantle").
boost::asio::awaitable<AppResult<VantleId>> resolve_visible(pg::Pool db, std::string slug, UserId caller);

// 404 with the kind's text unless the channel exists in this vantle.
boost::asio::awaitable<AppResult<void>> require_channel(pg::Pool db, const Kind& kind, const Uuid& channel,
                                                        VantleId vantle);

// A section given for a channel must be one of the same vantle's sections
// (400 "Section not found"); none passes.
boost::asio::awaitable<AppResult<void>> require_section(pg::Pool db, VantleId vantle,
                                                        const std::optional<SectionId>& section);

// Create's checks, in order: the gate, the name rule, the section. Gives the
// vantle the new channel goes into.
boost::asio::awaitable<AppResult<VantleId>> prepare_create(pg::Pool db, const Kind& kind, std::string slug,
                                                           UserId caller, const std::string& name,
                                                           const std::optional<SectionId>& section);

// The kind's own columns, added to the SET list after name and section.
using MoreColumns = std::function<void(pg::SetList&)>;

// The whole update: the gate, the existence test, the name rule (for a name
// given), the section check (for a section given), then one UPDATE of the
// fields given: "name", "section_id" (absent keeps, null clears, a value
// moves), then the kind's columns; values are bound. Answers "No changes"
// when the request sets nothing, otherwise the kind's "updated" text.
boost::asio::awaitable<AppResult<web::MessageResponse>> update(pg::Pool db, const Kind& kind, std::string slug,
                                                               UserId caller, Uuid channel,
                                                               const std::optional<std::string>& name,
                                                               const Patch<SectionId>& section,
                                                               const MoreColumns& more = {});

// The gate, then one DELETE; 404 with the kind's text when nothing was
// deleted, otherwise the kind's "deleted" text.
boost::asio::awaitable<AppResult<web::MessageResponse>> remove(pg::Pool db, const Kind& kind, std::string slug,
                                                               UserId caller, Uuid channel);

}  // namespace davrel::channels::core
