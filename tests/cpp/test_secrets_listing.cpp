// The secrets listing built from the platform's records.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "platform_api/secrets_listing.h"

namespace {

using cloud::sdk::secret_created_at_text;
using cloud::sdk::secrets_listing_json;

// Checks how creation times in milliseconds become text and how a JSON array of records becomes a
// one-page listing. The first test calls the time formatter directly, and the second sees the same
// texts again as createdAt inside whole listings. Listings are compared as exact strings, so key
// order and spacing count as well as values. The last test covers bodies that can't be decoded as
// an array, which give an error instead of an empty listing.
TEST(SecretsListing, CreationTexts) {
  struct Case {
    // Signed milliseconds from the Unix epoch. Negative values round down to the earlier second,
    // so -1 is 23:59:59.999 of the day before, not a negative fraction.
    std::int64_t ms;
    // The fraction appears only when it isn't zero, and years beyond four digits or below zero
    // carry a sign. Outside the years -262143 to 262142 the text is the plain number.
    std::string text;
  } cases[] = {
      {0, "1970-01-01T00:00:00+00:00"},
      {1500, "1970-01-01T00:00:01.500+00:00"},
      {-1, "1969-12-31T23:59:59.999+00:00"},
      {1700000000123, "2023-11-14T22:13:20.123+00:00"},
      {253402300800000, "+10000-01-01T00:00:00+00:00"},
      {-62167219200001, "-0001-12-31T23:59:59.999+00:00"},
      // The last millisecond of the year 262142, then the first one after it.
      {8210266876799999, "+262142-12-31T23:59:59.999+00:00"},
      {8210266876800000, "8210266876800000"},
      // The first millisecond of the year -262143, then the one before it.
      {-8334601228800000, "-262143-01-01T00:00:00+00:00"},
      {-8334601228800001, "-8334601228800001"},
      {std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
  };
  for (const auto& c : cases) EXPECT_EQ(secret_created_at_text(c.ms), c.text) << c.ms;
}

// Items keep the order of the body and carry three keys, with null for an absent id or name. An
// element that isn't an object still yields an item, so it counts in the total.
TEST(SecretsListing, RecordsReducedAndPaged) {
  // A missing creation time counts as 0, as does one that isn't a 64-bit integer, so this member
  // recurs in the expected listings.
  const std::string epoch = R"("createdAt":"1970-01-01T00:00:00+00:00")";
  struct Case {
    const char* name;
    std::string body;
    // Cuts the items but not the total: three records with a page of 2 give two items and total 3.
    // Zero and negative sizes give no items.
    std::int32_t page_size;
    std::string listing;
  } cases[] = {
      {"empty", " [ ]\r\n\t", 100, R"({"items":[],"pagination":{"next":null,"prev":null,"total":0}})"},
      {"members copied, others dropped",
       R"([{"name":"n","id":"a","created_at_ms":1500,"value":"secret","extra":{"x":1}}])", 100,
       R"({"items":[{"createdAt":"1970-01-01T00:00:01.500+00:00","id":"a","name":"n"}],)"
       R"("pagination":{"next":null,"prev":null,"total":1}})"},
      {"copied objects sorted at every depth",
       R"([{"id":{"z":1,"a":{"y":[{"b":2,"a":1}],"x":null}},"name":[3,"s"]}])", 100,
       "{\"items\":[{" + epoch +
           R"(,"id":{"a":{"x":null,"y":[{"a":1,"b":2}]},"z":1},"name":[3,"s"]}],)"
           R"("pagination":{"next":null,"prev":null,"total":1}})"},
      {"not objects", R"(["text", 7, null, [1]])", 100,
       "{\"items\":[{" + epoch + ",\"id\":null,\"name\":null},{" + epoch +
           ",\"id\":null,\"name\":null},{" + epoch + ",\"id\":null,\"name\":null},{" + epoch +
           R"(,"id":null,"name":null}],"pagination":{"next":null,"prev":null,"total":4}})"},
      {"creation times that count as 0",
       R"([{"id":1,"created_at_ms":1.5},{"id":2,"created_at_ms":"5"},{"id":3,"created_at_ms":true},)"
       R"({"id":4,"created_at_ms":1e3},{"id":5,"created_at_ms":9223372036854775808},)"
       R"({"id":6,"created_at_ms":null}])",
       100,
       "{\"items\":[{" + epoch + ",\"id\":1,\"name\":null},{" + epoch + ",\"id\":2,\"name\":null},{" +
           epoch + ",\"id\":3,\"name\":null},{" + epoch + ",\"id\":4,\"name\":null},{" + epoch +
           ",\"id\":5,\"name\":null},{" + epoch +
           R"(,"id":6,"name":null}],"pagination":{"next":null,"prev":null,"total":6}})"},
      {"the 64-bit limits",
       R"([{"created_at_ms":9223372036854775807},{"created_at_ms":-9223372036854775808}])", 100,
       R"({"items":[{"createdAt":"9223372036854775807","id":null,"name":null},)"
       R"({"createdAt":"-9223372036854775808","id":null,"name":null}],)"
       R"("pagination":{"next":null,"prev":null,"total":2}})"},
      {"cut to the page", R"([{"id":1},{"id":2},{"id":3}])", 2,
       "{\"items\":[{" + epoch + ",\"id\":1,\"name\":null},{" + epoch +
           R"(,"id":2,"name":null}],"pagination":{"next":null,"prev":null,"total":3}})"},
      {"page of zero", R"([{"id":1}])", 0,
       R"({"items":[],"pagination":{"next":null,"prev":null,"total":1}})"},
      {"negative page", R"([{"id":1}])", std::numeric_limits<std::int32_t>::min(),
       R"({"items":[],"pagination":{"next":null,"prev":null,"total":1}})"},
      {"escapes kept", R"([{"id":"a\"\u0001\u00e9","name":"\ud83d\ude00"}])", 1,
       "{\"items\":[{" + epoch +
           ",\"id\":\"a\\\"\\u0001\xc3\xa9\",\"name\":\"\xf0\x9f\x98\x80\"}],"
           R"("pagination":{"next":null,"prev":null,"total":1}})"},
  };
  for (const auto& c : cases) {
    auto listing = secrets_listing_json(c.body, c.page_size);
    // Stops the test on failure, because the next line dereferences the result.
    ASSERT_TRUE(listing) << c.name << ": " << listing.error().display();
    EXPECT_EQ(*listing, c.listing) << c.name;
  }
}

TEST(SecretsListing, BodiesThatAreNoArray) {
  // A form feed isn't JSON whitespace, so it spoils the array after it. The 200 nested arrays are
  // balanced and are refused for their depth.
  const std::string bodies[] = {"",     "{}",     "null",   "[1] [2]", "[1,]",
                                "[1] x", "\"[]\"", "\f[]", std::string(200, '[') + std::string(200, ']')};
  for (const std::string& body : bodies) {
    auto listing = secrets_listing_json(body, 100);
    ASSERT_FALSE(listing) << body;
    // The text is the same for each body, so it doesn't tell what was wrong with the JSON.
    EXPECT_EQ(listing.error().display(), "error decoding response body") << body;
  }
}

}  // namespace
