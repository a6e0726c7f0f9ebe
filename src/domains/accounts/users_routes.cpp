#include "domains/accounts/users_routes.hpp"

#include "openapi/derive.hpp"

#include "common/media_type.hpp"
#include "openapi/schema.hpp"
#include "web/router.hpp"

namespace davrel::users {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kSelectProfileSql =
    "SELECT id, email, username, display_name, avatar_url, bio, mfa_enabled, subscription::text, created_at "
    "FROM users WHERE id = $1";
// The statement names only the fields given (the display name before the bio).
constexpr std::string_view kUpdateDisplayNameSql = "UPDATE users SET updated_at = NOW(), display_name = $2 WHERE id = $1";
constexpr std::string_view kUpdateBioSql = "UPDATE users SET updated_at = NOW(), bio = $2 WHERE id = $1";
constexpr std::string_view kUpdateDisplayNameAndBioSql =
    "UPDATE users SET updated_at = NOW(), display_name = $2, bio = $3 WHERE id = $1";
constexpr std::string_view kSetAvatarSql = "UPDATE users SET avatar_url = $1, updated_at = NOW() WHERE id = $2";

constexpr std::string_view kDisplayNameRule = "Display name must be 1-50 characters";
constexpr std::string_view kBioRule = "Bio must be 500 characters or fewer";
constexpr std::string_view kNotAnImage = "Avatar must be an image file";

// Unicode White_Space.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// The code point at the start of `s` and its length in bytes (`s` is UTF-8:
// it came through the JSON decoder).
std::pair<char32_t, size_t> first_code_point(std::string_view s) {
  auto b = static_cast<unsigned char>(s[0]);
  size_t n = b < 0x80 ? 1 : b < 0xe0 ? 2 : b < 0xf0 ? 3 : 4;
  if (n > s.size()) return {0xfffd, 1};
  char32_t c = n == 1 ? b : n == 2 ? (b & 0x1f) : n == 3 ? (b & 0x0f) : (b & 0x07);
  for (size_t i = 1; i < n; ++i) c = (c << 6) | (static_cast<unsigned char>(s[i]) & 0x3f);
  return {c, n};
}

bool is_blank(std::string_view s) {
  while (!s.empty()) {
    auto [c, n] = first_code_point(s);
    if (!is_white_space(c)) return false;
    s.remove_prefix(n);
  }
  return true;
}

// XML can carry script, and the store serves the avatar under the
// content type the client declared.
bool is_xml(const MediaType& mt) { return mt.subtype == "xml" || mt.subtype.ends_with("+xml"); }

}  // namespace

asio::awaitable<AppResult<UserProfileResponse>> get_me(davrel::auth::AuthUser caller, const app::AppState& state) {
  auto row = co_await state.db.query_opt(kSelectProfileSql, caller.user_id);
  if (!row) co_return err(row.error());
  if (!*row) co_return err(AppError::not_found("User not found"));
  auto cols = (*row)->as<Uuid, std::string, std::string, std::string, std::optional<std::string>,
                         std::optional<std::string>, bool, std::string, Timestamp>();
  if (!cols) co_return err(cols.error());
  auto& [id, email, username, display_name, avatar_url, bio, mfa_enabled, subscription, created_at] = *cols;
  co_return UserProfileResponse{id,          std::move(email), std::move(username), std::move(display_name),
                                std::move(avatar_url), std::move(bio), mfa_enabled, std::move(subscription),
                                created_at};
}

asio::awaitable<AppResult<UserProfileResponse>> update_me(davrel::auth::AuthUser caller, const app::AppState& state,
                                                          web::Json<UpdateProfileRequest> body) {
  const auto& name = body->display_name;
  const auto& bio = body->bio;
  // Emptiness is judged without the surrounding white space, the length on
  // the text as sent, which is what gets stored.
  if (name && (is_blank(*name) || name->size() > kMaxDisplayNameBytes))
    co_return err(AppError::bad_request(std::string(kDisplayNameRule)));
  if (bio && bio->size() > kMaxBioBytes) co_return err(AppError::bad_request(std::string(kBioRule)));

  // With neither field there is nothing to write, and updated_at stays.
  Result<uint64_t, pg::Error> done = uint64_t{0};
  if (name && bio) done = co_await state.db.execute(kUpdateDisplayNameAndBioSql, caller.user_id, *name, *bio);
  else if (name) done = co_await state.db.execute(kUpdateDisplayNameSql, caller.user_id, *name);
  else if (bio) done = co_await state.db.execute(kUpdateBioSql, caller.user_id, *bio);
  if (!done) co_return err(done.error());
  co_return co_await get_me(std::move(caller), state);
}

asio::awaitable<AppResult<AvatarResponse>> upload_avatar(davrel::auth::AuthUser caller, const app::AppState& state,
                                                         web::Multipart form) {
  // A body over the server's limit was never buffered: its part cannot be
  // read, which is where such an upload fails.
  if (form.body_too_large())
    co_return err(AppError::bad_request("Failed to read file data: " + std::string(web::kMultipartParseError)));

  auto& reader = form.reader();
  auto head = reader.next_part();
  if (!head) co_return err(AppError::bad_request("Multipart error: " + head.error()));
  if (!*head) co_return err(AppError::bad_request("No file field in upload"));

  std::string file_name = (*head)->file_name.value_or("avatar");
  std::string content_type = "image/png";  // when the part declares none, or nothing readable
  std::optional<MediaType> media_type;
  if ((*head)->content_type) {
    if (auto mt = parse_media_type(*(*head)->content_type)) {
      content_type = mt->text();
      media_type = std::move(*mt);
    }
  }
  if (!content_type.starts_with("image/") || (media_type && is_xml(*media_type)))
    co_return err(AppError::bad_request(std::string(kNotAnImage)));

  auto data = reader.content();
  if (!data) co_return err(AppError::bad_request("Failed to read file data: " + data.error()));
  if (data->size() > kMaxAvatarBytes) co_return err(AppError::bad_request("Avatar must be 5MB or smaller"));

  auto fid = co_await state.seaweed.upload(std::string(*data), std::move(file_name), std::move(content_type));
  if (!fid) co_return err(AppError::internal(fid.error()));
  std::string url = state.seaweed.object_url(*fid);

  auto updated = co_await state.db.execute(kSetAvatarSql, url, caller.user_id);
  if (!updated) co_return err(updated.error());
  co_return AvatarResponse{std::move(url)};
}

web::Operation get_me_doc() {
  // The account route GET /api/v1/auth/me is also a `get_me`; ids are unique
  // in the document.
  auto op = openapi::describe("Get the current user's profile", {{200, "User profile"}, {401, "Not authenticated"}});
  op.operation_id = "users_get_me";
  return op;
}

web::Operation update_me_doc() {
  return openapi::describe("Update the current user's profile (display_name and/or bio)",
                           {{200, "Profile updated"}, {400, "Invalid input"}, {401, "Not authenticated"}});
}

web::Operation upload_avatar_doc() {
  return openapi::describe("Upload an avatar image for the current user",
                           {{200, "Avatar uploaded"}, {400, "Bad request"}, {401, "Not authenticated"}});
}

void register_routes(const app::Groups& groups) {
  groups.signed_in.get("/api/v1/users/me", DAVREL_HANDLER(users::get_me), get_me_doc());
  groups.signed_in.patch("/api/v1/users/me", DAVREL_HANDLER(users::update_me), update_me_doc());
  groups.signed_in.post("/api/v1/users/me/avatar", DAVREL_HANDLER(users::upload_avatar), upload_avatar_doc());
}

}  // namespace davrel::users
