/*
 * Checks in_written_form, which tells from the text alone whether it is already byte for byte what
 * the writer would give for a record type. Record specializations list each struct's fields in a
 * table, and kWrittenAsTable declares that a type is written by that table. The first test takes
 * each accepted text through read and to_string and expects the same bytes; the second expects
 * refusal for types where the table does not settle the output.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/json/json.h"
#include "foundation/json/record.h"
#include "foundation/json/written_form.h"

namespace json = cloud::json;

namespace {

// The signed 64-bit memory accepts -3 but not 9223372036854775808, which is one past its maximum.
// A whole number of cpus must carry ".0", as in 2.0.
struct Size {
  double cpus = 0;
  std::int64_t memory = 0;
  bool operator==(const Size&) const = default;
};

// Brings together a string, a free-form value, an optional, a nested record and a list of small
// integers, so one type exercises the scan on each of them.
struct Line {
  std::string text;
  json::Value at;
  std::optional<std::string> stream;
  Size size;
  std::vector<std::uint16_t> ports;
  bool operator==(const Line&) const = default;
};

// Written by its own function, not by its table.
struct Custom {
  std::string a;
};

struct Hidden {
  std::optional<std::string> a;
};

// A record whose owner never said its writer is its table.
struct Undeclared {
  std::string a;
};

}  // namespace

// A specialization of a cloud::json template cannot be declared inside the unnamed namespace, so
// that namespace is closed here and reopened for the tests. Each specialization must also come
// before the first use that would instantiate it.
template <>
struct json::Record<Size> {
  static constexpr std::string_view name = "struct Size";
  static constexpr auto fields = std::tuple{field<&Size::cpus>("cpus"), field<&Size::memory>("memory")};
};
template <>
struct json::Record<Line> {
  static constexpr std::string_view name = "struct Line";
  // The order of this tuple is the order in which keys must appear. The alias "t" does not count
  // as written form, and an empty ports list is still written, as "ports":[].
  static constexpr auto fields =
      std::tuple{field<&Line::text>("text").alias("t"), field<&Line::at>("at"), field<&Line::stream>("stream"),
                 field<&Line::size>("size"), field<&Line::ports>("ports").defaulted()};
};
template <>
struct json::Record<Custom> {
  static constexpr std::string_view name = "struct Custom";
  static constexpr auto fields = std::tuple{field<&Custom::a>("a")};
  // The keys match the table but the value does not: "x" comes out as "x!". A scan that trusted
  // the table alone would pass text this function never makes.
  static void write(Writer& w, const Custom& c) {
    w.begin_object();
    w.key("a");
    w.string(c.a + "!");
    w.end_object();
  }
};
template <>
struct json::Record<Hidden> {
  static constexpr std::string_view name = "struct Hidden";
  static constexpr auto fields = std::tuple{field<&Hidden::a>("a").omit_if_absent()};
};
template <>
struct json::Record<Undeclared> {
  static constexpr std::string_view name = "struct Undeclared";
  static constexpr auto fields = std::tuple{field<&Undeclared::a>("a")};
};
template <>
inline constexpr bool json::kWrittenAsTable<Size> = true;
template <>
inline constexpr bool json::kWrittenAsTable<Line> = true;
// Declared true although Custom has its own write, so its refusal below cannot be put down to a
// missing declaration. The same holds for Hidden and its omissible field; only Undeclared goes
// without.
template <>
inline constexpr bool json::kWrittenAsTable<Custom> = true;
template <>
inline constexpr bool json::kWrittenAsTable<Hidden> = true;

namespace {

// The arguments are spliced in as raw JSON, so strings must bring their own quotes and nothing is
// escaped or checked. That lets a case supply malformed text. The rest argument replaces
// everything after "at" and takes no leading comma.
std::string line_text(std::string_view text, std::string_view at, std::string_view rest = R"("stream":"stdout","size":{"cpus":2.0,"memory":4096},"ports":[])") {
  return "{\"text\":" + std::string(text) + ",\"at\":" + std::string(at) + "," + std::string(rest) + "}";
}

// Every text the scan passes must be what reading and writing it gives:
// otherwise handing it on would change a caller's bytes.
TEST(JsonWrittenForm, PassesOnlyTheWritersOwnForm) {
  struct Case {
    const char* what;
    std::string text;
    bool passes;
  } cases[] = {
      {"plain", line_text(R"("hello")", "1700000000000"), true},
      {"the writer's escapes", line_text(R"("a\"b\\c\nd\te\u001fx\u0000")", "1"), true},
      {"raw UTF-8", line_text("\"caf\xC3\xA9 \xE2\x82\xAC\"", "1"), true},
      {"null optional and null value", line_text(R"("x")", "null", R"("stream":null,"size":{"cpus":0.5,"memory":-3},"ports":[1,65535])"), true},
      {"scalar values", line_text(R"("x")", R"("2026-01-01T00:00:00Z")"), true},
      {"boolean value", line_text(R"("x")", "false"), true},
      {"negative integer value", line_text(R"("x")", "-5"), true},
      {"largest integer value", line_text(R"("x")", "18446744073709551615"), true},
      {"float value", line_text(R"("x")", "1.5"), true},
      {"float value in exponent form", line_text(R"("x")", "1e16"), true},
      {"negative zero float", line_text(R"("x")", "-0.0"), true},

      {"space after a colon", R"({"text": "x","at":1,"stream":"s","size":{"cpus":2.0,"memory":1},"ports":[]})", false},
      {"space after a comma", R"({"text":"x", "at":1,"stream":"s","size":{"cpus":2.0,"memory":1},"ports":[]})", false},
      {"leading space", " " + line_text(R"("x")", "1"), false},
      {"trailing newline", line_text(R"("x")", "1") + "\n", false},
      {"keys out of order", R"({"at":1,"text":"x","stream":"s","size":{"cpus":2.0,"memory":1},"ports":[]})", false},
      {"a duplicate key", R"({"text":"x","text":"y","at":1,"stream":"s","size":{"cpus":2.0,"memory":1},"ports":[]})", false},
      {"an unknown key", R"({"text":"x","at":1,"stream":"s","size":{"cpus":2.0,"memory":1},"ports":[],"more":1})", false},
      {"a missing key", R"({"text":"x","at":1,"size":{"cpus":2.0,"memory":1},"ports":[]})", false},
      {"the alias key", R"({"t":"x","at":1,"stream":"s","size":{"cpus":2.0,"memory":1},"ports":[]})", false},
      {"escaped slash", line_text(R"("a\/b")", "1"), false},
      {"escaped letter", line_text(R"("\u00e9")", "1"), false},
      {"upper-case hex escape", line_text(R"("\u001F")", "1"), false},
      {"long form of a short escape", line_text(R"("\u000a")", "1"), false},
      {"raw tab", line_text("\"a\tb\"", "1"), false},
      {"bad UTF-8", line_text("\"\xFF\"", "1"), false},
      {"cut UTF-8", line_text("\"\xC3\"", "1"), false},
      {"integer for a double", line_text(R"("x")", "1", R"("stream":"s","size":{"cpus":2,"memory":1},"ports":[])"), false},
      {"padded double", line_text(R"("x")", "1", R"("stream":"s","size":{"cpus":2.50,"memory":1},"ports":[])"), false},
      {"upper-case exponent", line_text(R"("x")", "1E16"), false},
      {"exponent with a plus", line_text(R"("x")", "1e+16"), false},
      {"long form of an exponent value", line_text(R"("x")", "10000000000000000.0"), false},
      {"float for an integer", line_text(R"("x")", "1", R"("stream":"s","size":{"cpus":2.0,"memory":1.0},"ports":[])"), false},
      {"leading zero", line_text(R"("x")", "01"), false},
      {"negative zero integer", line_text(R"("x")", "-0"), false},
      {"plus sign", line_text(R"("x")", "+1"), false},
      {"integer past its type", line_text(R"("x")", "1", R"("stream":"s","size":{"cpus":2.0,"memory":9223372036854775808},"ports":[])"), false},
      {"port past its type", line_text(R"("x")", "1", R"("stream":"s","size":{"cpus":2.0,"memory":1},"ports":[65536])"), false},
      {"negative port", line_text(R"("x")", "1", R"("stream":"s","size":{"cpus":2.0,"memory":1},"ports":[-1])"), false},
      {"integer value past 64 bits", line_text(R"("x")", "18446744073709551616"), false},
      {"float value out of range", line_text(R"("x")", "1e400"), false},
      {"object value (its keys may be reordered)", line_text(R"("x")", R"({"a":1})"), false},
      {"array value", line_text(R"("x")", "[1]"), false},
      {"trailing comma in a list", line_text(R"("x")", "1", R"("stream":"s","size":{"cpus":2.0,"memory":1},"ports":[1,])"), false},
      {"cut text", line_text(R"("x")", "1").substr(0, 20), false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::in_written_form<Line>(c.text), c.passes) << c.what << ": " << c.text;
    // A refusal says nothing about whether the text can be read, so only accepted texts go on to
    // the round trip.
    if (!c.passes) continue;
    auto read = json::read<Line>(c.text);
    ASSERT_TRUE(read.has_value()) << c.what;
    // Compares with the original bytes and not with a second parse, so a change in spacing, key
    // order or number spelling would show.
    EXPECT_EQ(json::to_string(*read), c.text) << c.what;
  }
}

TEST(JsonWrittenForm, RecordsWhoseWriterIsNotTheTableAreNeverProven) {
  // The scans run while this table is being built. The text given to each type fits its field
  // table exactly, so a refusal can only come from the type and not from the text.
  struct Case {
    const char* what;
    bool passes;
  } cases[] = {
      {"a writer of its own", json::in_written_form<Custom>(R"({"a":"x"})")},
      {"a field the writer may leave out", json::in_written_form<Hidden>(R"({"a":"x"})")},
      {"a record not declared written by its table", json::in_written_form<Undeclared>(R"({"a":"x"})")},
  };
  for (const auto& c : cases) EXPECT_FALSE(c.passes) << c.what;
  // What the first would hand on differs from what its writer makes.
  EXPECT_NE(json::to_string(Custom{"x"}), R"({"a":"x"})");
}

}  // namespace
