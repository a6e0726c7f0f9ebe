/*
 * Stores objects as one file apiece, with a short header in front of the data. A write builds the
 * file in incoming/ and renames it into objects/ only once its contents are synced, so readers
 * opening objects/ see either the old file or the complete new one. Scanning at start and reading
 * an object share one header parser, which checks the declared lengths against the file's real
 * size. No state is shared between calls except the folder itself. Failures come back as text
 * holding the system's error message, which is why errno is captured before any cleanup runs.
 */
#include "tools/objectstore/disk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <random>
#include <vector>

namespace davrel::objectstore::disk {
namespace {

constexpr std::string_view kMagic = "davrel-object 1 ";
// The header line: magic, two decimal lengths, a space and a newline.
constexpr std::size_t kMaxHeaderLine = 64;

std::string errno_text(std::string_view what, const std::string& path, int err) {
  return std::string(what) + " " + path + ": " + std::strerror(err);
}

// Sole owner of a descriptor, so that early returns close it. Copying is disabled because two
// owners would close the same number twice. A negative value, from a failed open, is held but not
// closed.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now, reporting the error a deferred write may only show here.
  int close() {
    int r = ::close(fd_);
    // Cleared even if close failed, so the destructor cannot close a number that another thread
    // may have been given since.
    fd_ = -1;
    return r;
  }

 private:
  int fd_;
};

// One write may take only part of the data: if 60 of 100 bytes go out, the loop continues with the
// remaining 40. On false, errno still holds the cause.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads up to `want` bytes; fewer only at the end of the file.
bool read_up_to(int fd, std::string& out, std::size_t want) {
  std::size_t start = out.size();
  out.resize(start + want);
  std::size_t got = 0;
  while (got < want) {
    ssize_t n = ::read(fd, out.data() + start + got, want - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // Appends to what `out` already held, and cuts off the unused room when the file ended early.
  // Callers detect truncation by comparing sizes.
  out.resize(start + got);
  return true;
}

// A rename or unlink changes the folder, not the file, so it survives a crash only once the folder
// itself is synced.
Result<void, std::string> sync_dir(const std::string& path) {
  Fd d(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.get() < 0) return unexpected(errno_text("cannot open", path, errno));
  if (::fsync(d.get()) != 0) return unexpected(errno_text("cannot sync", path, errno));
  return {};
}

Result<void, std::string> make_dir(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return unexpected(errno_text("cannot create", path, errno));
  // EEXIST says only that the name is taken, so this makes sure that it is a folder.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return unexpected("cannot use " + path + ": not a folder");
  return {};
}

// Collects the names first, so callers can unlink or open entries with no directory stream in
// progress. A folder that cannot be opened gives an empty list.
std::vector<std::string> list(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(path.c_str())) {
    while (auto* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
    ::closedir(d);
  }
  return names;
}

// Parses the header of an open object file and leaves the file offset at the
// first byte of the data. `file_size` checks the declared lengths.
Result<Header, std::string> read_header(int fd, std::size_t file_size) {
  // Example: "davrel-object 1 10 5\n" has its newline at offset 20, so the type and name fill
  // bytes 21 to 35 and the data starts at 36. A file of 136 bytes then holds 100 bytes of data.
  std::string head;
  if (!read_up_to(fd, head, kMaxHeaderLine)) return unexpected(std::string(std::strerror(errno)));
  auto nl = head.find('\n');
  if (!head.starts_with(kMagic) || nl == std::string::npos) return unexpected(std::string("no object header"));
  std::string_view line(head.data() + kMagic.size(), nl - kMagic.size());
  std::size_t type_len = 0, name_len = 0;
  auto [p1, e1] = std::from_chars(line.data(), line.data() + line.size(), type_len);
  // The end check must come before `*p1`, which would otherwise read past the line. A second space
  // is refused too, since from_chars skips no blanks.
  if (e1 != std::errc{} || p1 == line.data() + line.size() || *p1 != ' ') return unexpected(std::string("bad header"));
  auto [p2, e2] = std::from_chars(p1 + 1, line.data() + line.size(), name_len);
  if (e2 != std::errc{} || p2 != line.data() + line.size()) return unexpected(std::string("bad header"));
  // Bounding both lengths before adding them keeps the sum below from overflowing.
  if (type_len > kMaxContentType || name_len > kMaxFileName) return unexpected(std::string("header too long"));
  std::size_t data_start = nl + 1 + type_len + name_len;
  if (data_start > file_size) return unexpected(std::string("truncated"));
  // The first read usually ran past the newline into the fields or data, so the offset is moved
  // back.
  if (::lseek(fd, static_cast<off_t>(nl + 1), SEEK_SET) < 0) return unexpected(std::string(std::strerror(errno)));
  std::string fields;
  if (!read_up_to(fd, fields, type_len + name_len) || fields.size() != type_len + name_len)
    return unexpected(std::string("truncated"));
  return Header{fields.substr(0, type_len), fields.substr(type_len), file_size - data_start};
}

}  // namespace

bool valid_fid(std::string_view fid) {
  // With 128 characters, a dot and up to 20 random digits, the name used in incoming/ stays within
  // 149 characters.
  if (fid.empty() || fid.size() > 128 || fid.find(',') == std::string_view::npos) return false;
  for (char c : fid)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ',')) return false;
  return true;
}

// Call this before any write starts: it empties incoming/, including files still being written.
Result<void, std::string> open_dir(const std::string& dir,
                                   const std::function<void(const std::string&, Header)>& found,
                                   const std::function<void(const std::string&, const std::string&)>& skipped) {
  // The parent comes first, because mkdir does not create missing parents.
  for (const auto& p : {dir, dir + "/objects", dir + "/incoming"})
    if (auto r = make_dir(p); !r) return r;
  // Whatever is still in incoming/ was never renamed into place: a write the
  // process did not finish.
  for (const auto& n : list(dir + "/incoming")) ::unlink((dir + "/incoming/" + n).c_str());

  for (const auto& n : list(dir + "/objects")) {
    std::string path = dir + "/objects/" + n;
    if (!valid_fid(n)) {
      skipped(path, "not an object id");
      continue;
    }
    // O_NOFOLLOW makes a symbolic link fail to open, so it is reported as skipped. Using fstat on
    // the open descriptor ties the size to the very file being parsed.
    Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat st {};
    if (f.get() < 0 || ::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      skipped(path, "not a readable file");
      continue;
    }
    auto h = read_header(f.get(), static_cast<std::size_t>(st.st_size));
    if (!h) {
      skipped(path, h.error());
      continue;
    }
    found(n, std::move(*h));
  }
  return {};
}

Result<void, std::string> write(const std::string& dir, const std::string& fid, const Header& header,
                                std::string_view data, bool* no_space) {
  if (!valid_fid(fid)) return unexpected("invalid object id " + fid);
  // One generator per thread needs no lock. The random suffix keeps simultaneous writes of the
  // same id in separate files.
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::string aside = dir + "/incoming/" + fid + "." + std::to_string(random());
  std::string target = dir + "/objects/" + fid;
  // `err` is passed by value because the unlink may change errno. An exceeded quota counts as no
  // space, and `no_space` is left untouched unless this runs.
  auto fail = [&](std::string_view what, int err) -> Result<void, std::string> {
    ::unlink(aside.c_str());
    if (no_space) *no_space = err == ENOSPC || err == EDQUOT;
    return unexpected(errno_text(what, aside, err));
  };

  Fd f(::open(aside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (f.get() < 0) return fail("cannot create", errno);
  std::string head = std::string(kMagic) + std::to_string(header.content_type.size()) + " " +
                     std::to_string(header.name.size()) + "\n" + header.content_type + header.name;
  if (!write_all(f.get(), head) || !write_all(f.get(), data)) return fail("cannot write", errno);
  // Data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (::fsync(f.get()) != 0) return fail("cannot sync", errno);
  if (f.close() != 0) return fail("cannot close", errno);
  if (::rename(aside.c_str(), target.c_str()) != 0) return fail("cannot rename", errno);
  // The object is already visible here, so an error from this step does not mean that the old one
  // is still in place.
  return sync_dir(dir + "/objects");
}

Result<std::optional<std::string>, std::string> read(const std::string& dir, const std::string& fid) {
  // An id that could not have been stored is answered like a missing object, without touching the
  // file system.
  if (!valid_fid(fid)) return std::optional<std::string>{};
  std::string path = dir + "/objects/" + fid;
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (f.get() < 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return unexpected(errno_text("cannot open", path, errno));
  }
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) return unexpected(errno_text("cannot stat", path, errno));
  auto h = read_header(f.get(), static_cast<std::size_t>(st.st_size));
  if (!h) return unexpected(path + ": " + h.error());
  std::string data;
  data.reserve(h->size);
  if (!read_up_to(f.get(), data, h->size)) return unexpected(errno_text("cannot read", path, errno));
  // Catches a file that became shorter after its size was taken.
  if (data.size() != h->size) return unexpected(path + ": truncated");
  return std::optional<std::string>(std::move(data));
}

Result<bool, std::string> remove(const std::string& dir, const std::string& fid) {
  if (!valid_fid(fid)) return false;
  std::string path = dir + "/objects/" + fid;
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return false;
    return unexpected(errno_text("cannot remove", path, errno));
  }
  // Without this sync, a crash could bring the removed object back.
  if (auto r = sync_dir(dir + "/objects"); !r) return unexpected(std::move(r).error());
  return true;
}

}  // namespace davrel::objectstore::disk
