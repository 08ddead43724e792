// The tar writer and the gzip stream, byte for byte where the format fixes
// the bytes, and read back by GNU tar and Python's tarfile.
#include "test_paths.h"
#include <gtest/gtest.h>

#include "gunzip.h"
#include "run_command.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/archive/gzip.h"
#include "foundation/archive/tar_writer.h"

namespace {

namespace fs = std::filesystem;
using namespace cloud::archive;

// Keeps all output in one string, so an index into data is an offset in the archive and the tests
// can address blocks by multiples of 512.
class StringSink final : public ByteSink {
 public:
  Status write(std::string_view bytes) override {
    data.append(bytes);
    return {};
  }
  std::string data;
};

// Fails on the first write, with an error whose value is ENOSPC. Tests use it to check that a
// writer hands the sink's own error to its caller.
class FailingSink final : public ByteSink {
 public:
  Status write(std::string_view) override {
    return std::unexpected(std::error_code(ENOSPC, std::system_category()));
  }
};

std::string run(const std::string& command) { return cloud::test_support::run_command(command); }

// Returns raw bytes with any NULs kept, so padding and terminators take part in the comparison.
std::string field(const std::string& block, std::size_t at, std::size_t len) {
  return block.substr(at, len);
}

using cloud::test_support::gunzip;

TEST(TarWriter, HeaderFields) {
  TarHeader h;
  h.name = "dir/file.txt";
  h.mode = 0100644;
  h.uid = 1000;
  h.gid = 100;
  h.size = 5;
  h.mtime = 1700000000;
  std::string b = TarWriter::header_block(h, h.name);
  ASSERT_EQ(b.size(), 512u);
  EXPECT_EQ(field(b, 0, 13), "dir/file.txt" + std::string(1, '\0'));
  struct Case {
    std::size_t at, len;
    std::string bytes;
  };
  // Numbers are zero-padded octal, one digit short of the field, with a NUL at the end: uid 1000
  // is 0001750, and the time 1700000000 is 14524770400. The strings are built with explicit
  // lengths because a plain literal would stop at its first NUL.
  const std::vector<Case> cases = {
      {100, 8, std::string("0100644\0", 8)},
      {108, 8, std::string("0001750\0", 8)},
      {116, 8, std::string("0000144\0", 8)},
      {124, 12, std::string("00000000005\0", 12)},
      {136, 12, std::string("14524770400\0", 12)},
      {156, 1, "0"},
      {157, 100, std::string(100, '\0')},
      {257, 8, std::string("ustar  \0", 8)},
      {265, 64, std::string(64, '\0')},
  };
  for (const auto& c : cases) EXPECT_EQ(field(b, c.at, c.len), c.bytes) << c.at;
  // The checksum: the byte sum with its own field read as spaces.
  unsigned sum = 0;
  // The cast matters where char is signed: a byte of 0x80 or more would otherwise be subtracted
  // from the sum.
  for (std::size_t i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(b[i]);
  char expect[8];
  // Six digits are enough: 512 bytes of 255 add up to 130560, which is 377000 in octal.
  std::snprintf(expect, sizeof expect, "%06o", sum);
  // This field ends in a NUL and then a space, unlike the other numbers, which take seven digits
  // and a NUL.
  EXPECT_EQ(field(b, 148, 8), std::string(expect, 6) + std::string("\0 ", 2));
}

TEST(TarWriter, NumbersTooLargeForOctalUseBase256) {
  TarHeader h;
  h.name = "big";
  h.size = 8ull << 30;  // 8 GiB: one more than 11 octal digits hold
  // 2097152, one more than the seven octal digits of the uid field can hold.
  h.uid = 1u << 21;
  // A negative time has no octal form, so it takes the binary one whatever its size.
  h.mtime = -1;
  std::string b = TarWriter::header_block(h, h.name);
  // The leading 0x80 marks a binary number and the rest is big-endian: 8 GiB is 2 to the 33rd, a 2
  // followed by four zero bytes.
  EXPECT_EQ(field(b, 124, 12), std::string("\x80\0\0\0\0\0\0\x02\0\0\0\0", 12));
  EXPECT_EQ(field(b, 108, 8), std::string("\x80\0\0\0\0\x20\0\0", 8));
  // Two's complement of -1 sets all the bits, the marker bit among them.
  EXPECT_EQ(field(b, 136, 12), std::string(12, '\xff'));
  // The largest size that still fits, which must stay in octal.
  h.size = (8ull << 30) - 1;
  EXPECT_EQ(field(TarWriter::header_block(h, h.name), 124, 12), std::string("77777777777\0", 12));
}

TEST(TarWriter, LongNamesAndPadding) {
  StringSink sink;
  TarWriter tar(sink);
  // 150 bytes whose 100th byte falls inside a two-byte character.
  std::string name = std::string(99, 'a') + "\xc3\xa9" + std::string(49, 'b');
  TarHeader h;
  h.name = name;
  h.mode = 0644;
  // The size is left unset in the header, as append takes it from the data.
  ASSERT_TRUE(tar.append(h, "hello"));
  ASSERT_TRUE(tar.finish());
  const std::string& d = sink.data;
  // long-name header, its data block, the header, one data block, two zero blocks
  ASSERT_EQ(d.size(), 6u * 512);
  EXPECT_EQ(field(d, 0, 14), std::string("././@LongLink\0", 14));
  EXPECT_EQ(d[156], 'L');
  EXPECT_EQ(field(d, 100, 8), std::string("0000644\0", 8));
  // The long name's size counts its closing NUL: 150 bytes and one more, 227 in octal.
  EXPECT_EQ(field(d, 124, 12), std::string("00000000227\0", 12));  // 151
  EXPECT_EQ(field(d, 512, 151), name + std::string(1, '\0'));
  // The cut comes at 99 bytes and not 100, since the 100th is the first half of the two-byte
  // character.
  EXPECT_EQ(field(d, 1024, 100), std::string(99, 'a') + std::string(1, '\0'));
  EXPECT_EQ(field(d, 1536, 5), "hello");
  // 1541 is the end of "hello" at 1536 + 5. What follows is the padding of its block and the two
  // closing blocks.
  EXPECT_EQ(d.substr(1541), std::string(d.size() - 1541, '\0'));
}

// A name is its bytes: one that fits the field is stored there as it is,
// UTF-8 or not; a longer one in full in its long-name entry, the field then
// holding a UTF-8 prefix that never ends in a ".." component.
TEST(TarWriter, NamesAreStoredAsTheirBytes) {
  struct Case {
    std::string name;
    std::string field;  // the entry header's name field up to its first NUL
  };
  // A name of exactly 100 bytes still fits. In the "x/..\xff" row the valid UTF-8 prefix is
  // "x/..", so the cut moves back to "x/". In the row of 97 letters and "/...", the first 100
  // bytes end in "/..", so the field keeps 98 bytes. A leading ".." followed by letters is an
  // ordinary component and stays.
  const std::vector<Case> cases = {
      {"app/requirements.txt\xff", "app/requirements.txt\xff"},
      {"app/caf\xe9.txt", "app/caf\xe9.txt"},
      {"app/..\xff", "app/..\xff"},
      {std::string(100, '\xe9'), std::string(100, '\xe9')},
      {std::string(99, 'a') + "\xff" + std::string(49, 'b'), std::string(99, 'a')},
      {"x/..\xff" + std::string(120, 'p'), "x/"},
      {std::string(97, 'a') + "/..." + std::string(20, 'b'), std::string(97, 'a') + "/"},
      {".." + std::string(120, 'c'), ".." + std::string(98, 'c')},
  };
  for (const Case& c : cases) {
    StringSink sink;
    TarWriter tar(sink);
    TarHeader h;
    h.name = c.name;
    ASSERT_TRUE(tar.append(h, "x"));
    const std::string& d = sink.data;
    const bool long_name = c.name.size() > 100;
    // The archive is not finished here, so there are no closing blocks: a header and a data block,
    // preceded for a long name by its own header and block.
    ASSERT_EQ(d.size(), (long_name ? 4u : 2u) * 512) << c.name;
    if (long_name) {
      EXPECT_EQ(field(d, 0, 14), std::string("././@LongLink\0", 14));
      EXPECT_EQ(field(d, 512, c.name.size() + 1), c.name + std::string(1, '\0'));
    }
    const std::string header = d.substr(long_name ? 1024 : 0, 512);
    // A 100-byte name fills the field with no NUL after it, so the search for the end has to be
    // bounded.
    EXPECT_EQ(std::string(header.data(), ::strnlen(header.data(), 100)), c.field) << c.name;
  }
}

// No entry can unpack outside the directory it is unpacked in; names that
// only look alike pass.
TEST(TarWriter, NamesThatLeadOutAreRefused) {
  struct Case {
    std::string name;
    bool refused;
  };
  // The rule goes by component and does not resolve the path: "a/../b" is refused although it
  // stays inside. Only a component that is exactly ".." counts, so "..a" and "a/..." pass.
  const std::vector<Case> cases = {
      {"/etc/passwd", true}, {"..", true},         {"../x", true},       {"a/../b", true},
      {"a/..", true},        {"a/b/../../..", true}, {"..a", false},      {"a/..\xff", false},
      {"a/...", false},      {".hidden/f", false}, {"./a", false},
  };
  for (const Case& c : cases) {
    StringSink sink;
    TarWriter tar(sink);
    TarHeader h;
    h.name = c.name;
    auto r = tar.append(h, "x");
    EXPECT_EQ(!r, c.refused) << c.name;
    if (!r) {
      EXPECT_EQ(r.error(), std::error_code(static_cast<int>(TarErrc::NameLeadsOut), tar_category()));
      // The name is checked before anything is written, so a refusal leaves no partial entry in
      // the archive.
      EXPECT_EQ(sink.data, "") << c.name;
      // The writer stays usable.
      h.name = "next";
      EXPECT_TRUE(tar.append(h, "x")) << c.name;
    }
  }
}

TEST(TarWriter, EntrySizesAreHeld) {
  StringSink sink;
  TarWriter tar(sink);
  TarHeader h;
  h.name = "f";
  h.size = 3;
  ASSERT_TRUE(tar.begin_entry(h));
  // Four bytes exceed the declared three. The call must take none of them, or the "ab" and "c"
  // below would no longer fit.
  EXPECT_FALSE(tar.write_data("abcd"));
  ASSERT_TRUE(tar.write_data("ab"));
  // One byte is still owed. The failed call leaves the entry open, which is why the next
  // begin_entry is refused and the missing byte can still be added.
  EXPECT_FALSE(tar.end_entry());
  EXPECT_FALSE(tar.begin_entry(h));
  ASSERT_TRUE(tar.write_data("c"));
  EXPECT_TRUE(tar.end_entry());
  FailingSink full;
  TarWriter broken(full);
  auto r = broken.append(h, "abc");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().value(), ENOSPC);
}

TEST(Gzip, RoundTripsAndFinishesOnce) {
  std::string input;
  // The product stays within an int: 199999 * 7919 is about 1.58 billion. A loop beyond roughly
  // 271,000 would overflow.
  for (int i = 0; i < 200000; ++i) input += static_cast<char>('a' + (i * 7919) % 26);
  StringSink out;
  GzipWriter gz(out, 1);
  ASSERT_TRUE(gz.write(input.substr(0, 1000)));
  ASSERT_TRUE(gz.write(input.substr(1000)));
  ASSERT_TRUE(gz.finish());
  // Finishing again succeeds, while writing after it does not.
  ASSERT_TRUE(gz.finish());
  EXPECT_FALSE(gz.write("more"));
  ASSERT_GE(out.data.size(), 10u);
  // The two gzip magic bytes and method 8, deflate.
  EXPECT_EQ(out.data.substr(0, 3), "\x1f\x8b\x08");
  EXPECT_EQ(gunzip(out.data), input);

  StringSink empty;
  GzipWriter nothing(empty, 1);
  ASSERT_TRUE(nothing.finish());
  EXPECT_EQ(gunzip(empty.data), "");

  FailingSink full;
  GzipWriter failing(full, 1);
  // Even a stream without data has a header and trailer to write, so the sink's error shows here
  // at the latest.
  auto r = failing.finish();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().value(), ENOSPC);
}

// An archive written through the gzip stream to a file, then listed and
// unpacked by GNU tar and read by Python's tarfile.
class TarOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tar-XXXXXX").string();
    // mkdtemp replaces the X's in place, so the string must be writable, and dir_ is taken from it
    // afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

TEST_F(TarOnDisk, ReadByGnuTarAndTarfile) {
  const std::string path = dir_ + "/a.tar.gz";
  int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  {
    // Data runs from tar through gz and file to the descriptor. Each object refers to the one
    // declared before it, and the block ends them all before the descriptor is closed.
    FdSink file(fd);
    GzipWriter gz(file, 1);
    TarWriter tar(gz);
    struct Entry {
      std::string name;
      std::uint32_t mode;
      std::uint64_t uid, gid;
      std::int64_t mtime;
      std::string data;
    };
    const std::string long_name = "deep/" + std::string(140, 'n') + ".txt";
    // The rows cover modes with and without the file type bits, a 149-byte name that needs a
    // long-name entry, and a file without data.
    const std::vector<Entry> entries = {
        {"top.txt", 0100644, 1234, 567, 1600000000, "top\n"},
        {"sub/exec.sh", 0100755, 0, 0, 0, "#!/bin/sh\n"},
        {long_name, 0644, 0, 0, 0, std::string(1000, 'x')},
        {"empty", 0100600, 0, 0, 5, ""},
    };
    for (const auto& e : entries) {
      TarHeader h;
      h.name = e.name;
      h.mode = e.mode;
      h.uid = e.uid;
      h.gid = e.gid;
      h.mtime = e.mtime;
      ASSERT_TRUE(tar.append(h, e.data));
    }
    // tar has to finish first: its closing blocks go through gz, which refuses writes once it is
    // finished.
    ASSERT_TRUE(tar.finish());
    ASSERT_TRUE(gz.finish());
  }
  ::close(fd);

  // Numeric owners keep the listing independent of the machine's user names. Error output is
  // merged in, so a complaint from tar would add a row and break the count.
  std::string listing = run("tar --numeric-owner -tvzf " + path + " 2>&1");
  std::istringstream lines(listing);
  std::vector<std::string> rows;
  for (std::string line; std::getline(lines, line);) rows.push_back(line);
  ASSERT_EQ(rows.size(), 4u) << listing;
  EXPECT_EQ(rows[0].substr(0, 10), "-rw-r--r--") << rows[0];
  EXPECT_NE(rows[0].find("1234/567"), std::string::npos) << rows[0];
  EXPECT_TRUE(rows[0].ends_with(" top.txt")) << rows[0];
  EXPECT_EQ(rows[1].substr(0, 10), "-rwxr-xr-x") << rows[1];
  EXPECT_TRUE(rows[2].ends_with(" deep/" + std::string(140, 'n') + ".txt")) << rows[2];
  EXPECT_NE(rows[2].find(" 1000 "), std::string::npos) << rows[2];

  const std::string out = dir_ + "/out";
  fs::create_directory(out);
  // Empty output means that tar unpacked the archive without a warning.
  EXPECT_EQ(run("tar -xzf " + path + " -C " + out + " 2>&1"), "");
  std::ifstream in(out + "/deep/" + std::string(140, 'n') + ".txt");
  std::string body((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(body, std::string(1000, 'x'));
  EXPECT_EQ(fs::status(out + "/sub/exec.sh").permissions() & fs::perms::owner_exec,
            fs::perms::owner_exec);

  // Names are cut to their last 12 characters, which turns the long one into "nnnnnnnn.txt". The
  // recorded size and the length actually read are printed side by side.
  const std::string script =
      "import sys, tarfile\n"
      "with tarfile.open(sys.argv[1], 'r:gz') as t:\n"
      "    for m in t.getmembers():\n"
      "        d = t.extractfile(m).read()\n"
      "        print(m.name[-12:], oct(m.mode), m.uid, m.gid, m.mtime, m.size, len(d), m.type)\n";
  // The temporary stream is closed at the end of this statement, so the script is fully on disk
  // before Python opens it.
  std::ofstream(dir_ + "/read.py") << script;
  EXPECT_EQ(run(std::string(CLOUD_SDK_PYTHON) + " " + dir_ + "/read.py " + path + " 2>&1"),
            "top.txt 0o100644 1234 567 1600000000 4 4 b'0'\n"
            "sub/exec.sh 0o100755 0 0 0 10 10 b'0'\n"
            "nnnnnnnn.txt 0o644 0 0 0 1000 1000 b'0'\n"
            "empty 0o100600 0 0 5 0 0 b'0'\n");
}

}  // namespace
