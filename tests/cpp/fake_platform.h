// Test support: the loopback fake platform (tests/fakes/fake_platform.py) as a
// child process of a GoogleTest suite, with a tiny blocking HTTP/1.1 client
// for its control calls. Not the product's HTTP engine; failures throw
// std::runtime_error, which GoogleTest reports as a failed test.
//
//   cloud::testing::FakePlatform fake;
//   fake.script(R"({"method":"GET","path":"/v1/x","responses":[{"status":200}]})");
//   ... the code under test talks to fake.base_url() ...
//   std::string recorded = fake.requests_json();
#pragma once

#include "test_paths.h"
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace cloud::testing {

namespace fake_detail {

inline constexpr int kTimeoutMs = 30000;
// Starting Python alone was seen to take over 15 s on a machine under
// `make stress`; a fake that never starts still fails, only later.
inline constexpr int kStartTimeoutMs = 120000;

[[noreturn]] inline void fail(const std::string& what) {
  throw std::runtime_error("fake platform: " + what);
}

inline std::string errno_text() { return std::strerror(errno); }

// Owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Waits until fd is readable; false on time-out.
inline bool wait_readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    int n = ::poll(&p, 1, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("poll: " + errno_text());
    return n > 0;
  }
}

}  // namespace fake_detail

// Connects to host:port over TCP (IPv4 or IPv6 literal).
inline fake_detail::Fd connect_tcp(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0)
    fake_detail::fail("bad address " + host + ": " + ::gai_strerror(rc));
  fake_detail::Fd fd(::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int rc = fd.get() < 0 ? -1 : ::connect(fd.get(), found->ai_addr, found->ai_addrlen);
  int saved = errno;
  ::freeaddrinfo(found);
  if (rc != 0) {
    errno = saved;
    fake_detail::fail("connect to " + host + ":" + service + ": " + fake_detail::errno_text());
  }
  return fd;
}

inline void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fake_detail::fail("send: " + fake_detail::errno_text());
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Reads until the peer closes the connection.
inline std::string read_to_eof(int fd, int timeout_ms = fake_detail::kTimeoutMs) {
  std::string out;
  char buf[16384];
  for (;;) {
    if (!fake_detail::wait_readable(fd, timeout_ms)) fake_detail::fail("read timed out");
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == ECONNRESET) return out;
    if (n < 0) fake_detail::fail("recv: " + fake_detail::errno_text());
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Sends raw bytes on a fresh connection and returns everything the server
// sends until it closes (send "Connection: close" to end a keep-alive answer).
inline std::string raw_exchange(const std::string& host, int port, std::string_view request) {
  auto fd = connect_tcp(host, port);
  send_all(fd.get(), request);
  return read_to_eof(fd.get());
}

struct ControlAnswer {
  int status = 0;
  std::string body;
};

class FakePlatform {
 public:
  explicit FakePlatform(std::vector<std::string> hosts = {"127.0.0.1"}) : hosts_(std::move(hosts)) {
    start();
  }
  // The fake listening on 127.0.0.1 and 127.0.0.2, one port on both.
  static FakePlatform on_two_hosts() { return FakePlatform({"127.0.0.1", "127.0.0.2"}); }

  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;
  ~FakePlatform() { stop(); }

  int port() const { return port_; }
  const std::vector<std::string>& hosts() const { return hosts_; }
  // "http://127.0.0.1:PORT", or for another of the hosts.
  std::string base_url() const { return base_url(hosts_.front()); }
  std::string base_url(const std::string& host) const {
    std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return "http://" + h + ":" + std::to_string(port_);
  }

  // Sets a script (the JSON text of POST /__fake__/script); throws when refused.
  void script(std::string_view json_text) { checked("POST", "script", json_text); }
  // Raw JSON text of the recorded requests (from index since on).
  std::string requests_json(std::size_t since = 0) {
    return checked("GET", "requests?since=" + std::to_string(since), {});
  }
  std::string connections_json() { return checked("GET", "connections", {}); }
  void reset() { checked("POST", "reset", {}); }

  // Any control call under /__fake__/, status and body as answered.
  ControlAnswer control(std::string_view method, std::string_view path, std::string_view body) {
    std::string req;
    req.append(method).append(" /__fake__/").append(path).append(" HTTP/1.1\r\n");
    req.append("Host: ").append(hosts_.front()).append("\r\n");
    req.append("Content-Type: application/json\r\nConnection: close\r\n");
    req.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n\r\n");
    req.append(body);
    std::string answer = raw_exchange(hosts_.front(), port_, req);
    // The fake frames control answers with Content-Length and closes after them.
    auto head_end = answer.find("\r\n\r\n");
    if (answer.rfind("HTTP/1.1 ", 0) != 0 || head_end == std::string::npos)
      fake_detail::fail("malformed control answer: " + answer);
    return {std::stoi(answer.substr(9, 3)), answer.substr(head_end + 4)};
  }

 private:
  std::string checked(std::string_view method, const std::string& path, std::string_view body) {
    auto a = control(method, path, body);
    if (a.status != 200)
      fake_detail::fail(std::string(method) + " /__fake__/" + path + ": " +
                        std::to_string(a.status) + " " + a.body);
    return a.body;
  }

  void start() {
    std::string hosts;
    for (const auto& h : hosts_) hosts += (hosts.empty() ? "" : ",") + h;
    std::string python = CLOUD_SDK_PYTHON;
    std::string program = std::string(CLOUD_SDK_SOURCE_DIR) + "/tests/fakes/fake_platform.py";
    std::vector<std::string> args = {python, program, "--hosts", hosts, "--port", "0"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) fake_detail::fail("pipe: " + fake_detail::errno_text());
    fake_detail::Fd in_r(in[0]);
    stdin_ = fake_detail::Fd(in[1]);
    if (::pipe2(out, O_CLOEXEC) != 0) fake_detail::fail("pipe: " + fake_detail::errno_text());
    fake_detail::Fd out_r(out[0]), out_w(out[1]);

    // The child's stdin is a pipe we hold open: when this process dies, the
    // pipe closes and the fake stops, so no test run leaves it behind.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_r.get(), 0);
    posix_spawn_file_actions_adddup2(&actions, out_w.get(), 1);
    int rc = ::posix_spawn(&pid_, python.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      pid_ = -1;
      fake_detail::fail("cannot start " + python + ": " + std::strerror(rc));
    }
    out_w.reset();

    std::string line;
    char c = 0;
    while (line.empty() || line.back() != '\n') {
      if (!fake_detail::wait_readable(out_r.get(), fake_detail::kStartTimeoutMs)) {
        stop();
        fake_detail::fail("no port line from " + program);
      }
      ssize_t n = ::read(out_r.get(), &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        stop();
        fake_detail::fail("exited before printing its port: " + program);
      }
      line.push_back(c);
    }
    // {"port": 41234, "hosts": [...]}
    auto key = line.find("\"port\":");
    if (key == std::string::npos) {
      stop();
      fake_detail::fail("unexpected port line: " + line);
    }
    port_ = std::stoi(line.substr(key + 7));
  }

  void stop() {
    if (pid_ <= 0) return;
    stdin_.reset();
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 500; ++i) {  // up to 5 s, then kill it hard
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_ || (r < 0 && errno != EINTR)) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  std::vector<std::string> hosts_;
  int port_ = 0;
  pid_t pid_ = -1;
  fake_detail::Fd stdin_;
};

}  // namespace cloud::testing
