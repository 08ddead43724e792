#pragma once
// Things that are not regular files, placed under a name that a call expects
// to read, and a guard that frees a call which opened a FIFO blocking, so that
// a test of such a call fails on what the call returned instead of hanging.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <vector>

namespace cloud::testing {

struct SpecialFile {
  const char* kind;  // as the refusal names it: "a FIFO", "a socket", "a character device"
  std::string path;
};

// A FIFO, a bound Unix socket and a link to /dev/zero named `dir`/`stem`-*.
inline std::vector<SpecialFile> make_special_files(const std::string& dir, const std::string& stem) {
  std::vector<SpecialFile> out;
  const std::string fifo = dir + "/" + stem + "-fifo";
  if (::mkfifo(fifo.c_str(), 0600) == 0) out.push_back({"a FIFO", fifo});
  const std::string sock = dir + "/" + stem + "-socket";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (sock.size() < sizeof addr.sun_path) {
    std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
      out.push_back({"a socket", sock});
    if (s >= 0) ::close(s);  // the socket file stays
  }
  const std::string device = dir + "/" + stem + "-device";
  if (::symlink("/dev/zero", device.c_str()) == 0) out.push_back({"a character device", device});
  return out;
}

inline void remove_special_files(const std::vector<SpecialFile>& files) {
  for (const auto& f : files) ::unlink(f.path.c_str());
}

// Runs `call`; while it is still running after `patience`, every FIFO among
// `files` is opened for reading (and drained) and opened for writing and
// closed again, which ends a blocking open of it for either end so that the
// call returns. With `feed`, the FIFO is only written: `feed`, then its end,
// for a call whose reading of an empty file would look like a refusal.
template <class F>
auto without_hanging(const std::vector<SpecialFile>& files, F call, std::string feed = {},
                     std::chrono::seconds patience = std::chrono::seconds(20)) {
  auto result = std::async(std::launch::async, std::move(call));
  std::vector<int> readers;
  if (result.wait_for(patience) != std::future_status::ready) {
    for (const auto& f : files) {
      struct stat st {};
      if (::stat(f.path.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) continue;
      if (feed.empty()) {
        const int r = ::open(f.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (r >= 0) readers.push_back(r);
      }
      const int w = ::open(f.path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (w < 0) continue;
      [[maybe_unused]] const ssize_t wrote = ::write(w, feed.data(), feed.size());
      ::close(w);
    }
    do {
      char sink[4096];
      for (int r : readers)
        while (::read(r, sink, sizeof sink) > 0) {
        }
    } while (result.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready);
  }
  for (int r : readers) ::close(r);
  return result.get();
}

}  // namespace cloud::testing
