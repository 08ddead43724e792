// Shared by the engine's tests: a child process serving on loopback, and a
// way to run a coroutine to its end from the test thread.
#pragma once

#include "test_paths.h"
#include "foundation/http/http_client.h"
#include "foundation/runtime/runtime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace cloud::testing {

// Starts `argv` with a pipe on stdin (closing it stops the child) and reads
// the first line of its stdout (the port it listens on).
class ChildServer {
 public:
  explicit ChildServer(std::vector<std::string> argv) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0)
      throw std::runtime_error("spawn " + argv[0]);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    FILE* f = fdopen(out[0], "r");
    char line[64] = {};
    if (!fgets(line, sizeof line, f)) throw std::runtime_error("server did not start");
    port_ = std::stoi(line);
    out_ = f;
  }
  ~ChildServer() {
    close(stdin_);
    kill(pid_, SIGTERM);
    int st = 0;
    waitpid(pid_, &st, 0);
    if (out_) fclose(out_);
  }
  int port() const { return port_; }
  // The next line the child prints after its port, without its line feed;
  // empty when none comes within `limit`.
  std::string next_line(std::chrono::milliseconds limit) {
    std::string line;
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{fileno(out_), POLLIN, 0};
      char c = 0;
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1 || ::read(p.fd, &c, 1) != 1)
        return {};
      if (c == '\n') return line;
      line += c;
    }
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
  FILE* out_ = nullptr;
};

inline ChildServer& http_server() {
  static ChildServer server({CLOUD_SDK_PYTHON, std::string(CLOUD_SDK_SOURCE_DIR) + "/tests/cpp/test_http_server.py"});
  return server;
}

inline std::string base(const char* host = "127.0.0.1") {
  return std::string("http://") + host + ":" + std::to_string(http_server().port());
}

// A loopback port nobody listens on: one bound, learnt and closed again.
inline int closed_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind");
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

template <class T>
T run(rt::awaitable<T> task) {
  auto r = rt::block_on(std::move(task));
  if (!r) throw std::runtime_error("task failed: " + r.error().text);
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

inline http::Response get_ok(const http::Client& client, http::Request req) {
  auto r = run(client.send(std::move(req)));
  if (!r) throw std::runtime_error("request failed: " + r.error().full_text());
  return std::move(*r);
}

// Polls `pred` until it holds or a minute has gone by: a server kept off the
// cores may note what it saw many seconds late.
template <class Pred>
bool eventually(Pred pred) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return true;
}

}  // namespace cloud::testing
