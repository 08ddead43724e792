// Opening a file meant to be regular: anything else fails at once, naming
// what stood there, and a regular file comes back blocking.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "foundation/fs/regular_file.h"
#include "special_files.h"

namespace {

using cloud::fs::open_regular_file;

std::string temp_dir() {
  std::string dir = ::testing::TempDir() + "regular-file-XXXXXX";
  return ::mkdtemp(dir.data()) ? dir : std::string();
}

TEST(OpenRegularFile, OnlyARegularFileOpens) {
  const std::string dir = temp_dir();
  ASSERT_FALSE(dir.empty());
  const std::string file = dir + "/file";
  std::ofstream(file) << "bytes";
  const auto special = cloud::testing::make_special_files(dir, "x");
  ASSERT_EQ(special.size(), 3u);

  auto opened = open_regular_file(file);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(opened->st.st_size, 5);
  EXPECT_EQ(::fcntl(opened->fd.get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(opened->fd.get(), F_GETFD) & FD_CLOEXEC, 0);

  struct Case {
    std::string path;
    int flags;
    int code;           // errno expected, or 0
    std::string found;  // what was found instead, when code is 0
  };
  std::vector<Case> cases = {
      {dir, O_RDONLY, 0, "a directory"},
      {dir + "/missing", O_RDONLY, ENOENT, ""},
      {std::string("x\0y", 3), O_RDONLY, EINVAL, ""},
      {special[2].path, O_RDONLY | O_NOFOLLOW, ELOOP, ""},
  };
  for (const auto& s : special) {
    cases.push_back({s.path, O_RDONLY, 0, s.kind});
    // For writing too: a FIFO with no reader would hold that open.
    cases.push_back({s.path, O_WRONLY, 0, s.kind});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " flags " + std::to_string(c.flags));
    auto r = cloud::testing::without_hanging(special, [&] { return open_regular_file(c.path, c.flags); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.code);
    if (c.code == 0) {
      EXPECT_EQ(r.error().text(), "not a regular file (" + c.found + ")");
    }
  }
  cloud::testing::remove_special_files(special);
  ::unlink(file.c_str());
  ::rmdir(dir.c_str());
}

}  // namespace
