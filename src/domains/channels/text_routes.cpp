#include "domains/channels/text_routes.hpp"

#include <utility>

#include "domains/channels/core.hpp"
#include "domains/channels/messages_routes.hpp"
#include "domains/channels/store.hpp"

namespace davrel::channels::text_vantles {

using boost::asio::awaitable;

awaitable<AppResult<std::vector<TextVantleResponse>>> list_text_vantles(auth::AuthUser caller, pg::Pool db,
                                                                        web::Path<std::string> slug) {
  auto vantle = co_await core::resolve_visible(db, std::move(*slug), caller.user_id);
  if (!vantle) co_return err(std::move(vantle).error());
  auto rows = co_await store::list_text_vantles(db, *vantle);
  if (!rows) co_return err(std::move(rows).error());
  co_return std::move(*rows);
}

awaitable<AppResult<web::Created<TextVantleResponse>>> create_text_vantle(auth::AuthUser caller, pg::Pool db,
                                                                          web::Path<std::string> slug,
                                                                          web::Json<CreateTextVantleRequest> body) {
  const auto& req = *body;
  if (auto ok = core::validate_topic(req.topic); !ok) co_return err(std::move(ok).error());
  auto vantle = co_await core::prepare_create(db, core::kTextVantles, std::move(*slug), caller.user_id, req.name,
                                              req.section_id);
  if (!vantle) co_return err(std::move(vantle).error());
  const std::int32_t position = req.position.value_or(0);
  auto id = co_await store::insert_text_vantle(db, *vantle, req, position);
  if (!id) co_return err(std::move(id).error());
  co_return web::Created{TextVantleResponse{.id = *id,
                                            .vantle_id = *vantle,
                                            .section_id = req.section_id,
                                            .name = req.name,
                                            .topic = req.topic,
                                            .position = position,
                                            .message_count = 0}};
}

awaitable<AppResult<MessageResponse>> update_text_vantle(auth::AuthUser caller, pg::Pool db, TextVantlePath path,
                                                         web::Json<UpdateTextVantleRequest> body) {
  auto& [slug, id] = *path;
  const auto& req = *body;
  if (auto ok = core::validate_topic(req.topic); !ok) co_return err(std::move(ok).error());
  co_return co_await core::update(db, core::kTextVantles, std::move(slug), caller.user_id, id.uuid(), req.name,
                                  req.section_id, [&](pg::SetList& set) {
                                    set.set_if("topic", req.topic);
                                    set.set_if("position", req.position);
                                  });
}

awaitable<AppResult<MessageResponse>> delete_text_vantle(auth::AuthUser caller, pg::Pool db, TextVantlePath path) {
  auto& [slug, id] = *path;
  co_return co_await core::remove(db, core::kTextVantles, std::move(slug), caller.user_id, id.uuid());
}

void register_routes(const app::Groups& groups) {
  auto& s = groups.signed_in;
  s.get("/api/v1/vantles/{slug}/text-vantles", DAVREL_HANDLER(text_vantles::list_text_vantles),
        list_text_vantles_doc());
  s.post("/api/v1/vantles/{slug}/text-vantles", DAVREL_HANDLER(text_vantles::create_text_vantle),
         create_text_vantle_doc());
  s.patch("/api/v1/vantles/{slug}/text-vantles/{text_vantle_id}", DAVREL_HANDLER(text_vantles::update_text_vantle),
          update_text_vantle_doc());
  s.delete_("/api/v1/vantles/{slug}/text-vantles/{text_vantle_id}", DAVREL_HANDLER(text_vantles::delete_text_vantle),
            delete_text_vantle_doc());
  s.get("/api/v1/vantles/{slug}/text-vantles/{text_vantle_id}/messages", DAVREL_HANDLER(text_vantles::get_messages),
        get_messages_doc());
  s.patch("/api/v1/vantles/{slug}/text-vantles/{text_vantle_id}/messages/{message_id}",
          DAVREL_HANDLER(text_vantles::edit_message), edit_message_doc());
  s.delete_("/api/v1/vantles/{slug}/text-vantles/{text_vantle_id}/messages/{message_id}",
            DAVREL_HANDLER(text_vantles::delete_message), delete_message_doc());
}

}  // namespace davrel::channels::text_vantles
