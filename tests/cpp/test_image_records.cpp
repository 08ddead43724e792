// Image-build operations, prepared rootfs builder records and application
// build records: reading leniently, the reader's messages, and the writer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/json/json.h"
#include "images/image_records.h"

namespace {

namespace json = cloud::json;
using namespace cloud::sdk;

// Reads straight from text, so the messages end with a line and column. A read that succeeds gives
// "<ok>", which matches no expected message and so fails the row that wanted an error.
template <class T>
std::string text_error(std::string_view text) {
  auto r = json::read<T>(text);
  return r ? std::string("<ok>") : r.error().text();
}

// Parses to a tree first and converts that, so the messages carry no position. "<bad fixture>"
// marks text that isn't JSON at all, which keeps a typing slip in a row apart from a refusal by
// the record's reader.
template <class T>
std::string tree_error(std::string_view text) {
  auto v = json::parse(text, json::ObjectOrder::Sorted);
  if (!v) return "<bad fixture>";
  auto r = json::from_value<T>(*v);
  return r ? std::string("<ok>") : r.error().text();
}

TEST(ImageBuildOperation, ReadsAndRefuses) {
  auto run = json::read<ImageBuildOperation>(R"({"op": "RUN", "args": ["make"]})");
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->op, ImageBuildOperationKind::RUN);
  EXPECT_EQ(run->args, std::vector<std::string>{"make"});
  EXPECT_TRUE(run->options.empty());

  // A record may also come as an array, its fields taken by place. The third, options, may be left
  // off and is then empty, as in the object form.
  auto copy = json::read<ImageBuildOperation>(R"(["COPY", ["src", "dst"]])");
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(copy->op, ImageBuildOperationKind::COPY);
  EXPECT_EQ(copy->args, (std::vector<std::string>{"src", "dst"}));
  EXPECT_TRUE(copy->options.empty());

  // An unknown key is skipped whatever its type. A key repeated inside the options map is no error
  // and the later value stays, so chown ends as "2"; a repeated field of the record itself is
  // refused, as the `op` row below shows.
  auto add = json::read<ImageBuildOperation>(
      R"({"op": "ADD", "args": ["a", "b"], "comment": 5, "options": {"chown": "1", "chown": "2"}})");
  ASSERT_TRUE(add.has_value());
  EXPECT_EQ(add->options, (std::map<std::string, std::string>{{"chown", "2"}}));

  struct Case {
    std::string text;
    std::string error;
  };
  // The column tells when the reader noticed. An unknown variant is placed at the closing quote of
  // "run", column 12, and a duplicate at the end of the second key, column 19, before its value is
  // read. A missing field is known only at the closing brace. A value of the wrong type is placed
  // one past its end, so "make", which ends at column 28, gives 29; at the end of the text it is
  // the last character.
  const std::vector<Case> cases = {
      {R"({"op": "run", "args": []})",
       "unknown variant `run`, expected one of `COPY`, `RUN`, `ADD`, `ENV` at line 1 column 12"},
      {R"({"args": []})", "missing field `op` at line 1 column 12"},
      {R"({"op": "ENV"})", "missing field `args` at line 1 column 13"},
      {R"({"op": "COPY", "op": "ADD", "args": []})", "duplicate field `op` at line 1 column 19"},
      {R"(["RUN"])", "invalid length 1, expected struct ImageBuildOperation with 3 elements at line 1 column 7"},
      {R"({"op": "RUN", "args": "make"})",
       "invalid type: string \"make\", expected a sequence at line 1 column 29"},
      {R"({"op": "RUN", "args": [], "options": {"k": 1}})",
       "invalid type: integer `1`, expected a string at line 1 column 45"},
      {R"("RUN")", "invalid type: string \"RUN\", expected struct ImageBuildOperation at line 1 column 5"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_error<ImageBuildOperation>(c.text), c.error) << c.text;
}

// Writes each kind with display and reads it back, so a spelling that only one side knows fails
// here.
TEST(ImageBuildOperation, KindsDisplayAsTheirSpelling) {
  for (auto kind : {ImageBuildOperationKind::COPY, ImageBuildOperationKind::RUN,
                    ImageBuildOperationKind::ADD, ImageBuildOperationKind::ENV}) {
    std::string text = "{\"op\":\"" + std::string(display(kind)) + "\",\"args\":[]}";
    auto back = json::read<ImageBuildOperation>(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(back->op, kind);
  }
  // The round trip would also pass if both sides agreed on another spelling, so one is pinned
  // outright.
  EXPECT_EQ(display(ImageBuildOperationKind::ENV), "ENV");
}

TEST(PreparedRootfsRecords, BuilderValues) {
  const std::string base =
      R"({"image": "img", "command": "run", "cpus": 2, "memoryMb": 4096, "diskMb": 20480})";
  auto b = json::parse(base, json::ObjectOrder::Sorted);
  ASSERT_TRUE(b.has_value());
  auto builder = json::from_value<PreparedRootfsBuilder>(*b);
  ASSERT_TRUE(builder.has_value());
  EXPECT_EQ(builder->image, "img");
  EXPECT_EQ(builder->command, "run");
  // The fixture holds the integer 2, which the floating-point field accepts.
  EXPECT_EQ(builder->cpus, 2.0);
  EXPECT_EQ(builder->memory_mb, 4096);
  EXPECT_EQ(builder->disk_mb, 20480u);

  // Gives the base text with one value swapped. The old value runs from after the key to the next
  // comma or brace, so `with("cpus", "0.5")` turns `"cpus": 2,` into `"cpus": 0.5,`. The key must
  // occur in the base, spelled with one space after the colon, and no base value may hold a comma
  // or brace, or the cut would land in the wrong place.
  auto with = [&](std::string_view key, std::string_view value) {
    std::string t = base;
    std::string k = "\"" + std::string(key) + "\": ";
    std::size_t at = t.find(k) + k.size();
    std::size_t end = t.find_first_of(",}", at);
    return t.replace(at, end - at, value);
  };
  auto cpus = json::from_value<PreparedRootfsBuilder>(*json::parse(with("cpus", "0.5")));
  ASSERT_TRUE(cpus.has_value());
  EXPECT_EQ(cpus->cpus, 0.5);
  // Memory is signed and takes -1 as it stands; the disk size is unsigned and refuses the same
  // number below.
  auto memory = json::from_value<PreparedRootfsBuilder>(*json::parse(with("memoryMb", "-1")));
  ASSERT_TRUE(memory.has_value());
  EXPECT_EQ(memory->memory_mb, -1);
  // Through a tree a repeated key is no error: the later "b" wins, and the unknown note is
  // skipped.
  auto repeated = json::from_value<PreparedRootfsBuilder>(
      *json::parse(R"({"image": "a", "image": "b", "command": "c", "cpus": 1, "memoryMb": 1, "diskMb": 1, "note": [1]})",
                   json::ObjectOrder::Sorted));
  ASSERT_TRUE(repeated.has_value());
  EXPECT_EQ(repeated->image, "b");
  // By place the order is image, command, cpus, memory, disk.
  auto array = json::from_value<PreparedRootfsBuilder>(*json::parse(R"(["img", "run", 1, 512, 1024])"));
  ASSERT_TRUE(array.has_value());
  EXPECT_EQ(array->disk_mb, 1024u);

  struct Case {
    std::string text;
    std::string error;
  };
  // 9223372036854775808 is 2^63, one more than a signed 64-bit integer holds, so it is a bad value
  // and not a bad type. Where both image and cpus are absent, only image is named. Arrays fail
  // differently by length: four elements run out before the record is full, while six fill it and
  // leave one over.
  const std::vector<Case> cases = {
      {with("diskMb", "1.5"), "invalid type: floating point `1.5`, expected u64"},
      {with("diskMb", "-1"), "invalid value: integer `-1`, expected u64"},
      {with("memoryMb", "9223372036854775808"),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {with("memoryMb", "1.5"), "invalid type: floating point `1.5`, expected i64"},
      {with("cpus", "\"2\""), "invalid type: string \"2\", expected f64"},
      {with("image", "7"), "invalid type: integer `7`, expected a string"},
      {R"({"image": "img", "command": "run", "cpus": 2, "memoryMb": 4096})", "missing field `diskMb`"},
      {R"({"command": "run", "memoryMb": 4096, "diskMb": 1})", "missing field `image`"},
      {R"(["img", "run", 1, 512])", "invalid length 4, expected struct PreparedRootfsBuilder with 5 elements"},
      {R"(["img", "run", 1, 512, 1, 2])", "invalid length 6, expected fewer elements in array"},
      {R"("img")", "invalid type: string \"img\", expected struct PreparedRootfsBuilder"},
  };
  for (const auto& c : cases) EXPECT_EQ(tree_error<PreparedRootfsBuilder>(c.text), c.error) << c.text;
}

// A JSON null means no parent at all, while an object or array must be a valid parent.
TEST(PreparedRootfsRecords, OptionalParent) {
  struct Case {
    std::string text;
    bool present;
    // Empty both when the size is absent and when it is null.
    std::optional<std::uint64_t> disk;
  };
  // 18446744073709551615 is 2^64 - 1, the largest value the field holds, and must arrive without
  // rounding. The array form may stop after the URI, leaving the size empty.
  const std::vector<Case> ok = {
      {"null", false, {}},
      {R"({"parentManifestUri": "m"})", true, {}},
      {R"({"parentManifestUri": "m", "rootfsDiskBytes": null})", true, {}},
      {R"({"parentManifestUri": "m", "rootfsDiskBytes": 18446744073709551615})", true,
       18446744073709551615ull},
      {R"(["m"])", true, {}},
      {R"(["m", 5])", true, 5},
  };
  for (const auto& c : ok) {
    auto v = json::parse(c.text, json::ObjectOrder::Sorted);
    ASSERT_TRUE(v.has_value());
    auto p = json::from_value<std::optional<PreparedRootfsParent>>(*v);
    ASSERT_TRUE(p.has_value()) << c.text << ": " << p.error().text();
    // Two layers are at work here: `p` tells whether the read succeeded, `*p` whether there is a
    // parent. A null passes the first and is empty in the second.
    ASSERT_EQ(p->has_value(), c.present) << c.text;
    if (c.present) {
      EXPECT_EQ((*p)->parent_manifest_uri, "m");
      EXPECT_EQ((*p)->rootfs_disk_bytes, c.disk) << c.text;
    }
  }
  // Being optional excuses only null. An empty array or a bare number is still read as a parent
  // and fails with that record's own message.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {R"({"rootfsDiskBytes": 1})", "missing field `parentManifestUri`"},
      {R"(["m", 1, 2])", "invalid length 3, expected fewer elements in array"},
      {R"([])", "invalid length 0, expected struct PreparedRootfsParent with 2 elements"},
      {R"({"parentManifestUri": "m", "rootfsDiskBytes": -1})",
       "invalid value: integer `-1`, expected u64"},
      {R"(7)", "invalid type: integer `7`, expected struct PreparedRootfsParent"},
  };
  for (const auto& [text, error] : bad)
    EXPECT_EQ(tree_error<std::optional<PreparedRootfsParent>>(text), error) << text;
}

// The writer isn't an echo of the input: it puts the fields in its own fixed order, writes null
// for those that were absent, and drops unknown ones such as `extra`.
TEST(ApplicationBuildRecords, ReadAndWriteBack) {
  auto build = json::read<ApplicationBuildResponse>(
      R"({"id": "b1", "name": "app", "version": "3", "status": null, "extra": {"x": 1},
          "image_builds": [{"id": "i1", "status": "queued", "key": "k", "function_names": []},
                           {"id": "i2", "status": "done", "name": null}]})");
  ASSERT_TRUE(build.has_value()) << build.error().text();
  // The two images differ in their function names: an empty list stays `[]`, while an absent one
  // becomes null, so the record must keep the two apart.
  EXPECT_EQ(
      serialize_application_build_response(*build),
      R"({"id":"b1","organization_id":null,"project_id":null,"name":"app","version":"3","status":null,"image_builds":[)"
      R"({"id":"i1","app_version_id":null,"key":"k","name":null,"description":null,"status":"queued","error_message":null,"created_at":null,"updated_at":null,"finished_at":null,"function_names":[]},)"
      R"({"id":"i2","app_version_id":null,"key":null,"name":null,"description":null,"status":"done","error_message":null,"created_at":null,"updated_at":null,"finished_at":null,"function_names":null}]})");

  // With every field filled the text comes back the same but for the spaces, and an empty image
  // list is written as `[]`.
  auto empty = json::read<ApplicationBuildResponse>(
      R"({"id": "b", "organization_id": "o", "project_id": "p", "name": "n", "version": "v", "status": "ok", "image_builds": []})");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(serialize_application_build_response(*empty),
            R"({"id":"b","organization_id":"o","project_id":"p","name":"n","version":"v","status":"ok","image_builds":[]})");

  struct Case {
    std::string text;
    std::string error;
  };
  // An object needs only id and status, but an array needs all eleven places: six elements are
  // refused although the five left off could be null.
  const std::vector<Case> images = {
      {R"({"id": "i"})", "missing field `status` at line 1 column 11"},
      {R"({"status": "s"})", "missing field `id` at line 1 column 15"},
      {R"({"id": "i", "status": "s", "id": "j"})", "duplicate field `id` at line 1 column 31"},
      {R"(["i", null, null, null, null, "s"])",
       "invalid length 6, expected struct ApplicationBuildImageResponse with 11 elements at line 1 column 34"},
      {R"({"id": "i", "status": "s", "function_names": "f"})",
       "invalid type: string \"f\", expected a sequence at line 1 column 49"},
      {R"(true)", "invalid type: boolean `true`, expected struct ApplicationBuildImageResponse at line 1 column 4"},
  };
  for (const auto& c : images) EXPECT_EQ(text_error<ApplicationBuildImageResponse>(c.text), c.error) << c.text;
  // Status sits in the sixth place and the function names in the last, with null filling each gap.
  auto positional = json::read<ApplicationBuildImageResponse>(
      R"(["i", null, "k", null, null, "s", null, null, null, null, ["f"]])");
  ASSERT_TRUE(positional.has_value());
  EXPECT_EQ(positional->key, "k");
  EXPECT_EQ(positional->function_names, std::vector<std::string>{"f"});
}

// Unlike the image response above, this record requires its function names; an empty list will do,
// as the array form shows.
TEST(ApplicationBuildRecords, CreateImageRequest) {
  auto r = json::read<CreateApplicationBuildImageRequest>(
      R"({"key": "k", "name": "n", "context_tar_part_name": "p", "context_sha256": "d", "function_names": ["f", "g"], "x": null})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->context_tar_part_name, "p");
  EXPECT_EQ(r->function_names, (std::vector<std::string>{"f", "g"}));
  auto a = json::read<CreateApplicationBuildImageRequest>(R"(["k", "n", "p", "d", []])");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->context_sha256, "d");

  struct Case {
    std::string text;
    std::string error;
  };
  // The absent digest is reported at column 77, the closing brace, since only there is it known
  // that the key won't come. The array of four lacks just the function names and is refused too.
  const std::vector<Case> cases = {
      {R"({"key": "k", "name": "n", "context_tar_part_name": "p", "function_names": []})",
       "missing field `context_sha256` at line 1 column 77"},
      {R"({"key": "k", "name": "n", "context_tar_part_name": "p", "context_sha256": "d", "function_names": "f"})",
       "invalid type: string \"f\", expected a sequence at line 1 column 101"},
      {R"(["k", "n", "p", "d"])",
       "invalid length 4, expected struct CreateApplicationBuildImageRequest with 5 elements at line 1 column 20"},
      {R"(5)", "invalid type: integer `5`, expected struct CreateApplicationBuildImageRequest at line 1 column 1"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(text_error<CreateApplicationBuildImageRequest>(c.text), c.error) << c.text;
}

}  // namespace
