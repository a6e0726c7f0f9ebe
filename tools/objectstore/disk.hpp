#pragma once
// The stand-in's on-disk layout, one file per object:
//
//   <dir>/objects/<fid>     "davrel-object 1 <type length> <name length>\n",
//                           the content type, the file name, then the bytes
//   <dir>/incoming/         objects being written; renamed into objects/ once
//                           complete and synced, so a crash never leaves a
//                           partial object under a live id
//
// These calls block on the file system: run them off the I/O threads.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace davrel::objectstore::disk {

// Bounds on what an object's header may hold (the store refuses longer ones).
inline constexpr std::size_t kMaxContentType = 1024;
inline constexpr std::size_t kMaxFileName = 4096;

struct Header {
  std::string content_type;
  std::string name;
  std::size_t size = 0;  // of the bytes alone
};

// True for the ids the store hands out and accepts: [A-Za-z0-9,], at most
// 128 characters, with a comma; such an id is also a safe file name.
bool valid_fid(std::string_view fid);

// Creates the folders and removes what an interrupted write left in
// incoming/. Then calls `found` for every stored object; files that are not
// objects are reported through `skipped` and left alone.
Result<void, std::string> open_dir(const std::string& dir,
                                   const std::function<void(const std::string& fid, Header header)>& found,
                                   const std::function<void(const std::string& file, const std::string& why)>& skipped);

// Writes aside, syncs, renames over <fid>, syncs the folder. `no_space` is
// set when the file system is full.
Result<void, std::string> write(const std::string& dir, const std::string& fid, const Header& header,
                                std::string_view data, bool* no_space = nullptr);

// The bytes of <fid>; nullopt when it does not exist.
Result<std::optional<std::string>, std::string> read(const std::string& dir, const std::string& fid);

// Removes <fid>; false when it did not exist.
Result<bool, std::string> remove(const std::string& dir, const std::string& fid);

}  // namespace davrel::objectstore::disk
