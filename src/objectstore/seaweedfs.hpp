#pragma once
// The object-store client. Contents go to the store in two requests (an
// assignment of a file id from the master, then a multipart upload to the
// volume server it names); deletion and downloads address the object at the
// configured URL and its file id.
//
// Every store reply is checked: an error status fails the call, and the
// values of an assignment must be a plain file id and a host:port before
// they are put into a URL. Every call is bounded by a time-out
// (SEAWEEDFS_TIMEOUT_SECS, default 60 seconds).
//
// Copies share one HTTP engine (see curl_engine.hpp) and its connections.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace davrel::objectstore {

class CurlEngine;

struct SeaweedOptions {
  // Bound on each request to the store, connecting included.
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
};

class SeaweedClient {
 public:
  // No network traffic: keeps the base URL with trailing slashes removed;
  // without options, the default time-out.
  static SeaweedClient create(std::string_view base_url);
  static SeaweedClient create(std::string_view base_url, SeaweedOptions options);

  const std::string& base_url() const { return base_url_; }
  // Where clients fetch an object: the base URL, "/", the file id.
  std::string object_url(std::string_view fid) const { return base_url_ + "/" + std::string(fid); }

  // Stores `contents` as one object and gives its file id. Errors:
  // "SeaweedFS assign failed: {}", "SeaweedFS assign parse failed: {}",
  // "MIME error: {}", "SeaweedFS upload failed: {}". Quotes, backslashes and
  // control characters are left out of the file name the store is sent.
  boost::asio::awaitable<Result<std::string, std::string>> upload(std::string contents, std::string file_name,
                                                                  std::string content_type) const;

  // Deletes an object; an object the store does not know counts as deleted.
  // Error: "SeaweedFS delete failed: {}".
  boost::asio::awaitable<Result<void, std::string>> delete_file(std::string fid) const;

 private:
  std::string base_url_;
  SeaweedOptions options_;
  std::shared_ptr<CurlEngine> engine_;
};

// A file id as the store gives it ("3,01637037d6"): letters, digits and
// commas, at most 128 of them.
bool is_valid_fid(std::string_view fid);
// A volume server address: host (name, IPv4, or bracketed IPv6) ":" port.
bool is_valid_volume_address(std::string_view url);

}  // namespace davrel::objectstore
