#pragma once
// The page behind a link: its OpenGraph title (or title element),
// description and image address. Never fails: a page that cannot be
// fetched gives three empty values.
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

#include "domains/showcase/fetcher.hpp"

namespace davrel::showcase {

struct OgTags {
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::string> image;
};

// Fetches the address as given (anything that is not an http or https URL
// simply yields nothing) and reads the tags from the decoded page.
boost::asio::awaitable<OgTags> scrape_og_tags(Fetcher& fetcher, std::string url);

// The tags of an already decoded page, within the bounds of an item's
// fields (rules.hpp): a longer title or description is cut after its last
// whole character that fits, a longer image address is left out.
OgTags read_og_tags(std::string_view page);

}  // namespace davrel::showcase
