/*
 * Checks content-defined chunking from its constant tables up to whole streams. The tables are
 * tested by rule, the size limits at their edges, and the cuts against published values, constant
 * data and seeded random data. Two helpers split the same bytes in two ways: cut_all calls the
 * cutter directly on a sliding window, and stream_lengths goes through the stream chunker with
 * reads of a chosen size. Both must find the same boundaries.
 */
#include "test_paths.h"
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <bit>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "artifact_storage/ingest/fastcdc.h"

using namespace cloud::sdk;

namespace {

std::vector<std::uint8_t> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string s = ss.str();
  return {s.begin(), s.end()};
}

// The reference data lives beside the tree; CI must have it.
bool have_testdata(const std::filesystem::path& p) {
  if (std::filesystem::exists(p)) return true;
  const char* ci = std::getenv("CI");
  // Only the exact value "true" turns missing data into a failure; elsewhere the caller just skips
  // its test.
  if (ci && std::string(ci) == "true") ADD_FAILURE() << "missing " << p;
  return false;
}

// Pass only sizes that create accepts: a failed EXPECT does not stop the function, and the result
// is dereferenced either way.
FastCdc cdc(std::uint64_t mn, std::uint64_t av, std::uint64_t mx) {
  auto c = FastCdc::create(mn, av, mx);
  EXPECT_TRUE(c.has_value());
  return *c;
}

// Cuts as a streaming buffer of max_size bytes would see them.
std::vector<FastCdcCut> cut_all(const FastCdc& c, const std::vector<std::uint8_t>& data) {
  std::vector<FastCdcCut> out;
  std::size_t pos = 0;
  while (pos < data.size()) {
    // The window is at most max_size bytes, or what is left at the end. Each cut must be longer
    // than zero, or the loop would never advance.
    const auto cut = c.cut(data.data() + pos, std::min(data.size() - pos, c.max_size()));
    out.push_back(cut);
    pos += cut.length;
  }
  return out;
}

// Chunk lengths through the stream chunker, the source returning at most
// `step` bytes per read.
std::vector<std::size_t> stream_lengths(const FastCdc& c, const std::vector<std::uint8_t>& data,
                                        std::size_t step) {
  auto chunker = StreamChunker::create(c);
  EXPECT_TRUE(chunker.has_value());
  std::size_t pos = 0;
  // Gives the smallest of the space offered, the step and the bytes left. Once the data is used up
  // this returns 0, which is how the chunker learns that the stream has ended.
  const ChunkRead read = [&](std::uint8_t* into, std::size_t n) -> std::expected<std::size_t, cloud::sdk::IoError> {
    const std::size_t k = std::min({n, step, data.size() - pos});
    std::copy_n(data.data() + pos, k, into);
    pos += k;
    return k;
  };
  std::vector<std::size_t> out;
  std::size_t offset = 0;
  for (;;) {
    auto chunk = chunker->next(read);
    EXPECT_TRUE(chunk.has_value());
    // An empty chunk marks the normal end. An error also leaves the loop, after the check above
    // has recorded it.
    if (!chunk || chunk->empty()) break;
    // The span must hold the very bytes of the source at this offset.
    EXPECT_TRUE(std::equal(chunk->begin(), chunk->end(), data.begin() + offset));
    offset += chunk->size();
    out.push_back(chunk->size());
  }
  return out;
}

}  // namespace

// The table is the first 8 bytes, big-endian, of the MD5 of 64 bytes of
// the entry's index, computed here by OpenSSL.
TEST(FastCdc, GearTableIsTheMd5Table) {
  EVP_MD* md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  ASSERT_NE(md5, nullptr);
  for (int i = 0; i < 256; ++i) {
    unsigned char seed[64];
    std::fill(std::begin(seed), std::end(seed), static_cast<unsigned char>(i));
    unsigned char digest[16];
    unsigned int n = 0;
    ASSERT_EQ(EVP_Digest(seed, sizeof seed, digest, &n, md5, nullptr), 1);
    std::uint64_t want = 0;
    // Shifting before adding puts digest[0] in the top byte, so the value does not depend on the
    // byte order of the machine.
    for (int b = 0; b < 8; ++b) want = (want << 8) | digest[b];
    EXPECT_EQ(kFastCdcGear[i], want) << "entry " << i;
  }
  EVP_MD_free(md5);
}

// Each mask level has as many one-bits as its index, so most mistyped
// digits show even where no published cut covers the mask.
TEST(FastCdc, MaskTableGrowsOneBitPerLevel) {
  for (std::size_t b = 6; b < kFastCdcMasks.size(); ++b) {
    SCOPED_TRACE(b);
    EXPECT_EQ(std::popcount(kFastCdcMasks[b]), static_cast<int>(b));
  }
}

TEST(FastCdc, SizeBoundsAreCheckedAndNeverNarrowed) {
  struct Case {
    std::uint64_t min, avg, max;
    bool ok;
  };
  const std::uint64_t big = std::uint64_t{1} << 32;
  // The first two rows sit on the lower and upper limits of all three sizes and must pass. The six
  // rows after them each move one size a single step past its limit: 63 for min, 4194305 for avg,
  // and so on.
  const Case cases[] = {
      {64, 256, 1024, true},
      {1048576, 4194304, 16777216, true},
      {63, 256, 1024, false},
      {64, 255, 1024, false},
      {64, 256, 1023, false},
      {1048577, 4194304, 16777216, false},
      {64, 4194305, 16777216, false},
      {64, 256, 16777217, false},
      // Narrowed to 32 bits these would read as valid sizes.
      {big + 64, 256, 1024, false},
      {64, big + 256, 1024, false},
      {64, 256, big + 1024, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.min << "/" << c.avg << "/" << c.max);
    auto r = FastCdc::create(c.min, c.avg, c.max);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!r) {
      // The message must quote the sizes as they were passed in, so a value above 32 bits may not
      // appear cut down.
      EXPECT_NE(r.error().find("min " + std::to_string(c.min) + ", avg " +
                               std::to_string(c.avg) + ", max " + std::to_string(c.max)),
                std::string::npos)
          << r.error();
    }
  }
}

TEST(FastCdc, PublishedCutsOfTheReferenceImage) {
  const auto path = std::filesystem::path(CLOUD_SDK_TESTDATA_DIR) / "fastcdc" / "SekienAkashita.jpg";
  if (!have_testdata(path)) GTEST_SKIP() << "reference data not present: " << path;
  const auto data = read_file(path);
  // The size guards against a different image under the same name. It also ties the table
  // together: 21325 + 17140 + 28084 + 18217 + 24700 = 109466, and so do 66549 + 42917.
  ASSERT_EQ(data.size(), 109466u);
  struct Case {
    std::uint64_t min, avg, max;
    std::vector<std::pair<std::size_t, std::uint64_t>> cuts;
  };
  const Case cases[] = {
      {4096, 16384, 65535,
       {{21325, 17968276318003433923ull},
        {17140, 8197189939299398838ull},
        {28084, 13019990849178155730ull},
        {18217, 4509236223063678303ull},
        {24700, 2504464741100432583ull}}},
      {8192, 32768, 131072, {{66549, 15733367461443853673ull}, {42917, 6321136627705800457ull}}},
      {16384, 65536, 262144, {{109466, 2504464741100432583ull}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.avg);
    const auto chunker = cdc(c.min, c.avg, c.max);
    const auto cuts = cut_all(chunker, data);
    std::vector<std::pair<std::size_t, std::uint64_t>> got;
    for (const auto& k : cuts) got.emplace_back(k.length, k.hash);
    EXPECT_EQ(got, c.cuts);
    std::vector<std::size_t> lengths;
    for (const auto& k : c.cuts) lengths.push_back(k.first);
    // The reads range from single bytes to more than the whole image at once. How the source
    // slices its data must not move a boundary.
    for (const std::size_t step : {1u, 4093u, 65536u, 1u << 20}) {
      SCOPED_TRACE(step);
      EXPECT_EQ(stream_lengths(chunker, data, step), lengths);
    }
  }
}

TEST(FastCdc, ZerosAtTheSmallestSizes) {
  // Constant data offers no cut point before the maximum here, so 10240 bytes split into 10 chunks
  // of 1024, and equal content gives each the same hash.
  const std::vector<std::uint8_t> zeros(10240, 0);
  const auto chunker = cdc(64, 256, 1024);
  const auto cuts = cut_all(chunker, zeros);
  ASSERT_EQ(cuts.size(), 10u);
  for (const auto& k : cuts) {
    EXPECT_EQ(k.length, 1024u);
    EXPECT_EQ(k.hash, 14169102344523991076ull);
  }
  EXPECT_EQ(stream_lengths(chunker, zeros, 100), std::vector<std::size_t>(10, 1024));
}

TEST(FastCdc, ChunkLengthsStayWithinBounds) {
  // The fixed seed makes the data, and so the cuts, the same on each run.
  std::mt19937 gen(11);
  std::vector<std::uint8_t> data(300000);
  for (auto& b : data) b = static_cast<std::uint8_t>(gen());
  struct Case {
    std::uint64_t min, avg, max;
  };
  // The last one has avg above max, where the strict region would pass the
  // end of the window.
  for (const Case& c : {Case{64, 256, 1024}, Case{1000, 4096, 16384}, Case{4096, 65536, 1024}}) {
    SCOPED_TRACE(c.avg);
    const auto chunker = cdc(c.min, c.avg, c.max);
    const auto cuts = cut_all(chunker, data);
    ASSERT_GE(cuts.size(), 2u);
    std::size_t total = 0;
    for (std::size_t i = 0; i < cuts.size(); ++i) {
      EXPECT_LE(cuts[i].length, c.max);
      // The final chunk may be shorter than min because the data simply ends. In the third case
      // min is 4096 and max 1024, so no length could meet both and only the upper bound is
      // checked.
      if (i + 1 < cuts.size() && c.min < c.max) {
        EXPECT_GE(cuts[i].length, c.min);
      }
      total += cuts[i].length;
    }
    // The lengths must add up to the input, with no byte lost or counted twice.
    EXPECT_EQ(total, data.size());
    // At most min_size bytes: one chunk, whole.
    EXPECT_EQ(chunker.cut(data.data(), std::min<std::size_t>(c.min, c.max)).length,
              std::min<std::size_t>(c.min, c.max));
  }
}

TEST(FastCdc, EqualRunsGiveEqualChunksWhereverTheyLie) {
  std::mt19937 gen(5);
  std::vector<std::uint8_t> body(200000);
  for (auto& b : body) b = static_cast<std::uint8_t>(gen());
  // The second stream is 777 filler bytes followed by the same body, so each boundary in the body
  // lies 777 bytes later than in the first.
  std::vector<std::uint8_t> shifted(777 + body.size(), 0x5a);
  std::copy(body.begin(), body.end(), shifted.begin() + 777);
  const auto chunker = cdc(2048, 8192, 32768);
  const auto a = cut_all(chunker, body);
  const auto b = cut_all(chunker, shifted);
  // After the first few cuts the two streams resynchronise on the same
  // boundaries: the tails of the two chunk lists are equal.
  ASSERT_GE(a.size(), 6u);
  std::vector<std::size_t> ta, tb;
  // Both streams end on the same byte, so equal lengths for the last four chunks mean that their
  // boundaries fall on the same content.
  for (std::size_t i = a.size() - 4; i < a.size(); ++i) ta.push_back(a[i].length);
  for (std::size_t i = b.size() - 4; i < b.size(); ++i) tb.push_back(b[i].length);
  EXPECT_EQ(ta, tb);
}

TEST(FastCdc, AReadFailureEndsTheStream) {
  const auto chunker_cdc = cdc(64, 256, 1024);
  auto chunker = StreamChunker::create(chunker_cdc);
  ASSERT_TRUE(chunker.has_value());
  int calls = 0;
  const ChunkRead read = [&](std::uint8_t* into, std::size_t n) -> std::expected<std::size_t, cloud::sdk::IoError> {
    // The first read gives 100 bytes, more than the minimum of 64 but less than the maximum of
    // 1024, and the second fails. The very first next() must report that failure and not pass off
    // the 100 bytes as a last chunk.
    if (calls++ == 0) {
      std::fill_n(into, std::min<std::size_t>(n, 100), 1);
      return std::min<std::size_t>(n, 100);
    }
    return std::unexpected(cloud::sdk::IoError::from_errno(EIO));
  };
  auto r = chunker->next(read);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().os_code, EIO);
}
