#pragma once
// Text vantles: listing, creating, updating and deleting a vantle's text
// channels. The module's message routes are in messages_routes.hpp; this
// module registers all of them under one tag.
#include <boost/asio/awaitable.hpp>

#include <string>
#include <tuple>
#include <vector>

#include "app/groups.hpp"
#include "domains/accounts/caller.hpp"
#include "domains/ids.hpp"
#include "domains/channels/records.hpp"
#include "error/app_error.hpp"
#include "pg/pool.hpp"
#include "web/extract.hpp"
#include "web/operation.hpp"
#include "web/reply.hpp"

namespace davrel::channels::text_vantles {

using MessageResponse = web::MessageResponse;
// slug, text vantle
using TextVantlePath = web::Path<std::tuple<std::string, TextVantleId>>;

// GET /api/v1/vantles/{slug}/text-vantles
boost::asio::awaitable<AppResult<std::vector<TextVantleResponse>>> list_text_vantles(auth::AuthUser caller, pg::Pool db,
                                                                                     web::Path<std::string> slug);
// POST /api/v1/vantles/{slug}/text-vantles
boost::asio::awaitable<AppResult<web::Created<TextVantleResponse>>> create_text_vantle(
    auth::AuthUser caller, pg::Pool db, web::Path<std::string> slug, web::Json<CreateTextVantleRequest> body);
// PATCH /api/v1/vantles/{slug}/text-vantles/{text_vantle_id}
boost::asio::awaitable<AppResult<MessageResponse>> update_text_vantle(auth::AuthUser caller, pg::Pool db,
                                                                      TextVantlePath path,
                                                                      web::Json<UpdateTextVantleRequest> body);
// DELETE /api/v1/vantles/{slug}/text-vantles/{text_vantle_id}
boost::asio::awaitable<AppResult<MessageResponse>> delete_text_vantle(auth::AuthUser caller, pg::Pool db,
                                                                      TextVantlePath path);

web::Operation list_text_vantles_doc();
web::Operation create_text_vantle_doc();
web::Operation update_text_vantle_doc();
web::Operation delete_text_vantle_doc();

// The seven routes of the module: channels and their messages.
void register_routes(const app::Groups& groups);

}  // namespace davrel::channels::text_vantles
