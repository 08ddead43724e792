// Reading and writing of sandbox template records and listing pages.
#include <gtest/gtest.h>
#include <utility>

#include "sandbox_templates/sandbox_templates.h"

namespace {

using namespace cloud::sdk;

// Each text must either read or fail with one exact message. Keys outside the ten known ones are
// passed over whatever their value, so the snake-case "rootfs_disk_bytes" of -1 does no harm,
// while a known key with a wrong type fails the whole read. Null in a known field counts as
// absent, but null for the whole record is refused.
TEST(SandboxTemplate, ReadRules) {
  struct Case {
    std::string text;
    std::string message;  // empty: reads
  } cases[] = {
      {"{}", ""},
      {R"({"snapshot_id":"s","rootfs_disk_bytes":-1,"snapshotSizeBytes":null})", ""},
      {R"({"snapshotSizeBytes":18446744073709551615,"public":null})", ""},
      {R"({"snapshotSizeBytes":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"rootfsDiskBytes":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"public":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"name":"a","name":"b"})", "duplicate field `name`"},
      {"null", "invalid type: null, expected struct SandboxTemplate"},
      {R"("x")", "invalid type: string \"x\", expected struct SandboxTemplate"},
  };
  for (const auto& c : cases) {
    auto r = deserialize_sandbox_template(c.text);
    // r.error() is streamed only when the expectation fails, which here means that r does hold an
    // error, so it is not called on a successful read.
    if (c.message.empty())
      EXPECT_TRUE(r) << c.text << ": " << r.error().text();
    else
      EXPECT_EQ(r ? std::string() : r.error().error.message, c.message) << c.text;
  }
}

TEST(SandboxTemplate, WritesTenKeysInOrder) {
  // Neither key is known: the field is read as "snapshotId", so the snake-case spelling leaves it
  // unset, and the nested object is skipped whole.
  auto empty = deserialize_sandbox_template(R"({"snapshot_id":"snake","extra":{"a":1}})");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->snapshot_id);
  // Unset fields are written as null, not left out, so the ten keys appear in the same order for
  // every record.
  EXPECT_EQ(sandbox_template_to_json(*empty),
            R"({"id":null,"name":null,"snapshotId":null,"snapshotSandboxId":null,"snapshotUri":null,)"
            R"("snapshotFormatVersion":null,"snapshotSizeBytes":null,"rootfsDiskBytes":null,)"
            R"("rootfsNodeKind":null,"public":null})");
  // The edge values must survive a round trip: 18446744073709551615 is the largest u64, and 0 and
  // false are real values that may not turn into null.
  const std::string full =
      R"({"id":"t","name":"n","snapshotId":"s","snapshotSandboxId":"sb","snapshotUri":"u",)"
      R"("snapshotFormatVersion":"2","snapshotSizeBytes":18446744073709551615,"rootfsDiskBytes":0,)"
      R"("rootfsNodeKind":"k","public":false})";
  auto t = deserialize_sandbox_template(full);
  ASSERT_TRUE(t);
  EXPECT_EQ(sandbox_template_to_json(*t), full);
}

TEST(SandboxTemplate, Pages) {
  // An item with no keys still counts as an item, and a null block reads like a missing one.
  auto no_block = deserialize_sandbox_template_page(R"({"items":[{}],"pagination":null})");
  ASSERT_TRUE(no_block);
  EXPECT_EQ(no_block->items.size(), 1u);
  EXPECT_FALSE(no_block->pagination);
  // Without an "items" key the list is empty. The block is present here though its "next" is null,
  // so only "next" tells that no page follows.
  auto last = deserialize_sandbox_template_page(R"({"pagination":{"next":null,"prev":"p","total":3}})");
  ASSERT_TRUE(last);
  ASSERT_TRUE(last->pagination);
  EXPECT_FALSE(last->pagination->next);
  EXPECT_TRUE(last->items.empty());
  auto more = deserialize_sandbox_template_page(R"({"items":[],"pagination":{"total":1,"next":"/page/2"}})");
  ASSERT_TRUE(more);
  EXPECT_EQ(more->pagination->next, "/page/2");
  // Duplicate keys are refused inside the nested block too, not just at the top level.
  auto dup = deserialize_sandbox_template_page(R"({"pagination":{"next":"a","next":"b"}})");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().error.message, "duplicate field `next`");
  auto bad_block = deserialize_sandbox_template_page(R"({"pagination":5})");
  ASSERT_FALSE(bad_block);
  EXPECT_EQ(bad_block.error().error.message, "invalid type: integer `5`, expected struct Pagination");
  // The path counts items from zero, so the fault in the second item is reported under items[1].
  auto bad_item = deserialize_sandbox_template_page(R"({"items":[{},{"public":1}]})");
  ASSERT_FALSE(bad_item);
  EXPECT_EQ(bad_item.error().path.to_string(), "items[1].public");
}

TEST(SandboxTemplate, PageAsAnArray) {
  // The array form is positional: items first, then the pagination block.
  auto page = deserialize_sandbox_template_page(R"([[{"id":"a"}],{"next":"n"}])");
  ASSERT_TRUE(page);
  ASSERT_EQ(page->items.size(), 1u);
  EXPECT_EQ(page->items[0].id, "a");
  EXPECT_EQ(page->pagination->next, "n");
  // Missing trailing elements take their defaults, so an empty array reads as an empty page.
  auto empty = deserialize_sandbox_template_page("[]");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->items.empty());
  EXPECT_FALSE(empty->pagination);
}

TEST(SandboxTemplate, NextPagePathKeepsOnlyPathAndQuery) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://other.example:9/p/2?c=1", "/p/2?c=1"},
      {"https://h", "/"},
      {"https://h?c=1", "/"},
      {"https://u:pw@h/x", "/x"},
      {"a://b://c/d", "//c/d"},
      {"/p?c=1", "/p?c=1"},
      {"//h/p", "//h/p"},
      {"tok?c=1", "/tok?c=1"},
      {"tok", "/tok"},
  };
  for (const auto& [next, path] : cases) EXPECT_EQ(next_page_path(next), path) << next;
}

TEST(SandboxTemplate, LookupPathEncodesEverySegment) {
  EXPECT_EQ(sandbox_template_lookup_path(std::nullopt, "my-image_1.0~rc"),
            "/platform/v1/sandbox-templates/by-name/my-image_1.0~rc");
  // Escaping goes byte by byte with upper-case digits, so the two-byte character becomes %C3%A9.
  // The '/' is escaped as well and cannot split the name into two segments.
  EXPECT_EQ(sandbox_template_lookup_path(std::nullopt, "a/b c:\xc3\xa9"),
            "/platform/v1/sandbox-templates/by-name/a%2Fb%20c%3A%C3%A9");
  // A scope puts the organization and project segments in front. A raw '?' or '#' in them would
  // end the path early, so they are escaped like the name.
  EXPECT_EQ(sandbox_template_lookup_path(TemplateScope{"org?1", "p#2"}, "n"),
            "/platform/v1/organizations/org%3F1/projects/p%232/sandbox-templates/by-name/n");
}

}  // namespace
