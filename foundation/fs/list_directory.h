#pragma once
// The names in a directory, for walks that must archive or hash in a fixed
// order whatever order the file system lists them in.

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace cloud::fs {

// The names of the directory open at `fd` (taken over and closed), "." and
// ".." left out, sorted bytewise; errno on failure.
inline std::expected<std::vector<std::string>, int> sorted_names(int fd) {
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(err);
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    dirent* d = ::readdir(dir);
    if (!d) {
      const int err = errno;
      ::closedir(dir);
      if (err != 0) return std::unexpected(err);
      break;
    }
    std::string_view name = d->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace cloud::fs
