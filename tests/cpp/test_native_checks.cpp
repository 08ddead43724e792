// The shared checks of native filesystems (paths, versions, signed URLs,
// content ids against b3sum and SHA-256, zstd parts checked against the zstd
// tool), the upload target checks, and the preparation
// of a publication (64 MiB parts, identical parts kept once).
#include <gtest/gtest.h>
#include <zstd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "artifact_storage/filesystem/blob_targets.h"
#include "artifact_storage/filesystem/native_checks.h"
#include "artifact_storage/filesystem/publication_sources.h"
#include "foundation/codec/base64.h"
#include "foundation/codec/hex.h"
#include "foundation/crypto/sha.h"
#include "foundation/text/quoted.h"

namespace cloud::sdk {
// The vector comparisons in the tests look this operator up through the namespace of the element
// type, so it has to stand in cloud::sdk; in the unnamed namespace below it would not be found.
inline bool operator==(const NativeDirectBlob& a, const NativeDirectBlob& b) {
  return a.blob_id == b.blob_id && a.logical_len == b.logical_len;
}
// GoogleTest finds this by the same lookup and prints a blob as id/length when a comparison fails,
// instead of a dump of its raw bytes.
inline void PrintTo(const NativeDirectBlob& b, std::ostream* os) { *os << b.blob_id << "/" << b.logical_len; }
}  // namespace cloud::sdk

namespace {

using namespace cloud::sdk;
namespace fs = std::filesystem;

std::string message_of(const ClientError& e) { return e.display(); }

// Success becomes the text (ok), so a table can hold the wanted outcome of good and bad rows in
// one string column.
template <class T>
std::string error_text(const Result<T>& r) {
  return r ? std::string("(ok)") : r.error().display();
}

std::string sha256_hex(std::string_view s) {
  const auto d = cloud::crypto::sha256(s);
  return cloud::codec::hex_encode(std::string_view(reinterpret_cast<const char*>(d.data()), 32));
}

// Collects the standard output until fread returns 0. A command that ends with a nonzero status is
// recorded as a failure but what it printed is still returned, and a failed popen gives an empty
// string, so callers that need output check it for themselves.
std::string run(const std::string& cmd) {
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return {};
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << cmd;
  return out;
}

class TempDir {
 public:
  // The process id and the test name together keep test processes that run side by side out of
  // each other's files. current_test_info() is null outside a running test, so a TempDir may only
  // be built inside a test body.
  TempDir() : dir_(fs::temp_directory_path() / ("native-checks-" + std::to_string(::getpid()) + "-" +
                                                  ::testing::UnitTest::GetInstance()->current_test_info()->name())) {
    fs::create_directories(dir_);
  }
  // The files go with the object, so a path handed out by write or path is good only while the
  // TempDir lives.
  ~TempDir() { fs::remove_all(dir_); }
  std::string write(const std::string& name, std::string_view content) {
    // The stream is a temporary that closes at the end of this statement, so the bytes are in the
    // file before its path is given to a tool. A file of the same name is replaced.
    std::ofstream(dir_ / name, std::ios::binary) << content;
    return (dir_ / name).string();
  }
  std::string read(const std::string& name) {
    std::ifstream in(dir_ / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

 private:
  fs::path dir_;
};

// The blake3 content id as b3sum computes it over the domain prefix and the bytes.
std::string b3sum_content_id(TempDir& dir, std::string_view content) {
  // 29 is the length of the text without its closing NUL. The NUL is then added on purpose as the
  // 30th byte, since it belongs to the hashed prefix.
  std::string prefixed("quillmarsh.fs.file-content.v1", 29);
  prefixed.push_back('\0');
  prefixed.append(content);
  const std::string file = dir.write("b3-input", prefixed);
  std::string out = run("b3sum --no-names " + file);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

TEST(NativePath, Table) {
  // The row with a\0b gives its length, 3, because a string made from the bare literal would end
  // at the NUL and test the valid path "a".
  const std::pair<std::string, bool> cases[] = {
      {"a", true}, {"dir/file.txt", true}, {"with space/é ü", true}, {"a-b_c~d!", true},
      {"", false}, {"/abs", false}, {"trail/", false}, {"a//b", false}, {"./a", false},
      {"a/./b", false}, {"a/..", false}, {"..", false}, {"a\\b", false},
      {std::string("a\0b", 3), false}, {"c:/x", false}, {"a/b:c", false},
  };
  for (const auto& [path, ok] : cases) {
    auto r = validate_native_filesystem_path(path);
    EXPECT_EQ(r.has_value(), ok) << path;
    // The message is read only when the call did fail; a path wrongly accepted has no error to
    // look at and is already reported by the line above.
    if (!ok && !r) {
      EXPECT_EQ(message_of(r.error()),
                "Client error: invalid native filesystem path " + cloud::text::quoted(path));
    }
  }
  EXPECT_EQ(error_text(validate_native_filesystem_path(std::string("a\0b", 3))),
            "Client error: invalid native filesystem path \"a\\0b\"");
}

TEST(NativeVersion, Table) {
  // Lower and upper case digits are mixed, so the test shows that both are accepted and that the
  // id comes back as it was written, with no change of case.
  const std::string hex64 = std::string(32, 'a') + std::string(32, 'F');
  for (const char* head : {"", "main", "refs/heads/main"}) {
    auto r = parse_native_version(head);
    ASSERT_TRUE(r) << head;
    // There are two layers here: the result holds a value, and that value is an empty optional,
    // which stands for the current head.
    EXPECT_FALSE(*r) << head;
  }
  auto snap = parse_native_version(hex64);
  ASSERT_TRUE(snap && *snap);
  EXPECT_EQ(**snap, hex64);
  // Head names are matched with their case, and an id must have 64 characters and hex digits only:
  // 63 and 65 miss the length, while 63 letters and a g miss the alphabet.
  for (std::string bad : {std::string("Main"), std::string("MAIN"), std::string("dev"),
                          std::string("refs/heads/dev"), std::string(63, 'a'), std::string(65, 'a'),
                          std::string(63, 'a') + "g"}) {
    auto r = parse_native_version(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(message_of(r.error()),
              "Client error: native filesystems support the current head or a 64-character "
              "snapshot id, not " + cloud::text::quoted(bad));
  }
}

TEST(SignedBlobUrl, Table) {
  const std::string invalid =
      "Client error: invalid native filesystem read response: server returned an invalid signed blob URL";
  const std::string unsupported =
      "Client error: invalid native filesystem read response: server returned an unsupported signed blob URL";
  const std::pair<std::string, std::string> cases[] = {
      {"https://store.example/b?sig=1", ""}, {"http://127.0.0.1:9/x", ""},
      {"ftp://store.example/b", unsupported}, {"file:///etc/passwd", unsupported},
      {"mailto:someone@example.com", unsupported}, {"/relative/path", invalid},
      {"not a url", invalid}, {"http://", invalid},
  };
  // An empty wanted text marks a URL that is accepted. A URL with a scheme other than http or
  // https is unsupported, while one that has no scheme or no host is invalid, so the two messages
  // are told apart here.
  for (const auto& [url, want] : cases)
    EXPECT_EQ(want.empty() ? std::string("(ok)") : want, error_text(validate_signed_blob_url(url)))
        << url;
}

TEST(NativeContent, Blake3AgreesWithB3sumAndNeedsTheNulOfItsPrefix) {
  TempDir dir;
  // With the 30 prefix bytes the longest content makes 5030 bytes of input, which is five BLAKE3
  // chunks of up to 1024 bytes, so the joining of chunks is tested as well as the single chunk of
  // the short inputs.
  for (std::string content : {std::string(), std::string("abc"), std::string(5000, 'x')}) {
    const std::string id = b3sum_content_id(dir, content);
    // An empty or cut answer of the tool stops the test here, before it could be taken for a wrong
    // hash in the library.
    ASSERT_EQ(id.size(), 64u);
    EXPECT_EQ(native_content_id("blake3", content), id);
    EXPECT_TRUE(verify_native_read(content, content.size(), id, "blake3")) << content.size();
  }
  // Without the 0 byte after the prefix the id is another one.
  const std::string no_nul = dir.write("no-nul", "quillmarsh.fs.file-content.v1abc");
  // The cut at 64 drops the line end. What is left is a well-formed id of other input, so the
  // refusal below comes from the comparison and not from the form of the id.
  std::string wrong = run("b3sum --no-names " + no_nul).substr(0, 64);
  EXPECT_EQ(error_text(verify_native_read("abc", 3, wrong, "blake3")),
            "Client error: invalid native filesystem read response: logical filesystem content "
            "checksum mismatch");
}

TEST(NativeContent, VerifyTable) {
  const std::string p = "Client error: invalid native filesystem read response: ";
  const std::string abc_sha = sha256_hex("abc");
  std::string upper = abc_sha;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The rows break one thing at a time, except those that fix the order of the checks: with length
  // 2 and md5 both wrong, the length is reported. Ids and algorithm names are compared with their
  // case. For native-merkle-v1 the id is not compared, so "anything" passes as long as the length
  // fits.
  struct Case {
    std::string content;
    std::uint64_t len;
    std::string id, algorithm, want;
  } cases[] = {
      {"abc", 3, abc_sha, "sha256", "(ok)"},
      {"abc", 3, upper, "sha256", p + "logical filesystem content checksum mismatch"},
      {"abd", 3, abc_sha, "sha256", p + "logical filesystem content checksum mismatch"},
      {"abc", 4, abc_sha, "sha256", p + "logical content is 3 bytes, expected 4"},
      // the length is looked at before the algorithm
      {"abc", 2, abc_sha, "md5", p + "logical content is 3 bytes, expected 2"},
      {"abc", 3, abc_sha, "md5", p + "unsupported content hash algorithm \"md5\""},
      {"abc", 3, abc_sha, "SHA256", p + "unsupported content hash algorithm \"SHA256\""},
      {"abc", 3, "anything", "native-merkle-v1", "(ok)"},
      {"abc", 4, "anything", "native-merkle-v1", p + "logical content is 3 bytes, expected 4"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_text(verify_native_read(c.content, c.len, c.id, c.algorithm)), c.want)
        << c.algorithm << " " << c.len;

  // Both fields may be absent in a plan, which is why they are optional here and their absence has
  // its own message. The recipe-root algorithm that verify_native_read accepts for a whole file is
  // refused for a single entry, since its id could not be checked against the bytes.
  EXPECT_EQ(error_text(check_read_plan_entry("abc", 3, std::nullopt, "sha256")), p + "content ID is missing");
  EXPECT_EQ(error_text(check_read_plan_entry("abc", 3, abc_sha, std::nullopt)), p + "hash algorithm is missing");
  EXPECT_EQ(error_text(check_read_plan_entry("abc", 3, abc_sha, "native-merkle-v1")),
            p + "a leaf read-plan entry used a recipe-root hash algorithm");
  EXPECT_EQ(error_text(check_read_plan_entry("abc", 3, abc_sha, "sha256")), "(ok)");
}

TEST(NativeZstd, DecodesWhatTheZstdToolWroteAndChecksTheLength) {
  TempDir dir;
  // A fixed seed gives the same content in each run. Four letters carry about 2 bits a byte, so
  // the frame is much smaller than the content and yet not trivial.
  std::mt19937 gen(7);
  std::string content(300000, '\0');
  for (auto& c : content) c = static_cast<char>('a' + gen() % 4);
  dir.write("plain", content);
  run("zstd -q -f -19 " + dir.path("plain") + " -o " + dir.path("plain.zst"));
  const std::string frame = dir.read("plain.zst");
  // An empty frame would make the length errors below meaningless, so a failed tool run ends the
  // test here.
  ASSERT_FALSE(frame.empty());

  auto ok = decode_filesystem_content(frame, content.size());
  ASSERT_TRUE(ok) << error_text(ok);
  EXPECT_EQ(*ok, content);

  const std::string p = "Client error: invalid native filesystem read response: ";
  // One byte too many shows expected + 1; one too few shows what there was.
  EXPECT_EQ(error_text(decode_filesystem_content(frame, content.size() - 1)),
            p + "zstd filesystem content expands to " + std::to_string(content.size()) +
                " bytes, expected " + std::to_string(content.size() - 1));
  // With 300001 bytes expected, the frame ends at 300000, and that true count is the one shown.
  EXPECT_EQ(error_text(decode_filesystem_content(frame, content.size() + 1)),
            p + "zstd filesystem content expands to " + std::to_string(content.size()) +
                " bytes, expected " + std::to_string(content.size() + 1));
  // The limit is the expected length plus one, which does not fit in 64 bits for the largest
  // value; the sum has to be refused before it wraps to 0.
  EXPECT_EQ(error_text(decode_filesystem_content(frame, UINT64_MAX)),
            p + "decompressed length limit overflowed");
  // A server that announces a huge length gets no huge buffer: the frame
  // simply comes up short.
  EXPECT_EQ(error_text(decode_filesystem_content(frame, 1ull << 50)),
            p + "zstd filesystem content expands to " + std::to_string(content.size()) +
                " bytes, expected " + std::to_string(1ull << 50));

  auto garbage = decode_filesystem_content("this is not zstd", 16);
  ASSERT_FALSE(garbage);
  // Only the start is compared, because the rest of the message is the decoder's own wording.
  EXPECT_TRUE(message_of(garbage.error()).starts_with(p + "failed to decompress filesystem content: "))
      << message_of(garbage.error());
  // Half a frame counts as a decoding failure, not as content that came out too short, so its
  // message differs from the length errors above.
  auto cut = decode_filesystem_content(frame.substr(0, frame.size() / 2), content.size());
  ASSERT_FALSE(cut);
  EXPECT_TRUE(message_of(cut.error()).starts_with(p + "failed to decompress filesystem content: "))
      << message_of(cut.error());

  // Two frames in a row are one stream.
  auto twice = decode_filesystem_content(frame + frame, 2 * content.size());
  ASSERT_TRUE(twice) << error_text(twice);
  EXPECT_EQ(*twice, content + content);
}

// ---- upload targets ------------------------------------------------------------

NativeDirectBlobTarget upload_target(const NativeBlobRef& b, std::string url = "https://s3.example/b?sig=x") {
  // Turns each pair of hex digits into one byte, so that the checksum is the base64 of the 32 raw
  // digest bytes and not of the 64 digits. The id has to be valid hex, because std::stoi throws
  // when a pair does not begin with a digit; the malformed ids below are therefore put into their
  // targets by hand.
  std::string raw;
  for (std::size_t i = 0; i < b.blob_id.size(); i += 2)
    raw.push_back(static_cast<char>(std::stoi(b.blob_id.substr(i, 2), nullptr, 16)));
  return NativeDirectBlobTarget{b.blob_id, b.logical_len, false, std::move(url),
                                cloud::codec::base64_encode(raw)};
}

TEST(NativeBlobTargets, Table) {
  const NativeBlobRef a{sha256_hex("a"), 1}, b{sha256_hex("bb"), 2}, c{sha256_hex("ccc"), 3};
  const std::vector<NativeBlobRef> abc = {a, b, c};
  // A blob that the server already holds needs no upload, so its target comes without URL and
  // checksum.
  auto present = [](const NativeBlobRef& r) {
    return NativeDirectBlobTarget{r.blob_id, r.logical_len, true, std::nullopt, std::nullopt};
  };
  // The target is taken by value, so a change spoils a copy and the other rows keep a sound one.
  auto with = [](NativeDirectBlobTarget t, auto change) {
    change(t);
    return t;
  };
  const std::string p = "Client error: ";
  // The rows start from sound targets and spoil them. Where two things are wrong the wanted text
  // fixes which is told first: length 9 without a checksum is reported as a length error. A
  // checksum has to be the padded base64 of the digest, so both its hex form and the same text
  // without its last character fail.
  struct Case {
    const char* what;
    std::vector<NativeBlobRef> requested;
    std::vector<NativeDirectBlobTarget> targets;
    std::string want;
  } cases[] = {
      {"nothing asked, nothing answered", {}, {}, "(ok)"},
      {"all three", abc, {upload_target(a), present(b), upload_target(c)}, "(ok)"},
      {"unrequested", {}, {upload_target(a)}, p + "server returned an unrequested native blob target " + a.blob_id},
      {"twice, even identical", {a}, {upload_target(a), upload_target(a)},
       p + "server returned native blob target " + a.blob_id + " more than once"},
      {"length before checksum", {a},
       {with(upload_target(a), [](auto& t) { t.logical_len = 9; t.checksum_sha256.reset(); })},
       p + "server returned native blob target " + a.blob_id + " with length 9, expected 1"},
      {"present needs neither", {a}, {present(a)}, "(ok)"},
      {"no checksum", {a}, {with(upload_target(a), [](auto& t) { t.checksum_sha256.reset(); })},
       p + "direct upload target omitted SHA-256 header"},
      {"hex checksum", {a}, {with(upload_target(a), [&](auto& t) { t.checksum_sha256 = a.blob_id; })},
       p + "server returned a checksum that does not match native blob target " + a.blob_id},
      {"unpadded checksum", {a},
       {with(upload_target(a), [](auto& t) { t.checksum_sha256->pop_back(); })},
       p + "server returned a checksum that does not match native blob target " + a.blob_id},
      {"no url", {a}, {with(upload_target(a), [](auto& t) { t.url.reset(); })},
       p + "direct upload target omitted URL"},
      {"bad url", {a}, {upload_target(a, "ftp://x/y")},
       p + "invalid native filesystem read response: server returned an unsupported signed blob URL"},
      {"omitted", abc, {upload_target(a), upload_target(b)},
       p + "server omitted native blob target(s): " + c.blob_id},
  };
  for (const auto& k : cases)
    EXPECT_EQ(error_text(check_native_blob_targets(k.requested, k.targets)), k.want) << k.what;

  // The decoder works on bytes: the offending one is shown as the character of
  // its value, as a character literal.
  const std::pair<std::string, std::string> bad_ids[] = {
      {"abc", "Odd number of digits"},
      {"0g", "Invalid character 'g' at position 1"},
      {"0'", "Invalid character '\\'' at position 1"},
      {"0\"", "Invalid character '\"' at position 1"},
      {"0\t", "Invalid character '\\t' at position 1"},
      {"0\x01", "Invalid character '\\u{1}' at position 1"},
      {"\xc3\xa9", "Invalid character '\xc3\x83' at position 0"},
  };
  // The target repeats the id and the length of the request, so it passes the matching and fails
  // on the id itself, although the checksum "q" fits nothing either. In the last row the first
  // byte, 0xC3, is shown as the character U+00C3, which is the two bytes C3 83 in UTF-8.
  for (const auto& [id, why] : bad_ids)
    EXPECT_EQ(error_text(check_native_blob_targets(
                  std::vector{NativeBlobRef{id, 1}},
                  std::vector{NativeDirectBlobTarget{id, 1, false, "https://x/y", "q"}})),
              p + "server returned invalid native blob identity " + id + ": " + why);
}

// ---- publication sources ----------------------------------------------------------

NativePublishSource memory_write(std::string path, std::string content) {
  return NativePublishSource{std::move(path), std::make_shared<const std::string>(std::move(content))};
}
// The first argument is the path in the published filesystem, the second the local file that its
// bytes are read from.
NativePublishSource file_write(std::string path, std::string local) {
  return NativePublishSource{std::move(path), NativeLocalContent{std::move(local)}};
}

// Both at and std::get throw on a wrong index or another kind of mutation, so a wrong order ends
// the test with an error instead of reading the wrong type. The reference points into p, which has
// to outlive it.
const NativeMutationPut& put_at(const PreparedPublication& p, std::size_t i) {
  return std::get<NativeMutationPut>(p.mutations.at(i));
}

TEST(PublicationSources, PartsAtSixtyFourMebibytesAndEmptyContent) {
  TempDir dir;
  // One byte over the part size gives two parts, 67108864 bytes and 1 byte, while exactly the part
  // size must give one part and no empty one after it.
  const std::string big(PUBLICATION_PART_SIZE + 1, 'z');
  const std::string exact(PUBLICATION_PART_SIZE, 'z');
  const std::string local = dir.write("big", big);
  const std::string empty_local = dir.write("empty", "");
  std::vector<NativePublishSource> bytes;
  bytes.push_back(memory_write("empty", ""));
  bytes.push_back(memory_write("exact", exact));
  bytes.push_back(memory_write("big", big));
  std::vector<NativePublishSource> files;
  files.push_back(file_write("big-file", local));
  files.push_back(file_write("empty-file", empty_local));
  auto r = digest_publication_sources(std::move(bytes), std::move(files), {"gone"}, {{"m1", "m2"}},
                                      {{"c1", "c2"}});
  ASSERT_TRUE(r) << error_text(r);
  // The order is fixed and the indexes below rest on it: three in-memory writes, two local files,
  // then one deletion, one move and one copy, 8 in all.
  ASSERT_EQ(r->mutations.size(), 8u);
  const NativeBlobRef empty{sha256_hex(""), 0};
  const NativeBlobRef whole{sha256_hex(exact), PUBLICATION_PART_SIZE};
  const NativeBlobRef one{sha256_hex("z"), 1};
  // Empty content still has one part, of length 0, so its put has a blob to name.
  EXPECT_EQ(put_at(*r, 0).blobs, std::vector{empty});
  EXPECT_EQ(put_at(*r, 1).blobs, std::vector{whole});
  EXPECT_EQ(put_at(*r, 2).blobs, (std::vector{whole, one}));
  EXPECT_EQ(put_at(*r, 3).path, "big-file");
  EXPECT_EQ(put_at(*r, 3).blobs, (std::vector{whole, one}));
  EXPECT_EQ(put_at(*r, 4).blobs, std::vector{empty});
  EXPECT_EQ(std::get<NativeMutationDelete>(r->mutations[5]).path, "gone");
  EXPECT_EQ(std::get<NativeMutationMove>(r->mutations[6]).to, "m2");
  EXPECT_EQ(std::get<NativeMutationCopy>(r->mutations[7]).from, "c1");
  // Each part once, the in-memory write's view winning over the local file;
  // the empty part is never a blob to upload.
  ASSERT_EQ(r->unique_blobs.size(), 2u);
  // The same 64 MiB part occurs in "exact", "big" and the local file. Getting a Piece, not a
  // NativeFileRange, shows that the copy in memory was kept.
  const auto& first = std::get<Piece>(r->unique_blobs.at(whole.blob_id));
  EXPECT_EQ(first.size, PUBLICATION_PART_SIZE);
  // The buffer of "big" would be one byte longer, so this size also shows that the earliest write
  // that had the part supplies it.
  EXPECT_EQ(first.buffer->size(), PUBLICATION_PART_SIZE);  // the "exact" write, not a copy
  const auto& tail = std::get<Piece>(r->unique_blobs.at(one.blob_id));
  // The single byte has no buffer of its own: it is a view into "big", which starts where the
  // first part ends.
  EXPECT_EQ(tail.offset, PUBLICATION_PART_SIZE);
  // The blobs are ordered by id and not by the order in which they were found.
  EXPECT_EQ(r->unique_blobs.begin()->first, std::min(whole.blob_id, one.blob_id));
}

TEST(PublicationSources, RepeatedBlockOfALocalFileIsOneBlob) {
  TempDir dir;
  std::string block(PUBLICATION_PART_SIZE, '\0');
  std::mt19937 gen(3);
  // One byte in each 4096 is set, 16384 bytes over the block, which makes the digest depend on the
  // whole block without the cost of filling it.
  for (std::size_t i = 0; i < block.size(); i += 4096) block[i] = static_cast<char>(gen());
  const std::string local = dir.write("twice", block + block);
  std::vector<NativePublishSource> files;
  files.push_back(file_write("twice", local));
  auto r = digest_publication_sources({}, std::move(files), {}, {}, {});
  ASSERT_TRUE(r) << error_text(r);
  const NativeBlobRef part{sha256_hex(block), PUBLICATION_PART_SIZE};
  // The put still lists the part twice, because the file is put together from this list; only the
  // set of blobs to upload is reduced.
  EXPECT_EQ(put_at(*r, 0).blobs, (std::vector{part, part}));
  ASSERT_EQ(r->unique_blobs.size(), 1u);
  const auto& range = std::get<NativeFileRange>(r->unique_blobs.at(part.blob_id));
  EXPECT_EQ(*range.local_path, local);
  // The range points at the first of the two equal blocks, not at the one that starts at 64 MiB.
  EXPECT_EQ(range.offset, 0u);
  EXPECT_EQ(range.length, PUBLICATION_PART_SIZE);
}

TEST(PublicationSources, UniquePartLimitAndLocalFailures) {
  auto distinct = [](std::size_t n) {
    std::vector<NativePublishSource> out;
    // The content is the number itself, so n writes give n different non-empty parts and the limit
    // is met exactly at 4096.
    for (std::size_t i = 0; i < n; ++i) out.push_back(memory_write("f" + std::to_string(i), std::to_string(i)));
    return out;
  };
  EXPECT_TRUE(digest_publication_sources(distinct(4096), {}, {}, {}, {}));
  EXPECT_EQ(error_text(digest_publication_sources(distinct(4097), {}, {}, {}, {})),
            "Client error: native publication contains 4097 unique non-empty parts; the maximum is 4096");

  TempDir dir;
  std::vector<NativePublishSource> missing;
  // This path was never written, so opening it fails and the message carries the text of the
  // system error ENOENT, number 2.
  missing.push_back(file_write("x", dir.path("absent")));
  EXPECT_EQ(error_text(digest_publication_sources({}, std::move(missing), {}, {}, {})),
            "Client error: opening native publication source " + dir.path("absent") +
                ": No such file or directory (os error 2)");
  // A directory can be opened for reading on POSIX systems, so the refusal needs a check of the
  // file type and cannot rest on the open call failing.
  fs::create_directories(dir.path("a-dir"));
  std::vector<NativePublishSource> directory;
  directory.push_back(file_write("x", dir.path("a-dir")));
  // A directory is refused as it is opened, as is anything else that is not a
  // regular file.
  EXPECT_EQ(error_text(digest_publication_sources({}, std::move(directory), {}, {}, {})),
            "Client error: opening native publication source " + dir.path("a-dir") +
                ": not a regular file (a directory)");
}

}  // namespace
