#include "web/multipart.hpp"

#include "common/http_token.hpp"
#include "common/media_type.hpp"

namespace davrel::web {
namespace {

Unexpected<std::string> parse_error() { return unexpected(std::string(kMultipartParseError)); }

using http_token::trim_ows;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// `form-data; name="file"; filename="a.png"`: the name and file name.
// Browsers write a quote inside a value as %22 and never escape with a
// backslash, so a quoted value runs to the next quote.
bool parse_disposition(std::string_view v, PartHead& head) {
  v = trim_ows(v);
  size_t i = 0;
  while (i < v.size() && http_token::is_tchar(v[i])) ++i;
  if (i == 0) return false;
  while (i < v.size()) {
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
    if (i == v.size()) break;
    if (v[i] != ';') return false;
    ++i;
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
    if (i == v.size()) break;
    size_t name_start = i;
    while (i < v.size() && http_token::is_tchar(v[i])) ++i;
    std::string name = lower(v.substr(name_start, i - name_start));
    if (name.empty() || i == v.size() || v[i] != '=') return false;
    ++i;
    std::string value;
    if (i < v.size() && v[i] == '"') {
      auto end = v.find('"', i + 1);
      if (end == std::string_view::npos) return false;
      value = std::string(v.substr(i + 1, end - i - 1));
      i = end + 1;
    } else {
      size_t start = i;
      while (i < v.size() && http_token::is_tchar(v[i])) ++i;
      value = std::string(v.substr(start, i - start));
    }
    if (name == "name") head.name = std::move(value);
    else if (name == "filename") head.file_name = std::move(value);
  }
  return true;
}

}  // namespace

std::optional<std::string> form_data_boundary(const http::Headers& headers) {
  auto ct = headers.get("content-type");
  if (!ct) return std::nullopt;
  auto mt = parse_media_type(*ct);
  if (!mt || mt->type != "multipart" || mt->subtype != "form-data") return std::nullopt;
  for (const auto& [name, value] : mt->params) {
    if (name != "boundary") continue;
    std::string b = value;
    if (b.size() >= 2 && b.front() == '"') {
      std::string unq;
      for (size_t i = 1; i + 1 < b.size(); ++i) {
        if (b[i] == '\\' && i + 2 < b.size()) ++i;
        unq += b[i];
      }
      b = std::move(unq);
    }
    // RFC 2046: 1 to 70 characters.
    if (b.empty() || b.size() > 70) return std::nullopt;
    return b;
  }
  return std::nullopt;
}

Result<std::optional<PartHead>, std::string> MultipartReader::next_part() {
  if (state_ == State::done) return std::optional<PartHead>{};
  if (!seek_delimiter()) return stop();
  // pos_ is at a delimiter.
  size_t i = pos_ + delimiter_.size();
  if (body_.substr(i, 2) == "--") {
    state_ = State::done;  // the closing delimiter; an epilogue is ignored
    return std::optional<PartHead>{};
  }
  while (i < body_.size() && (body_[i] == ' ' || body_[i] == '\t')) ++i;  // transport padding
  if (body_.substr(i, 2) != "\r\n") return stop();
  i += 2;
  PartHead head;
  if (!read_part_head(i, head)) return stop();
  pos_ = i;
  state_ = State::in_part;
  return std::optional<PartHead>(std::move(head));
}

Result<std::optional<PartHead>, std::string> MultipartReader::stop() {
  state_ = State::done;
  return parse_error();
}

// Moves pos_ to the next delimiter, past the rest of the current part.
// False when the body breaks the framing.
bool MultipartReader::seek_delimiter() {
  switch (state_) {
    case State::in_part:
      return content().has_value();
    case State::start: {
      // A preamble before the first delimiter is allowed and ignored.
      if (body_.substr(0, delimiter_.size()) == delimiter_) {
        pos_ = 0;
      } else {
        auto at = body_.find("\r\n" + delimiter_);
        if (at == std::string_view::npos) return false;
        pos_ = at + 2;
      }
      state_ = State::between;
      return true;
    }
    case State::between:
    case State::done:
      break;
  }
  return true;
}

// The header fields of a part from `i` up to and past the empty line that
// ends them (moving `i` there), within kMaxPartHeadBytes.
bool MultipartReader::read_part_head(size_t& i, PartHead& head) const {
  size_t head_start = i;
  for (;;) {
    auto eol = body_.find("\r\n", i);
    if (eol == std::string_view::npos || eol - head_start > kMaxPartHeadBytes) return false;
    if (eol == i) {
      i += 2;
      return true;
    }
    if (!read_header_field(body_.substr(i, eol - i), head)) return false;
    i = eol + 2;
  }
}

// One "name: value" line of a part's head.
bool MultipartReader::read_header_field(std::string_view line, PartHead& head) {
  auto colon = line.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  auto name = line.substr(0, colon);
  for (char c : name)
    if (!http_token::is_tchar(c)) return false;
  auto value = trim_ows(line.substr(colon + 1));
  std::string lname = lower(name);
  if (lname == "content-disposition") {
    if (!parse_disposition(value, head)) return false;
  } else if (lname == "content-type" && !head.content_type) {
    head.content_type = std::string(value);
  }
  head.headers.add(std::move(lname), std::string(value));
  return true;
}

Result<std::string_view, std::string> MultipartReader::content() {
  if (state_ != State::in_part) return parse_error();
  auto end = body_.find("\r\n" + delimiter_, pos_);
  if (end == std::string_view::npos) {
    state_ = State::done;
    return parse_error();
  }
  auto data = body_.substr(pos_, end - pos_);
  pos_ = end + 2;
  state_ = State::between;
  return data;
}

}  // namespace davrel::web
