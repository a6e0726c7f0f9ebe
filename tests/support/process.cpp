/*
 * Starts a server binary with fork and execve, then watches it from outside: stdout and stderr go
 * to temporary files that are read afresh on each look, and the listening port comes from /proc.
 * The polling helpers share one exit status, which is set when the child is reaped and then kept,
 * so they can be called in any order, also after the exit. The destructor kills a child still
 * running before it removes the files. Separate helpers pick a free port, run curl and read
 * required environment variables.
 */
#include "support/process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace davrel::test {
namespace {

// A file that cannot be opened reads as empty, which is what out() gives when stdout is a pipe and
// no .out file was made.
std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The process id separates test processes and the counter separates calls: in process 4242 the
// first ".out" is /tmp/davrel_test_4242_1.out.
std::string temp_path(const char* suffix) {
  static int counter = 0;
  return "/tmp/davrel_test_" + std::to_string(::getpid()) + "_" + std::to_string(++counter) + suffix;
}

}  // namespace

ServerProcess::ServerProcess(const std::string& binary, const std::map<std::string, std::string>& env,
                             const std::string& workdir, const ProcessOptions& options)
    : out_path_(temp_path(".out")), err_path_(temp_path(".err")) {
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  if (!env.count("PATH")) env_strings.push_back("PATH=/usr/local/bin:/usr/bin:/bin");
  // The server refuses to start without a writable spool directory: its
  // working directory serves, unless the test names one.
  if (!env.count("HTTP_SPOOL_DIR")) env_strings.push_back("HTTP_SPOOL_DIR=" + workdir);
  // With O_CLOEXEC both original ends close at execve; the copy that dup2 puts on descriptor 1
  // does not inherit the flag, so the server keeps just its stdout.
  int stalled[2] = {-1, -1};
  if (options.stalled_stdout && ::pipe2(stalled, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    int out = options.stalled_stdout ? stalled[1] : ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (options.descriptors) {
      rlimit lim{static_cast<rlim_t>(options.descriptors->first), static_cast<rlim_t>(options.descriptors->second)};
      if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(126);
    }
    if (::chdir(workdir.c_str()) != 0) ::_exit(127);
    // These pointers borrow from env_strings, which must stay unchanged until execve.
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(binary.c_str()), nullptr};
    ::execve(binary.c_str(), argv, envp.data());
    ::_exit(127);
  }
  // The parent keeps the read end open, so a full pipe blocks the child's writes instead of
  // breaking them with SIGPIPE.
  if (options.stalled_stdout) {
    ::close(stalled[1]);
    stalled_stdout_ = stalled[0];
  }
}

ServerProcess::~ServerProcess() {
  kill();
  if (stalled_stdout_ >= 0) ::close(stalled_stdout_);
  ::unlink(out_path_.c_str());
  ::unlink(err_path_.c_str());
}

std::optional<int> ServerProcess::wait(std::chrono::milliseconds timeout) {
  // A reaped child cannot be waited for again, so later calls answer from the stored status.
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // An exit code is returned as it is; death by signal adds 128, so SIGKILL (9) gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    // Checked after waitpid, so a zero timeout still polls once without sleeping.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool ServerProcess::wait_for_output(const std::string& text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (out().find(text) != std::string::npos) return true;
    // The child may have written the text between the read above and its exit, so the file is read
    // once more.
    if (wait(std::chrono::milliseconds(0))) return out().find(text) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

// The port of a listening TCP socket the process `pid` holds, from
// /proc/<pid>/fd (its sockets' inodes) and /proc/<pid>/net/tcp{,6}; 0 when
// it holds none.
int listening_port_of(int pid) {
  std::set<std::string> inodes;
  const auto fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(fd_dir, ec)) {
    const auto target = std::filesystem::read_symlink(e.path(), ec).string();
    // The inode sits between the brackets: "socket:[12345]" has 14 characters, and substr(8, 5)
    // gives "12345".
    if (!ec && target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    std::ifstream in("/proc/" + std::to_string(pid) + table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (state != "0A" || !inodes.contains(inode)) continue;  // 0A: LISTEN
      // The local field is hexadecimal address:port, so "0100007F:1F90" gives 8080.
      return static_cast<int>(std::stoul(local.substr(local.rfind(':') + 1), nullptr, 16));
    }
  }
  return 0;
}

int ServerProcess::listening_port(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (const int port = listening_port_of(pid_); port != 0) return port;
    if (wait(std::chrono::milliseconds(0)) || std::chrono::steady_clock::now() > deadline) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string ServerProcess::out() const { return slurp(out_path_); }
std::string ServerProcess::err() const { return slurp(err_path_); }

void ServerProcess::kill() {
  // Once the child is reaped its pid may belong to another process, so no signal is sent then.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    wait(std::chrono::seconds(5));
  }
}

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose at bind; getsockname then reads back the choice.
  a.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

HttpResult http_request(const std::string& url, const std::vector<std::string>& curl_args) {
  std::string hdr = temp_path(".hdr"), body = temp_path(".body");
  // Body and headers go to files, leaving only the -w status code on the pipe.
  std::string cmd = "curl -s --max-time 20 -o " + body + " -D " + hdr + " -w '%{http_code}'";
  for (const auto& a : curl_args) cmd += " '" + a + "'";
  cmd += " '" + url + "'";
  HttpResult r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[64] = {};
  size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  ::pclose(p);
  // Without an HTTP answer curl prints 000, so the status is 0, as when popen fails.
  r.status = std::atoi(std::string(buf, n).c_str());
  r.body = slurp(body);
  r.headers = slurp(hdr);
  ::unlink(hdr.c_str());
  ::unlink(body.c_str());
  return r;
}

std::string need_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) throw std::runtime_error(std::string(name) + " must be set (scripts/test.sh sets it)");
  return v;
}

}  // namespace davrel::test
