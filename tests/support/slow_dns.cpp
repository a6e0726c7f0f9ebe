#include "support/slow_dns.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

namespace davrel::test {

namespace {

bool write_file(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

void write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// In the child, before any thread: a mount namespace whose mounts do not
// reach the rest of the machine. Empty on success, else why not.
std::string private_mounts() {
  if (::unshare(CLONE_NEWNS) != 0) {
    // Without the privilege for that: a user namespace of our own, which
    // grants it, with our ids mapped to themselves.
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return errno_text("unshare");
    write_file("/proc/self/setgroups", "deny");
    if (!write_file("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n") ||
        !write_file("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n"))
      return errno_text("mapping ids");
  }
  // Never bind over the machine's own file: without this, a shared mount
  // would carry the bind back out.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errno_text("making mounts private");
  return {};
}

// A UDP socket on port 53 of a loopback address of its own (resolv.conf
// takes no port), picked from the process id so that tests running at once
// do not meet.
std::optional<std::pair<int, std::string>> dns_socket(std::string& why) {
  for (unsigned attempt = 0; attempt < 64; ++attempt) {
    const unsigned n = static_cast<unsigned>(::getpid()) * 64 + attempt;
    const std::string addr =
        "127.53." + std::to_string((n >> 8) & 255) + "." + std::to_string(std::max(1u, n & 255));
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      why = errno_text("socket");
      return std::nullopt;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(53);
    ::inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return std::pair{fd, addr};
    why = errno_text("binding a DNS port");
    ::close(fd);
    if (errno != EADDRINUSE) return std::nullopt;
  }
  return std::nullopt;
}

// The answer to one query: the question echoed, with the name's address for
// an A query, nothing for any other type of a known name, and NXDOMAIN for an
// unknown name. Empty for what is not a standard query.
std::string dns_answer(const std::string& q, const std::map<std::string, std::string>& names, std::string& name) {
  if (q.size() < 12 || (static_cast<unsigned char>(q[2]) & 0x80) != 0) return {};
  size_t pos = 12;
  name.clear();
  while (pos < q.size() && q[pos] != 0) {
    const size_t len = static_cast<unsigned char>(q[pos]);
    if (len > 63 || pos + 1 + len > q.size()) return {};
    if (!name.empty()) name += '.';
    for (size_t i = 0; i < len; ++i) name += static_cast<char>(std::tolower(static_cast<unsigned char>(q[pos + 1 + i])));
    pos += 1 + len;
  }
  if (pos + 5 > q.size()) return {};
  const size_t question_end = pos + 5;
  const unsigned qtype = (static_cast<unsigned char>(q[pos + 1]) << 8) | static_cast<unsigned char>(q[pos + 2]);
  auto it = names.find(name);
  in_addr a{};
  const bool answer = it != names.end() && qtype == 1 && ::inet_pton(AF_INET, it->second.c_str(), &a) == 1;
  std::string r = q.substr(0, 2);
  r += static_cast<char>(0x81 | (q[2] & 0x01));  // a response; recursion desired as asked
  r += static_cast<char>(it == names.end() ? 0x83 : 0x80);  // recursion available; NXDOMAIN or no error
  r += std::string("\0\1\0", 3) + static_cast<char>(answer ? 1 : 0) + std::string(4, '\0');
  r += q.substr(12, question_end - 12);
  if (answer) {
    r += std::string("\xc0\x0c\0\1\0\1\0\0\0\x3c\0\4", 12);  // the question's name, A, IN, 60 s, 4 bytes
    r.append(reinterpret_cast<const char*>(&a), 4);
  }
  return r;
}

void serve_dns(int fd, SlowDns dns) {
  for (;;) {
    char buf[512];
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;
    std::string name;
    std::string reply = dns_answer(std::string(buf, static_cast<size_t>(n)), dns.names, name);
    if (reply.empty()) continue;
    auto own = dns.delays.find(name);
    // Each answer late on its own: the A and AAAA queries of one look-up
    // arrive together and are answered together.
    std::thread([fd, reply, from, len, delay = own != dns.delays.end() ? own->second : dns.delay] {
      std::this_thread::sleep_for(delay);
      ::sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&from), len);
    }).detach();
  }
}

// Writes the child's one report ("S": skipped, why; "R": the outcome) and ends it.
[[noreturn]] void report_and_exit(int report, char kind, const std::string& text) {
  write_all(report, std::string(1, kind) + text);
  ::close(report);
  ::_exit(0);
}

[[noreturn]] void child(const std::string& resolv_conf, const SlowDns& dns, const std::function<std::string()>& body,
                        int report) {
  auto say = [report](char kind, const std::string& text) { report_and_exit(report, kind, text); };
  if (auto why = private_mounts(); !why.empty()) say('S', why);
  std::string why;
  auto sock = dns_socket(why);
  if (!sock) say('S', why);
  {
    std::ofstream f(resolv_conf);
    // One server, one attempt: a lost answer fails the test rather than
    // doubling its time.
    f << "nameserver " << sock->second << "\noptions attempts:1 timeout:30\n";
    if (!f) say('S', "cannot write " + resolv_conf);
  }
  if (::mount(resolv_conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
    say('S', errno_text("binding resolv.conf"));
  std::thread([fd = sock->first, dns] { serve_dns(fd, dns); }).detach();
  std::string outcome;
  try {
    outcome = body();
  } catch (const std::exception& e) {
    outcome = std::string("exception: ") + e.what();
  } catch (...) {
    outcome = "unknown exception";
  }
  report_and_exit(report, 'R', outcome);
}

}  // namespace

ChildOutcome with_slow_dns(const SlowDns& dns, const std::function<std::string()>& body,
                           std::chrono::milliseconds limit) {
  char dir_template[] = "/tmp/davrel-dns-XXXXXX";
  const char* dir = ::mkdtemp(dir_template);
  if (!dir) return {true, errno_text("mkdtemp")};
  const std::string resolv_conf = std::string(dir) + "/resolv.conf";
  auto cleanup = [&] {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  };
  {
    std::ofstream touch(resolv_conf);  // the bind needs the file before the child's ids may change
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    cleanup();
    return {true, errno_text("pipe")};
  }
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) {
    cleanup();
    return {true, errno_text("fork")};
  }
  if (pid == 0) {
    ::close(fds[0]);
    child(resolv_conf, dns, body, fds[1]);
  }
  ::close(fds[1]);
  std::string got;
  const auto until = std::chrono::steady_clock::now() + limit;
  bool timed_out = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n <= 0) continue;
    char buf[4096];
    ssize_t r = ::read(fds[0], buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got.append(buf, static_cast<size_t>(r));
  }
  ::close(fds[0]);
  if (timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  cleanup();
  if (timed_out) return {true, "the child did not finish within " + std::to_string(limit.count()) + " ms"};
  if (got.empty()) return {true, "the child ended without a report (status " + std::to_string(status) + ")"};
  if (got[0] == 'S') return {false, "no private name server here: " + got.substr(1)};
  return {true, got.substr(1)};
}

WatchedIoThread::WatchedIoThread() {
  tick();
  thread_ = std::thread([this] { io_.run(); });
}

WatchedIoThread::~WatchedIoThread() {
  io_.stop();
  thread_.join();
}

void WatchedIoThread::tick() {
  due_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(10);
  timer_.expires_at(due_);
  timer_.async_wait([this](boost::system::error_code ec) {
    if (ec) return;
    auto late = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - due_);
    if (late.count() > worst_ms_.load()) worst_ms_.store(late.count());
    tick();
  });
}

std::string timing_faults(std::chrono::steady_clock::duration took, std::chrono::milliseconds at_least,
                          std::chrono::milliseconds at_most, const WatchedIoThread& io) {
  std::string fault;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took);
  if (ms < at_least || ms > at_most) fault += "took " + std::to_string(ms.count()) + " ms; ";
  if (io.worst_delay() > std::chrono::milliseconds(400))
    fault += "the I/O thread was held for " + std::to_string(io.worst_delay().count()) + " ms; ";
  return fault;
}

}  // namespace davrel::test
