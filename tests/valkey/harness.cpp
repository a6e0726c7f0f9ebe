/*
 * Gives the Valkey client tests their servers, ports and connections. A PrivateRedis picks a port
 * and calls start(), which forks, runs redis-server and polls until that child listens; kill()
 * ends and reaps it, after which start() can bring it back on the same port. All its methods share
 * pid_, where -1 means there is no child. Setup that fails throws std::runtime_error rather than
 * returning a half-ready object.
 */
#include "harness.hpp"

#include "support/process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>


namespace davrel::valkey::testing {

Url shared_server_url() {
  const char* raw = std::getenv("DAVREL_TEST_VALKEY_URL");
  if (raw == nullptr || *raw == '\0')
    throw std::runtime_error(
        "DAVREL_TEST_VALKEY_URL is not set: point it at a throw-away Redis-protocol server, "
        "e.g. redis://127.0.0.1:55379");
  auto url = parse_url(raw);
  if (!url) throw std::runtime_error("DAVREL_TEST_VALKEY_URL is invalid: " + url.error().message);
  return *url;
}

std::string unique_prefix() {
  // The pid keeps test processes apart and the counter keeps calls within one process apart:
  // process 4242 gets "davrel_valkey_test:4242:0:", then "davrel_valkey_test:4242:1:". The closing
  // colon stops prefix 1 from also matching keys of prefix 10.
  static std::atomic<int> counter{0};
  return "davrel_valkey_test:" + std::to_string(::getpid()) + ":" + std::to_string(counter++) + ":";
}

RefusingPort::RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    // A constructor that throws gets no destructor call, so the descriptor has to be closed here.
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("cannot hold a loopback port");
  }
  port_ = ntohs(a.sin_port);
}

RefusingPort::~RefusingPort() { ::close(fd_); }

// Port 0 lets the kernel choose and getsockname() reads the choice back. The socket is closed
// before returning, so nothing reserves the port afterwards; RefusingPort is for tests that must
// keep it.
std::uint16_t unused_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = 0;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot find a free loopback port");
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

PrivateRedis::PrivateRedis(std::vector<std::string> extra_args, std::uint16_t port)
    : args_(std::move(extra_args)), port_(port) {
  // redis-server cannot be told to take a port of the system's choice: a
  // port found free may be taken by another process before the child binds
  // it, and the child then fails to start. Another port is tried then.
  for (int attempt = 1;; ++attempt) {
    // Tests the parameter, not port_, so that each new attempt draws a fresh port.
    if (port == 0) port_ = unused_port();
    try {
      start();
      return;
    } catch (const std::exception&) {
      // A port named by the caller is never swapped for another: its first failure is final.
      // Otherwise the fifth failure is passed on.
      if (port != 0 || attempt == 5) throw;
    }
  }
}

PrivateRedis::~PrivateRedis() { kill(); }

namespace {

std::string find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  // For "/a:/b" (length 5) start goes 0, 3, 6, and 6 ends the loop.
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  throw std::runtime_error("redis-server is not on PATH; the private-server tests need it");
}

}  // namespace

void PrivateRedis::start() {
  std::vector<std::string> args{"redis-server", "--port", std::to_string(port_), "--bind", "127.0.0.1",
                                "--save", "", "--appendonly", "no"};
  args.insert(args.end(), args_.begin(), args_.end());
  // These pointers lead into the strings of args, which must stay unchanged until execv().
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Looked up before the fork, so a missing binary throws in the test itself and the child need
  // not allocate memory.
  const std::string binary = find_on_path("redis-server");
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("cannot fork for redis-server");
  // Linux ties this signal to the thread that forked, so the thread calling start() must live as
  // long as the server is needed.
  if (pid == 0) {
    // The server dies with the test, even when the test crashes.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Had the parent died before prctl() took effect, no signal would ever come; a changed parent
    // pid reveals that.
    if (::getppid() != parent) ::_exit(1);
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    ::execv(binary.c_str(), argv.data());
    ::_exit(127);
  }
  pid_ = pid;
  // Up once the child itself listens on the port (another process's
  // listener there would accept too); gone when it could not bind it.
  for (int i = 0; i < 500; ++i) {
    if (davrel::test::listening_port_of(pid_) == port_) return;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // Already reaped, so the pid may be reused; forgetting it keeps kill() off a stranger.
      pid_ = -1;
      throw std::runtime_error("private redis-server could not start on port " + std::to_string(port_));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill();
  throw std::runtime_error("private redis-server did not come up on port " + std::to_string(port_));
}

void PrivateRedis::kill() {
  // Guards more than a repeated call: ::kill() with pid -1 would signal every process this user
  // may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);  // also ends a stopped one
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

void PrivateRedis::pause() {
  if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

void PrivateRedis::resume() {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
}

std::string PrivateRedis::url(std::string_view userinfo) const {
  std::string out = "redis://";
  if (!userinfo.empty()) out += std::string(userinfo) + "@";
  return out + "127.0.0.1:" + std::to_string(port_);
}

Connection must_connect(Runtime& rt, const Url& url, Options options) {
  auto conn = rt.run(Connection::connect(rt.executor(), url, options));
  if (!conn) throw std::runtime_error("cannot connect to " + url.redacted() + ": " + conn.error().message);
  return std::move(*conn);
}

}  // namespace davrel::valkey::testing
