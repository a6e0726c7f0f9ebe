#pragma once
// Reading `multipart/form-data` request bodies (RFC 7578), part by part,
// from the body the server has already buffered.
//
//   awaitable<AppResult<R>> upload(auth::AuthUser caller, const AppState& s, web::Multipart form);
//   auto head = form.reader().next_part();   // the first part's head
//   auto data = form.reader().content();     // then its content
//
// A `Multipart` handler input refuses a request whose content type is not
// multipart/form-data with a boundary, after the guards and before the
// handler, like the JSON body extractor: 400 `{"error":"Invalid `boundary`
// …"}`, in JSON like every other refusal of an upload (its handler's).
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "http/message.hpp"
#include "web/extract.hpp"

namespace davrel::web {

inline constexpr std::string_view kInvalidBoundary = "Invalid `boundary` for `multipart/form-data` request";
// The reader's one failure text: a body that breaks the multipart framing.
inline constexpr std::string_view kMultipartParseError = "Error parsing `multipart/form-data` request";

// A part's header block may not exceed this.
inline constexpr size_t kMaxPartHeadBytes = 16 * 1024;

// The boundary of a `multipart/form-data` content type; nullopt when the
// header is missing or malformed, names another media type, or has no
// (or an empty, or over 70 characters) boundary.
std::optional<std::string> form_data_boundary(const http::Headers& headers);

struct PartHead {
  std::optional<std::string> name;          // Content-Disposition's `name`
  std::optional<std::string> file_name;     // Content-Disposition's `filename`
  std::optional<std::string> content_type;  // the part's Content-Type as sent
  http::Headers headers;                    // all of them, names in lower case
};

// Walks the parts of a buffered body. `body` must outlive the reader.
class MultipartReader {
 public:
  MultipartReader(std::string_view body, std::string boundary) : body_(body), delimiter_("--" + boundary) {}

  // The head of the next part (skipping the rest of the current one);
  // nullopt once the closing delimiter is reached. Error:
  // kMultipartParseError.
  Result<std::optional<PartHead>, std::string> next_part();
  // The content of the part whose head `next_part` gave last; a view into
  // the body. Error: kMultipartParseError (the part never ends).
  Result<std::string_view, std::string> content();

 private:
  enum class State { start, in_part, between, done };
  Result<std::optional<PartHead>, std::string> stop();
  bool seek_delimiter();
  bool read_part_head(size_t& i, PartHead& head) const;
  static bool read_header_field(std::string_view line, PartHead& head);
  std::string_view body_;
  std::string delimiter_;
  size_t pos_ = 0;  // start of the next delimiter (between) or of the content (in_part)
  State state_ = State::start;
};

// Handler input: a multipart/form-data body. It views the request's body,
// which the frame keeps alive until the handler has finished.
class Multipart {
 public:
  Multipart(std::string_view body, std::string boundary, bool body_too_large)
      : reader_(body, std::move(boundary)), too_large_(body_too_large) {}
  MultipartReader& reader() { return reader_; }
  // The body was over the server's limit and was not buffered: there is
  // nothing to read.
  bool body_too_large() const { return too_large_; }

 private:
  MultipartReader reader_;
  bool too_large_;
};

namespace detail {

template <class State>
struct ArgOf<State, Multipart> {
  static constexpr int phase = body;
  using stored = Multipart;
  static constexpr size_t path_arity = 0;
  static Result<stored, Refusal> extract(const State&, const http::Request& req) {
    auto boundary = form_data_boundary(req.headers);
    if (!boundary) return unexpected(Refusal{400, std::string(kInvalidBoundary), Refusal::Form::json});
    return Multipart(req.body, std::move(*boundary), req.body_too_large);
  }
};

}  // namespace detail
}  // namespace davrel::web
