#pragma once
// Runs the real server binary as a child process for start-up tests.
#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace davrel::test {

// How the child runs, beyond its environment.
struct ProcessOptions {
  // RLIMIT_NOFILE of the child: soft and hard.
  std::optional<std::pair<std::size_t, std::size_t>> descriptors;
  // stdout is a pipe that nobody reads (out() is then empty and
  // wait_for_output never finds anything).
  bool stalled_stdout = false;
};

class ServerProcess {
 public:
  // Starts `binary` in `workdir` with exactly `env` as its environment
  // (plus PATH), stdout and stderr captured to files.
  ServerProcess(const std::string& binary, const std::map<std::string, std::string>& env,
                const std::string& workdir = "/", const ProcessOptions& options = {});
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Waits for the exit status; nullopt when still running after `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  // Waits until stdout holds `text`; false on time-out or exit.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout);
  // Waits until the child listens on a TCP port and gives that port (start
  // the server with PORT=0: the port is then the system's choice, held by
  // the child from the moment it is chosen); 0 on time-out or exit. Read
  // from /proc, so it works whether stdout is read or not.
  int listening_port(std::chrono::milliseconds timeout);
  std::string out() const;
  std::string err() const;
  void kill();
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  int stalled_stdout_ = -1;  // the read end of that pipe, kept open
  std::optional<int> status_;
  std::string out_path_, err_path_;
};

// The value of an environment variable that scripts/test.sh sets (the test
// services' URLs); throws, failing the test, when it is missing.
std::string need_env(const char* name);

// The port of a TCP socket that the process `pid` holds listening; 0 when
// it holds none (read from /proc).
int listening_port_of(int pid);

// A TCP port on 127.0.0.1 that was free a moment ago (bound and released):
// for a port where nothing listens. A server under test binds port 0 and
// reports its port instead (ServerProcess::listening_port), as another
// process may take a released port before the child binds it.
int free_port();

// One HTTP request with curl's command line; returns status line + body.
struct HttpResult {
  int status = 0;
  std::string body;
  std::string headers;
};
HttpResult http_request(const std::string& url, const std::vector<std::string>& curl_args = {});

}  // namespace davrel::test
