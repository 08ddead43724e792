#pragma once
// Runs a body with a descriptor (1 or 2) sent into a pipe and gives what was
// written there. The body must write less than a pipe holds.
#include <unistd.h>

#include <string>

namespace cloud::test_support {

template <class Body>
std::string capture_fd(int fd, Body body) {
  int p[2];
  if (pipe(p) != 0) return "<no pipe>";
  const int saved = dup(fd);
  dup2(p[1], fd);
  close(p[1]);
  body();
  dup2(saved, fd);
  close(saved);
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  close(p[0]);
  return out;
}

}  // namespace cloud::test_support
