#include "domains/showcase/scraper.hpp"

#include "common/text.hpp"
#include "domains/showcase/og_tags.hpp"
#include "domains/showcase/rules.hpp"
#include "domains/showcase/text_decoding.hpp"

namespace davrel::showcase {

namespace {
std::optional<std::string> clean(std::optional<std::string> v) {
  if (v) *v = drop_nul(std::move(*v));
  return v;
}

void clip(std::optional<std::string>& v, std::size_t max_bytes) {
  if (v && v->size() > max_bytes) v->resize(text::clip(*v, max_bytes).size());
}

// Within what an item may hold: the title and the description cut after
// the last whole character that fits; an image address that does not fit is
// dropped, since a cut one would point elsewhere.
void bound(OgTags& tags) {
  clip(tags.title, rules::kMaxTitleBytes);
  clip(tags.description, text::kMaxLongTextBytes);
  if (text::too_long(tags.image, text::kMaxUrlBytes)) tags.image.reset();
}
}  // namespace

OgTags read_og_tags(std::string_view page) {
  OgTags tags;
  tags.title = clean(extract_og_tag(page, "og:title"));
  tags.description = clean(extract_og_tag(page, "og:description"));
  tags.image = clean(extract_og_tag(page, "og:image"));
  if (!tags.title) tags.title = clean(extract_title_tag(page));
  bound(tags);
  return tags;
}

boost::asio::awaitable<OgTags> scrape_og_tags(Fetcher& fetcher, std::string url) {
  auto page = co_await fetcher.fetch(std::move(url));
  if (!page) co_return OgTags{};
  co_return read_og_tags(decode_page(page->body, page->content_type));
}

}  // namespace davrel::showcase
