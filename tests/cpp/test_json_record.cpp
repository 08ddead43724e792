/*
 * Reads JSON into C++ types and writes it back through tables: specializations of Record, Enum and
 * Tagged give the keys, the names used in messages and the policies, and the reader and the writer
 * both follow them. A value can come from text with json::read or from a parsed tree with
 * json::from_value; many cases run through both, which should agree except that errors from a tree
 * carry no position. The at_path variants also report where in the document the failing value
 * stands. The types and tables come first because a specialization must be declared before a test
 * first uses it. Error messages are compared word for word, so rewording one means changing its
 * cases here.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "foundation/json/json.h"

namespace json = cloud::json;

namespace {

// Defaulting covers a missing key but not null: {"block_network":null} fails with "expected a
// boolean", while an optional such as allow_list has room for null.
struct Network {
  std::optional<std::vector<std::string>> allow_list;
  bool block_network = false;
};

// The JSON names come from Enum<Level> below, and an unknown name is answered with the names in
// the order listed there.
enum class Level { Info, Warn, Error };

// Brings together the kinds of member a record can have: required, optional, three-state,
// defaulted, left out when absent, raw and enum.
struct Box {
  std::string sandbox_id;
  std::optional<std::string> name;
  std::optional<std::optional<Network>> network;  // absent / null / value
  std::vector<std::string> tags;
  std::optional<std::int64_t> timeout_secs;
  // Holds any JSON as it came. A Value that was never set is null, so a box read without this key
  // writes "created_at":null.
  json::Value created_at;
  Level level = Level::Info;
};

// Unknown keys are refused for this record. port must be given, flag may be missing or null, and
// label falls back to its initializer.
struct Strict {
  std::uint16_t port = 0;
  std::optional<bool> flag;
  // A defaulted field that isn't given keeps this initializer: reading [7,false] leaves the label
  // at "none".
  std::string label = "none";
};

struct Empty {};

// One member for each number type, all of them defaulted, so a case can send a single key and see
// that type's error alone.
struct Ints {
  std::uint8_t u8 = 0;
  std::uint16_t u16 = 0;
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  std::int8_t i8 = 0;
  std::int16_t i16 = 0;
  std::int32_t i32 = 0;
  std::int64_t i64 = 0;
  double f64 = 0;
};

struct Watch {
  std::string call_id;
};
struct Call {
  std::uint64_t n = 0;
  std::optional<std::string> note;
};
// Has no members, so {"type":"stop"} is a complete value of it.
struct Stop {};
using Output = std::variant<Watch, Call, Stop>;

// Puts tagged values inside a record and a list, to show how positions and paths are reported from
// the outside.
struct Holder {
  std::vector<Output> outputs;
};

// A record whose member is reached through functions.
struct Counted {
  std::vector<std::string> items;
  // Not a JSON key: it changes only when set_items runs, which is how a test can tell that the
  // setter was used.
  std::size_t count = 0;
  static std::vector<std::string> get_items(const Counted& c) { return c.items; }
  static void set_items(Counted& c, std::vector<std::string> v) {
    // The size has to be taken before v is moved from, since a moved-from vector is left with
    // unspecified contents.
    c.count = v.size();
    c.items = std::move(v);
  }
};

}  // namespace

template <>
struct cloud::json::Record<Network> {
  // Messages use this name and not the C++ type's: a 7 in place of the object gives "expected
  // struct NetworkConfig".
  static constexpr std::string_view name = "struct NetworkConfig";
  static constexpr auto fields = std::tuple{
      json::field<&Network::allow_list>("allow_list"),
      json::field<&Network::block_network>("block_network").defaulted(),
  };
};

template <>
struct cloud::json::Enum<Level> {
  // Used in both directions: "warn" reads as Level::Warn, and Level::Info is written as "info".
  static constexpr std::pair<std::string_view, Level> values[] = {
      {"info", Level::Info}, {"warn", Level::Warn}, {"error", Level::Error}};
};

template <>
struct cloud::json::Record<Box> {
  static constexpr std::string_view name = "struct Sandbox";
  // Without this, an array would be read by position, as it is for Strict; here ["x"] fails with
  // "invalid type: sequence".
  static constexpr json::Form form = json::Form::ObjectOnly;
  // The order is the order of writing. An alias counts for reading alone: a box read from "id" is
  // written with "sandbox_id", and a duplicate or missing field is reported under "sandbox_id"
  // whichever key was used.
  static constexpr auto fields = std::tuple{
      json::field<&Box::sandbox_id>("sandbox_id").alias("id"),
      json::field<&Box::name>("name"),
      json::field<&Box::network>("network"),
      json::field<&Box::tags>("tags").defaulted(),
      json::field<&Box::timeout_secs>("timeout_secs").omit_if_absent(),
      json::field<&Box::created_at>("created_at").defaulted(),
      json::field<&Box::level>("level").defaulted(),
  };
};

template <>
struct cloud::json::Record<Strict> {
  static constexpr std::string_view name = "struct Strict";
  // Matching is exact, so "Port" beside "port" is an unknown field and not a duplicate.
  static constexpr json::Unknown unknown = json::Unknown::Refuse;
  // Also the order of the array form, [port, flag, label], and of the names listed in an
  // unknown-field message.
  static constexpr auto fields = std::tuple{
      json::field<&Strict::port>("port"),
      json::field<&Strict::flag>("flag"),
      json::field<&Strict::label>("label").defaulted(),
  };
};

template <>
struct cloud::json::Record<Empty> {
  static constexpr std::string_view name = "struct Empty";
  static constexpr json::Unknown unknown = json::Unknown::Refuse;
  // With no names to suggest, an unknown key is answered with "there are no fields".
  static constexpr auto fields = std::tuple{};
};

template <>
struct cloud::json::Record<Ints> {
  static constexpr std::string_view name = "struct Ints";
  static constexpr auto fields = std::tuple{
      json::field<&Ints::u8>("u8").defaulted(),   json::field<&Ints::u16>("u16").defaulted(),
      json::field<&Ints::u32>("u32").defaulted(), json::field<&Ints::u64>("u64").defaulted(),
      json::field<&Ints::i8>("i8").defaulted(),   json::field<&Ints::i16>("i16").defaulted(),
      json::field<&Ints::i32>("i32").defaulted(), json::field<&Ints::i64>("i64").defaulted(),
      json::field<&Ints::f64>("f64").defaulted(),
  };
};

template <>
struct cloud::json::Record<Watch> {
  // Shows up in length errors: an array holding nothing but the tag gives "invalid length 0,
  // expected struct variant Output::Watch with 1 element".
  static constexpr std::string_view name = "struct variant Output::Watch";
  static constexpr json::Unknown unknown = json::Unknown::Refuse;
  static constexpr auto fields = std::tuple{json::field<&Watch::call_id>("call_id")};
};
template <>
struct cloud::json::Record<Call> {
  static constexpr std::string_view name = "struct variant Output::Call";
  static constexpr json::Unknown unknown = json::Unknown::Refuse;
  static constexpr auto fields =
      std::tuple{json::field<&Call::n>("n"), json::field<&Call::note>("note")};
};
// Doesn't refuse unknown keys as the other two variants do, so {"type":"stop","anything":1} is
// accepted.
template <>
struct cloud::json::Record<Stop> {
  static constexpr std::string_view name = "struct variant Output::Stop";
  static constexpr auto fields = std::tuple{};
};
template <>
struct cloud::json::Tagged<Output> {
  static constexpr std::string_view name = "internally tagged enum Output";
  static constexpr std::string_view tag = "type";
  // Matched by position with the alternatives of Output: "call" is entry 1 and selects Call, which
  // is index 1 of the variant. Reordering one list without the other would read a tag into the
  // wrong type.
  static constexpr std::array<std::string_view, 3> variants = {"watch", "call", "stop"};
};
template <>
struct cloud::json::Record<Holder> {
  static constexpr std::string_view name = "struct Holder";
  static constexpr auto fields = std::tuple{json::field<&Holder::outputs>("outputs")};
};

// One field's alias is another field's key.
struct Overlap {
  std::int64_t first = 0;
  std::optional<std::int64_t> second;
};
template <>
struct cloud::json::Record<Overlap> {
  static constexpr std::string_view name = "struct Overlap";
  // The key "second" fits both entries. The table is searched from the front, so the alias of the
  // first field takes it.
  static constexpr auto fields = std::tuple{json::field<&Overlap::first>("first").alias("second"),
                                            json::field<&Overlap::second>("second")};
};

template <>
struct cloud::json::Record<Counted> {
  static constexpr std::string_view name = "struct Counted";
  // The pair of functions stands in for a member pointer: the getter feeds the writer, and the
  // setter receives the finished vector.
  static constexpr auto fields =
      std::tuple{json::property<&Counted::get_items, &Counted::set_items>("items")};
};

// The rest of the keys make up a member; "at" is the record's own.
struct Inner {
  std::string id;
  std::optional<std::string> note;
  bool on = false;
};
// In JSON the members of inner stand beside "at" in a single object, not in an object of their
// own.
struct Stamped {
  Inner inner;
  std::uint64_t at = 0;
};
template <>
struct cloud::json::Record<Inner> {
  static constexpr std::string_view name = "struct Inner";
  static constexpr json::Unknown unknown = json::Unknown::Refuse;
  static constexpr auto fields = std::tuple{
      json::field<&Inner::id>("id").alias("key"),
      json::field<&Inner::note>("note").omit_if_absent(),
      json::field<&Inner::on>("on").defaulted(),
  };
};
template <>
struct cloud::json::Record<Stamped> {
  static constexpr std::string_view name = "struct Stamped";
  // flatten stands first, so the inner fields are written before "at". For reading, the order
  // doesn't give inner the first pick: "at" is the record's own key and never reaches Inner, which
  // would refuse it. A flattened member also rules out the array form.
  static constexpr auto fields = std::tuple{
      json::flatten<&Stamped::inner>(),
      json::field<&Stamped::at>("at"),
  };
};

// A record extending another lists the base's table and its own fields.
struct Extended : Inner {
  std::optional<bool> acked;
};
template <>
struct cloud::json::Record<Extended> {
  static constexpr std::string_view name = "struct Extended";
  // The member pointers of Inner apply to Extended through inheritance, so the table can be reused
  // as it is. Only the fields are taken over; the refusal of unknown keys in Record<Inner> isn't
  // part of them.
  static constexpr auto fields = std::tuple_cat(
      cloud::json::Record<Inner>::fields, std::tuple{json::field<&Extended::acked>("acked")});
};

namespace {

// Turns a result into one string, so accepted and refused inputs fit in the same table; "<ok>"
// stands for success.
template <class T>
std::string error_of(std::string_view text) {
  auto r = json::read<T>(text);
  return r ? std::string("<ok>") : r.error().text();
}

// The same through a tree. A text that doesn't parse gives "<bad fixture>", so a mistyped case
// fails its comparison and isn't mistaken for a record error.
template <class T>
std::string error_of_value(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return "<bad fixture>";
  auto r = json::from_value<T>(*v);
  return r ? std::string("<ok>") : r.error().text();
}

}  // namespace

TEST(JsonRecord, ReadsFieldsAliasesAndDefaults) {
  // Uses the alias, leaves out name, orders the keys unlike the table and adds an unknown key with
  // a nested value, which has to be skipped whole.
  auto b = json::read<Box>(
      R"({"created_at":{"z":[1,-1,1.5]},"id":"sb-1","network":{"allow_list":["10.0.0.0/8"]},)"
      R"("tags":["a"],"timeout_secs":-5,"level":"warn","unknown":[{"deep":[1,2,{"x":null}]}]})");
  ASSERT_TRUE(b.has_value()) << b.error().text();
  EXPECT_EQ(b->sandbox_id, "sb-1");
  EXPECT_FALSE(b->name.has_value());
  ASSERT_TRUE(b->network.has_value() && b->network->has_value());
  EXPECT_EQ((*b->network)->allow_list, std::vector<std::string>{"10.0.0.0/8"});
  EXPECT_FALSE((*b->network)->block_network);
  EXPECT_EQ(b->timeout_secs, -5);
  EXPECT_EQ(b->level, Level::Warn);
  // The raw value comes back unchanged, number kinds included.
  EXPECT_EQ(json::to_string(b->created_at), R"({"z":[1,-1,1.5]})");
  // Written in table order, not input order: "sandbox_id" replaces "id", the missing name becomes
  // null, the defaulted block_network is spelled out and the unknown key is gone.
  EXPECT_EQ(json::to_string(*b),
            R"({"sandbox_id":"sb-1","name":null,"network":{"allow_list":["10.0.0.0/8"],)"
            R"("block_network":false},"tags":["a"],"timeout_secs":-5,"created_at":{"z":[1,-1,1.5]},)"
            R"("level":"warn"})");
}

// The outer optional says whether the key was there, the inner one whether it held a value: absent
// is an empty outer, null a full outer with an empty inner.
TEST(JsonRecord, TriStateKeepsNullApartFromAbsent) {
  auto absent = json::read<Box>(R"({"sandbox_id":"s"})");
  auto null = json::read<Box>(R"({"sandbox_id":"s","network":null})");
  ASSERT_TRUE(absent && null);
  EXPECT_FALSE(absent->network.has_value());
  ASSERT_TRUE(null->network.has_value());
  EXPECT_FALSE(null->network->has_value());
  // Two absent members, two results: name is a plain optional and is written as null, while
  // network and timeout_secs are left out, so reading the text again gives the same state.
  EXPECT_EQ(json::to_string(*absent),
            R"({"sandbox_id":"s","name":null,"tags":[],"created_at":null,"level":"info"})");
  EXPECT_EQ(json::to_string(*null),
            R"({"sandbox_id":"s","name":null,"network":null,"tags":[],"created_at":null,"level":"info"})");
}

// A missing field is reported at the closing brace and a duplicate at the closing quote of the
// repeated key: in the third case the second "sandbox_id" spans bytes 31 to 42. The repeated "a"
// before it is unknown and simply skipped. Most values of the wrong type are reported one byte
// past them, as in {"id":5}, where 5 is byte 7 and the column is 8, but an array is reported at
// its opening bracket.
TEST(JsonRecord, RecordLevelErrorsAndTheirPositions) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"{}", "missing field `sandbox_id` at line 1 column 2"},
      {"{\n}", "missing field `sandbox_id` at line 2 column 1"},
      {R"({"a":1,"a":2,"sandbox_id":"x","sandbox_id":"y"})",
       "duplicate field `sandbox_id` at line 1 column 42"},
      // An alias and its key together are one field given twice.
      {R"({"id":"x","sandbox_id":"y"})", "duplicate field `sandbox_id` at line 1 column 22"},
      {R"({"id":"x","id":"x"})", "duplicate field `sandbox_id` at line 1 column 14"},
      {R"({"id":"x","tags":null})", "invalid type: null, expected a sequence at line 1 column 22"},
      {R"({"id":"x","tags":"a"})", "invalid type: string \"a\", expected a sequence at line 1 column 21"},
      {R"({"id":5})", "invalid type: integer `5`, expected a string at line 1 column 8"},
      {R"({"id":"x","timeout_secs":300.0})",
       "invalid type: floating point `300.0`, expected i64 at line 1 column 30"},
      {R"({"id":"x","network":{"block_network":null}})",
       "invalid type: null, expected a boolean at line 1 column 42"},
      {R"({"id":"x","network":7})",
       "invalid type: integer `7`, expected struct NetworkConfig at line 1 column 22"},
      {R"({"id":"x","level":"debug"})",
       "unknown variant `debug`, expected one of `info`, `warn`, `error` at line 1 column 25"},
      {R"({"id":"x","level":3})", "expected value at line 1 column 19"},
      {"[\"x\"]", "invalid type: sequence, expected struct Sandbox at line 1 column 1"},
      {"\"x\"", "invalid type: string \"x\", expected struct Sandbox at line 1 column 3"},
      {"{\"id\":\"x\"} x", "trailing characters at line 1 column 12"},
      {"{\"id\":\"x\"}\n \t\r\n", "<ok>"},
      {"", "EOF while parsing a value at line 1 column 0"},
      // Bytes from a body: invalid UTF-8 in a read or a skipped string.
      {"{\"id\":\"\xff\"}", "invalid unicode code point at line 1 column 9"},
      {"{\"id\":\"x\",\"o\":\"\xff\"}", "invalid unicode code point at line 1 column 17"},
      {R"({"id":"x","name":"a\tb"} )", "<ok>"},
      {R"({"id":"x","name":"a)" "\t" R"(b"})",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 20"},
  };
  // Comparing the full text checks the message, the line and the column in one go.
  for (const auto& c : cases) EXPECT_EQ(error_of<Box>(c.text), c.error) << c.text;
}

// Keys in declared order are matched as the full scan matches them.
TEST(JsonRecord, KeysInDeclaredOrderMatchAsAnyOrderDoes) {
  // A shared name: "second" is the first field's alias before it is the
  // second field's key.
  EXPECT_EQ(error_of<Overlap>(R"({"first":1,"second":2})"),
            "duplicate field `first` at line 1 column 19");
  // Alone, "second" fills first and leaves the member called second empty; given after "first", it
  // is a duplicate of that field.
  auto only = json::read<Overlap>(R"({"second":2})");
  ASSERT_TRUE(only.has_value());
  EXPECT_EQ(only->first, 2);
  EXPECT_FALSE(only->second.has_value());
  // A key given again right after itself is still a duplicate.
  EXPECT_EQ(error_of<Box>(R"({"sandbox_id":"x","name":"n","name":"m"})"),
            "duplicate field `name` at line 1 column 35");
  auto in_order = json::read<Box>(R"({"sandbox_id":"x","name":"n","tags":["t"],"timeout_secs":1})");
  // The same keys backwards never follow the table order, so this input and the one above reach
  // the same record by different matching.
  auto reversed = json::read<Box>(R"({"timeout_secs":1,"tags":["t"],"name":"n","sandbox_id":"x"})");
  ASSERT_TRUE(in_order && reversed);
  EXPECT_EQ(json::to_string(*in_order), json::to_string(*reversed));
}

TEST(JsonRecord, MissingFieldsAreReportedInFieldOrderAfterTheObject) {
  // port is the one required field. The column is 13, the closing brace, since any key before it
  // could still have been "port".
  EXPECT_EQ(error_of<Strict>(R"({"label":"x"})"), "missing field `port` at line 1 column 13");
  EXPECT_EQ(error_of<Strict>(R"({"flag":true,"label":"x","port":1})"), "<ok>");
  // The whole object is read before a missing field is looked for.
  EXPECT_EQ(error_of<Strict>(R"({"flag":1})"),
            "invalid type: integer `1`, expected a boolean at line 1 column 10");
}

TEST(JsonRecord, UnknownKeyPoliciesAndNameLists) {
  EXPECT_EQ(error_of<Strict>(R"({"port":1,"Port":2})"),
            "unknown field `Port`, expected one of `port`, `flag`, `label` at line 1 column 16");
  // The list of names adapts to its length: one name stands alone, two are joined by "or", three
  // or more follow "one of".
  EXPECT_EQ(error_of<Call>(R"({"n":1,"x":2})"),
            "unknown field `x`, expected `n` or `note` at line 1 column 10");
  EXPECT_EQ(error_of<Watch>(R"({"x":2})"),
            "unknown field `x`, expected `call_id` at line 1 column 4");
  EXPECT_EQ(error_of<Empty>(R"({"x":2})"), "unknown field `x`, there are no fields at line 1 column 4");
  EXPECT_EQ(error_of<Empty>("{}"), "<ok>");
  // Skipped values are still checked.
  EXPECT_EQ(error_of<Box>(R"({"id":"x","other":[1,}])"), "expected value at line 1 column 22");
  EXPECT_EQ(error_of<Box>(R"({"id":"x","other":"\q"})"), "invalid escape at line 1 column 21");
  // "ID" and "sandbox_Id" differ in case from the known keys, so they are skipped and "id" is
  // still the first to fill the field.
  EXPECT_EQ(error_of<Box>(R"({"ID":"x","sandbox_Id":"y","id":"z"})"), "<ok>");
  // A parsed value keeps repeated keys, so records read from it still see them.
  EXPECT_EQ(error_of_value<Strict>(R"({"port":1,"port":1})"), "duplicate field `port`");
  EXPECT_EQ(error_of_value<Box>(R"({"sandbox_id":"a","x":1,"id":"a"})"), "duplicate field `sandbox_id`");
  EXPECT_EQ(error_of_value<Strict>(R"({"port":1,"Port":2})"),
            "unknown field `Port`, expected one of `port`, `flag`, `label`");
}

// "invalid value" means an integer that doesn't fit the width; "invalid type" means the literal
// wasn't read as an integer at all. So 256 for u8 is a bad value, while 18446744073709551616 is
// past 64 bits, has become floating point and is a bad type. "-0" and "1e2" are floating point for
// the same reason. In the other direction f64 takes integers.
TEST(JsonRecord, IntegerWidthsAndRanges) {
  struct Case {
    std::string key;
    std::string value;
    std::string error;  // empty: accepted
  } cases[] = {
      {"u8", "255", ""},
      {"u8", "256", "invalid value: integer `256`, expected u8"},
      {"u8", "-1", "invalid value: integer `-1`, expected u8"},
      {"u16", "65535", ""},
      {"u16", "65536", "invalid value: integer `65536`, expected u16"},
      {"u32", "4294967295", ""},
      {"u32", "4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"u64", "18446744073709551615", ""},
      {"u64", "18446744073709551616",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {"u64", "-1", "invalid value: integer `-1`, expected u64"},
      {"u64", "1e2", "invalid type: floating point `100.0`, expected u64"},
      {"u64", "-0", "invalid type: floating point `-0.0`, expected u64"},
      {"i8", "-128", ""},
      {"i8", "127", ""},
      {"i8", "128", "invalid value: integer `128`, expected i8"},
      {"i8", "-129", "invalid value: integer `-129`, expected i8"},
      {"i16", "-32769", "invalid value: integer `-32769`, expected i16"},
      {"i16", "32767", ""},
      {"i32", "2147483648", "invalid value: integer `2147483648`, expected i32"},
      {"i32", "-2147483648", ""},
      {"i64", "9223372036854775807", ""},
      {"i64", "9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64"},
      {"i64", "-9223372036854775808", ""},
      {"i64", "-9223372036854775809",
       "invalid type: floating point `-9.223372036854776e18`, expected i64"},
      {"i64", "\"1\"", "invalid type: string \"1\", expected i64"},
      {"i64", "true", "invalid type: boolean `true`, expected i64"},
      {"f64", "1", ""},
      {"f64", "-1", ""},
      {"f64", "2.5e3", ""},
      {"f64", "null", "invalid type: null, expected f64"},
  };
  for (const auto& c : cases) {
    const std::string text = "{\"" + c.key + "\":" + c.value + "}";
    auto r = json::read<Ints>(text);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << text << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r.has_value()) << text;
      // Only the message is compared here, so the table needs no columns; the positions have their
      // own test below.
      EXPECT_EQ(r.error().message, c.error) << text;
      // From a parsed value the same message, without a position.
      auto v = json::parse(text);
      ASSERT_TRUE(v.has_value());
      auto rv = json::from_value<Ints>(*v);
      ASSERT_FALSE(rv.has_value()) << text;
      // text() equals the bare message, which also shows that no position was attached.
      EXPECT_EQ(rv.error().text(), c.error) << text;
    }
  }
  // The outermost values of both 64-bit types would be rounded on a detour through double, so
  // comparing them exactly shows that none is made.
  auto ok = json::read<Ints>(R"({"u64":18446744073709551615,"i64":-9223372036854775808,"f64":-7})");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->u64, UINT64_MAX);
  EXPECT_EQ(ok->i64, INT64_MIN);
  EXPECT_EQ(ok->f64, -7.0);
}

TEST(JsonRecord, ValueErrorPositions) {
  // Range and kind errors point at the last digit; a value of the wrong kind
  // altogether points one past it.
  EXPECT_EQ(error_of<Ints>("{\"u8\":256 }"), "invalid value: integer `256`, expected u8 at line 1 column 9");
  EXPECT_EQ(error_of<Ints>("{\"u8\":2.5 }"),
            "invalid type: floating point `2.5`, expected u8 at line 1 column 9");
  EXPECT_EQ(error_of<Ints>("{\"u8\":\"x\" }"),
            "invalid type: string \"x\", expected u8 at line 1 column 10");
  // Here the text ends with the value, so there is no byte beyond it and the column stays at 3,
  // the closing quote.
  EXPECT_EQ(error_of<std::uint64_t>("\"x\""), "invalid type: string \"x\", expected u64 at line 1 column 3");
  EXPECT_EQ(error_of<std::string>("[1]"), "invalid type: sequence, expected a string at line 1 column 1");
  EXPECT_EQ(error_of<std::string>("\"a\\\"\\u0001\""),
            "<ok>");
  EXPECT_EQ(error_of<std::uint64_t>("\"\\u0085\\u007f'\\u0000\u00e9\""),
            "invalid type: string \"\\u{85}\\u{7f}'\\0\u00e9\", expected u64 at line 1 column 23");
  EXPECT_EQ(error_of<std::uint64_t>("\"a\\\"\\u0001\\n\""),
            "invalid type: string \"a\\\"\\u{1}\\n\", expected u64 at line 1 column 13");
}

// Elements fill the fields in table order. The array may stop early if what remains has a
// fallback: [1] is enough because flag is optional and label defaulted, but [] lacks port. The
// text reader finds a fourth element on arriving at it and calls it trailing characters.
TEST(JsonRecord, PositionalForm) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"[1]", "<ok>"},
      {"[1,true,\"x\"]", "<ok>"},
      {"[]", "invalid length 0, expected struct Strict with 3 elements at line 1 column 2"},
      {"[1,null]", "<ok>"},
      {"[1,true,\"x\",4]", "trailing characters at line 1 column 13"},
      {"[1,true,\"x\",]", "trailing comma at line 1 column 13"},
      {"[1,\"t\"]", "invalid type: string \"t\", expected a boolean at line 1 column 7"},
      {"[1,true,\"x\"", "EOF while parsing a list at line 1 column 11"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<Strict>(c.text), c.error) << c.text;
  auto s = json::read<Strict>("[7,false]");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->port, 7);
  EXPECT_EQ(s->flag, false);
  EXPECT_EQ(s->label, "none");
  // With one field the message says "1 element", not "1 elements".
  EXPECT_EQ(error_of<Watch>("[]"),
            "invalid length 0, expected struct variant Output::Watch with 1 element at line 1 column 2");

  // From a parsed value, extra elements fail by count.
  EXPECT_EQ(error_of_value<Strict>("[1,true,\"x\",4,5]"),
            "invalid length 5, expected 3 elements in sequence");
  // A tree knows its length, so this counts all the elements, where the text reader stops at the
  // first one too many.
  EXPECT_EQ(error_of_value<Watch>("[\"a\",\"b\"]"), "invalid length 2, expected 1 element in sequence");
  EXPECT_EQ(error_of_value<Strict>("[]"), "invalid length 0, expected struct Strict with 3 elements");
}

TEST(JsonRecord, ObjectOnlyRecordsRefuseTheArrayForm) {
  EXPECT_EQ(error_of_value<Box>("[\"x\"]"), "invalid type: sequence, expected struct Sandbox");
}

TEST(JsonTagged, ReadsFromObjectsAndArraysWithTheTagAnywhere) {
  // The tag first, the tag last, and the array form, in which the tag is element 0 and the fields
  // follow.
  for (std::string text : {R"({"type":"call","n":3,"note":"x"})", R"({"n":3,"note":"x","type":"call"})",
                           R"(["call",3,"x"])"}) {
    for (bool from_value : {false, true}) {
      // The tree is a temporary that is gone after this statement, which does no harm because
      // Output holds its own strings.
      json::Result<Output> r = from_value ? json::from_value<Output>(*json::parse(text))
                                          : json::read<Output>(text);
      ASSERT_TRUE(r.has_value()) << text << ": " << r.error().text();
      ASSERT_EQ(r->index(), 1u);
      EXPECT_EQ(std::get<Call>(*r).n, 3u);
      EXPECT_EQ(std::get<Call>(*r).note, "x");
      // The tag is written first and the object form is used, whatever the input looked like.
      EXPECT_EQ(json::to_string(*r), R"({"type":"call","n":3,"note":"x"})");
    }
  }
  auto stop = json::read<Output>(R"({"type":"stop","anything":1})");
  ASSERT_TRUE(stop.has_value());
  EXPECT_EQ(stop->index(), 2u);
  // A parsed value may name the variant by index.
  auto by_index = json::from_value<Output>(*json::parse(R"({"type":0,"call_id":"c"})"));
  // 0 is the place of "watch" in the variants; the text reader accepts the name alone.
  ASSERT_TRUE(by_index.has_value());
  EXPECT_EQ(std::get<Watch>(*by_index).call_id, "c");
}

TEST(JsonTagged, Errors) {
  struct Case {
    std::string text;
    // The two differ on a numeric tag: text wants a name and refuses 5 and 1 alike, while a tree
    // takes a number as an index, refusing 5 as out of range and accepting 1 as "call".
    std::string from_text;
    std::string from_value;
  } cases[] = {
      {R"({"n":1})", "missing field `type` at line 1 column 7", "missing field `type`"},
      {"[]", "missing field `type` at line 1 column 2", "missing field `type`"},
      {R"({"type":"call","type":"call","n":1})", "duplicate field `type` at line 1 column 21",
       "duplicate field `type`"},
      {R"({"type":"push"})",
       "unknown variant `push`, expected one of `watch`, `call`, `stop` at line 1 column 14",
       "unknown variant `push`, expected one of `watch`, `call`, `stop`"},
      {R"({"type":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 10",
       "invalid value: integer `5`, expected variant index 0 <= i < 3"},
      {R"({"type":1,"n":2})", "invalid type: integer `1`, expected variant identifier at line 1 column 10",
       "<ok>"},
      {R"({"type":null})", "invalid type: null, expected variant identifier at line 1 column 13",
       "invalid type: null, expected variant identifier"},
      {"\"call\"", "invalid type: string \"call\", expected internally tagged enum Output at line 1 column 6",
       "invalid type: string \"call\", expected internally tagged enum Output"},
      // The variant's own keys are read from the set-aside values: no position.
      {R"({"type":"watch","n":1})", "unknown field `n`, expected `call_id`",
       "unknown field `n`, expected `call_id`"},
      {R"({"type":"call"})", "missing field `n`", "missing field `n`"},
      {R"({"type":"call","n":-1})", "invalid value: integer `-1`, expected u64",
       "invalid value: integer `-1`, expected u64"},
      {R"(["call",1,"x",2])", "invalid length 3, expected 2 elements in sequence",
       "invalid length 3, expected 2 elements in sequence"},
      {R"(["watch"])", "invalid length 0, expected struct variant Output::Watch with 1 element",
       "invalid length 0, expected struct variant Output::Watch with 1 element"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of<Output>(c.text), c.from_text) << c.text;
    EXPECT_EQ(error_of_value<Output>(c.text), c.from_value) << c.text;
  }
  // Inside a record read from text, the enclosing reader gives the position.
  EXPECT_EQ(error_of<Holder>(R"({"outputs":[{"type":"call"}]})"),
            "missing field `n` at line 1 column 28");
}

// The path uses the key as it was given, so a bad "id" is located as "id" although the field is
// "sandbox_id". A missing field belongs to the object around it, which for {} is the root and
// gives an empty path.
TEST(JsonPath, FailingValueIsLocated) {
  struct Case {
    std::string text;
    std::string path;
  } cases[] = {
      {R"({"sandbox_id":1})", "sandbox_id"},
      {R"({"id":1})", "id"},
      {R"({"id":"x","network":{"allow_list":["a",2]}})", "network.allow_list[1]"},
      {R"({"id":"x","tags":["a","b",null]})", "tags[2]"},
      {R"({})", ""},
  };
  for (const auto& c : cases) {
    auto r = json::read_at_path<Box>(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().path.to_string(), c.path) << c.text;
    auto v = json::from_value_at_path<Box>(*json::parse(c.text));
    ASSERT_FALSE(v.has_value()) << c.text;
    EXPECT_EQ(v.error().path.to_string(), c.path) << c.text;
  }
  // The fields of a tagged value are read after being set aside, yet the path still leads through
  // the list index to "n".
  auto r = json::read_at_path<Holder>(R"({"outputs":[{"type":"watch","call_id":"a"},{"type":"call","n":"x"}]})");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().path.to_string(), "outputs[1].n");
  EXPECT_EQ(r.error().text(),
            "outputs[1].n: invalid type: string \"x\", expected u64 at line 1 column 67");
}

// A body that is not well formed deep inside names where it broke: the keys
// and positions down to the failing value of a raw value, and the key of a
// skipped one.
TEST(JsonPath, SyntaxErrorsInsideValuesAreLocated) {
  struct Case {
    std::string text;
    std::string path;
  } cases[] = {
      {R"({"id":"x","created_at":{"a":[1,tru]}})", "created_at.a[1]"},
      {R"({"id":"x","created_at":{"a":[1,]}})", "created_at.a"},
      {R"({"id":"x","created_at":[{"b":1},{"c":"\q"}]})", "created_at[1].c"},
      {R"({"id":"x","created_at":{"a":{"b" 1}}})", "created_at.a"},
      {R"({"id":"x","junk":[1,}]})", "junk"},
      {R"({"id":"x","junk":{"a":tru}})", "junk"},
      {R"({"id":"x",)", ""},
  };
  for (const auto& c : cases) {
    // The last three cases show where a path stops: inside a skipped value it names just the key,
    // "junk", and at the top level it is empty.
    auto r = json::read_at_path<Box>(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().path.to_string(), c.path) << c.text;
  }
  // "nul" takes bytes 10 to 12, and the bracket at byte 13 is what breaks the word.
  auto value = json::read_at_path<json::Value>(R"([0,{"k":[nul]}])");
  ASSERT_FALSE(value.has_value());
  EXPECT_EQ(value.error().text(), "[1].k[0]: expected ident at line 1 column 13");
  // Sorting moves "a" before "b" in the result, but the path follows the text as it is read.
  auto sorted = json::read_at_path<json::SortedValue>(R"({"b":1,"a":{"z":-}})");
  ASSERT_FALSE(sorted.has_value());
  EXPECT_EQ(sorted.error().path.to_string(), "a.z");
  // The syntax error sits in a value still being set aside, before the variant reads it, and is
  // located all the same: element 1 is missing between the commas.
  auto tagged = json::read_at_path<Holder>(R"({"outputs":[{"type":"call","n":[1,,]}]})");
  ASSERT_FALSE(tagged.has_value());
  EXPECT_EQ(tagged.error().path.to_string(), "outputs[0].n[1]");
}

TEST(JsonPath, Rendering) {
  using S = json::PathSegment;
  // A dot stands before a key unless it comes first, and an index follows without one.
  json::Path p{{S::of_key("a"), S::of_key("b"), S::of_index(2), S::of_key("c")}};
  EXPECT_EQ(p.to_string(), "a.b[2].c");
  EXPECT_EQ((json::Path{{S::of_index(0), S::of_index(1)}}).to_string(), "[0][1]");
  EXPECT_EQ((json::Path{{S::of_key("a"), S::unknown(), S::of_key("b")}}).to_string(), "a.?.b");
  json::Error e{"bad", 1, 2};
  EXPECT_EQ((json::PathError{p, e}).text(), "a.b[2].c: bad at line 1 column 2");
  // A path made of nothing but an unknown segment would tell the reader nothing, so it is dropped
  // like an empty one.
  EXPECT_EQ((json::PathError{json::Path{{S::unknown()}}, e}).text(), "bad at line 1 column 2");
  EXPECT_EQ((json::PathError{json::Path{}, e}).text(), "bad at line 1 column 2");
}

TEST(JsonRecord, DeepUnknownValuesAndTypedNestingStayBounded) {
  // The record itself is the first level, so the 127th "[" is the 128th.
  const std::string deep(100000, '[');
  // 18 bytes stand before the first bracket, so the 127th is byte 145. Below, the longer key makes
  // it 23 bytes and the column 150.
  EXPECT_EQ(error_of<Box>("{\"id\":\"x\",\"other\":" + deep),
            "recursion limit exceeded at line 1 column 145");
  EXPECT_EQ(error_of<Box>("{\"id\":\"x\",\"created_at\":" + deep),
            "recursion limit exceeded at line 1 column 150");
}

TEST(JsonRecord, PropertiesGoThroughTheirFunctions) {
  auto c = json::read<Counted>(R"({"items":["a","b"]})");
  ASSERT_TRUE(c.has_value());
  // The JSON has no count, so 2 can only have come from set_items.
  EXPECT_EQ(c->count, 2u);
  EXPECT_EQ(json::to_string(*c), R"({"items":["a","b"]})");
  EXPECT_EQ(error_of<Counted>("{}"), "missing field `items` at line 1 column 2");
  // The elements are read and checked as strings before the setter is called, and the column is
  // that of the bad element.
  EXPECT_EQ(error_of<Counted>(R"({"items":[1]})"),
            "invalid type: integer `1`, expected a string at line 1 column 12");
}

TEST(JsonRecord, RawValuesInEitherObjectOrder) {
  const std::string text = R"({"b":1,"a":{"d":1,"c":2,"d":3}})";
  auto kept = json::read<json::Value>(text);
  auto sorted = json::read<json::SortedValue>(text);
  ASSERT_TRUE(kept && sorted);
  // Comes back byte for byte: the repeated "d" and the order of the keys both survive.
  EXPECT_EQ(json::to_string(*kept), text);
  // Sorting reaches the nested object too, where the last "d" wins.
  EXPECT_EQ(json::to_string(*sorted), R"({"a":{"c":2,"d":3},"b":1})");
  // The tree still holds both "d" entries in input order; converting it must sort and drop as
  // reading from text does.
  auto from_tree = json::from_value<json::SortedValue>(*kept);
  ASSERT_TRUE(from_tree.has_value());
  EXPECT_EQ(json::to_string(*from_tree), R"({"a":{"c":2,"d":3},"b":1})");
}

// Null is what stands for a type without content; an empty array doesn't count as one.
TEST(JsonRecord, UnitAcceptsOnlyNull) {
  EXPECT_EQ(error_of<std::monostate>("null"), "<ok>");
  EXPECT_EQ(error_of<std::monostate>("0"), "invalid type: integer `0`, expected unit at line 1 column 1");
  EXPECT_EQ(error_of_value<std::monostate>("[]"), "invalid type: sequence, expected unit");
}

// A name and value pair travels as an array of exactly two strings, in
// either reader, and is written back the same way.
TEST(JsonRecord, PairsAreArraysOfTwoStrings) {
  using Pair = std::pair<std::string, std::string>;
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {R"(["a","b"])", "<ok>"},
      {R"([])", "invalid length 0, expected a tuple of size 2"},
      {R"(["a"])", "invalid length 1, expected a tuple of size 2"},
      {R"(["a","b","c"])", "invalid length 3, expected a tuple of size 2"},
      {R"(["a",2])", "invalid type: integer `2`, expected a string"},
      {R"({"a":"b"})", "invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string text_error = error_of<Pair>(c.text);
    // Cuts off the position so that both readers share one expected message. For "<ok>" find gives
    // npos, and substr then keeps the whole string.
    EXPECT_EQ(text_error.substr(0, text_error.find(" at line ")), c.error);
    EXPECT_EQ(error_of_value<Pair>(c.text), c.error);
  }
  // A quote and a newline must be decoded on reading and escaped again on writing.
  auto read = json::read<Pair>(R"(["k\"","v\n"])");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, Pair("k\"", "v\n"));
  EXPECT_EQ(json::to_string(*read), R"(["k\"","v\n"])");
}

// A text from outside (a string value, a key, a variant name) is quoted by its
// first KiB at most, cut between characters: a huge bad body must not become
// a message of its size, while shorter texts are quoted whole as before.
TEST(JsonRecord, OutsideTextsAreQuotedByABoundedPrefix) {
  // Lengths just around the bound of 1024 bytes, so that one more character ends at it, straddles
  // it or lies beyond it.
  const std::string a1022(1022, 'a'), a1023(1023, 'a'), a1024(1024, 'a');
  struct Case {
    std::string text;  // the outside text
    // The bound counts bytes of the text, not of the message: 1023 letters and a newline are 1024
    // bytes and are kept, though the escape makes the quote longer.
    std::string kept;  // what the message quotes of it, as escaped there
    bool cut;
  } cases[] = {
      {a1023, a1023, false},
      {a1024, a1024, false},
      {a1024 + "a", a1024, true},
      {a1022 + "\xc3\xa9", a1022 + "\xc3\xa9", false},         // é ends at the bound
      {a1023 + "\xc3\xa9", a1023, true},                      // é would straddle it
      {a1022 + "\xe2\x82\xac", a1022, true},                  // so would €
      {a1023 + "\xf0\x9f\x98\x80" + a1023, a1023, true},      // and a 4-byte character
      {a1023 + "\nb", a1023 + "\\n", true},                   // an escape is kept whole
      {a1023 + "\x7f" + "b", a1023 + "\\u{7f}", true},
      {std::string(8u << 20, 'x'), std::string(1024, 'x'), true},
  };
  for (const auto& c : cases) {
    // Traces the size and not the text, since one case is 8 MiB long.
    SCOPED_TRACE(c.text.size());
    const std::string more = c.cut ? "..." : "";
    // The escaped form of the text, for building JSON bodies that hold it.
    std::string body_text;
    // JSON forbids a raw newline in a string, so it has to be escaped for the body to parse. The
    // reader decodes both escapes back to single bytes before the bound applies.
    for (char ch : c.text) {
      if (ch == '\n') body_text += "\\n";
      else if (ch == '\x7f') body_text += "\\u007f";
      else body_text += ch;
    }
    const std::string value = "\"" + body_text + "\"";
    // The dots stand after the closing quote, so they can't be taken for part of the text.
    std::string found = "string \"" + c.kept + "\"" + more;
    std::string message = error_of<Box>(value);
    // The column depends on the length of the body, so the comparison stops before the position.
    EXPECT_EQ(message.substr(0, message.find(" at line 1 column ")),
              "invalid type: " + found + ", expected struct Sandbox");
    EXPECT_EQ(error_of_value<Box>(value), "invalid type: " + found + ", expected struct Sandbox");

    // Keys and variant names are quoted raw between backticks.
    std::string raw_kept = c.kept;
    // Between backticks nothing is escaped: the newline or DEL appears as the byte itself, and the
    // kept part has to be rebuilt in that form.
    if (c.text.find('\n') != std::string::npos) raw_kept = a1023 + "\n";
    if (c.text.find('\x7f') != std::string::npos) raw_kept = a1023 + "\x7f";
    // The long text serves as a key here and as a variant name below, to show that both are held
    // to the same bound as a string value.
    EXPECT_EQ(error_of_value<Strict>("{\"port\":1," + value + ":2}"),
              "unknown field `" + raw_kept + "`" + more + ", expected one of `port`, `flag`, `label`");
    EXPECT_EQ(error_of_value<Box>("{\"id\":\"x\",\"level\":" + value + "}"),
              "unknown variant `" + raw_kept + "`" + more +
                  ", expected one of `info`, `warn`, `error`");
  }
}

// The tree of a record holds what its text holds, key for key: in field order
// by default, in byte order when sorted, with the same members left out.
TEST(JsonRecordValue, TreeMatchesTheText) {
  // A generic lambda, so records and lists of records share it. The expected tree text is what
  // to_string gives for the same value; the sorted form is written out by hand, which keeps the
  // check from resting on the writer alone.
  auto check = [](const auto& v, const std::string& sorted) {
    const std::string text = json::to_string(v);
    EXPECT_EQ(json::to_string(json::to_value(v)), text);
    EXPECT_EQ(json::to_string(json::to_value(v, json::ObjectOrder::Sorted)), sorted) << text;
  };
  // Raw values are kept as they are.
  struct BoxCase {
    std::string text;
    // Sorting stops at raw values: created_at stays {"b":1,"a":2} inside a sorted box, because it
    // is data and not a record.
    std::string sorted;
  } boxes[] = {
      {R"({"id":"x"})",
       R"({"created_at":null,"level":"info","name":null,"sandbox_id":"x","tags":[]})"},
      {R"({"id":"x","network":null,"timeout_secs":-3,"level":"warn","created_at":{"b":1,"a":2}})",
       R"({"created_at":{"b":1,"a":2},"level":"warn","name":null,"network":null,)"
       R"("sandbox_id":"x","tags":[],"timeout_secs":-3})"},
      {R"({"id":"x","name":"n","network":{"allow_list":["a"]},"tags":["t","u"]})",
       R"({"created_at":null,"level":"info","name":"n",)"
       R"("network":{"allow_list":["a"],"block_network":false},"sandbox_id":"x","tags":["t","u"]})"},
  };
  for (const auto& c : boxes) {
    // The input is neither complete nor in table order, so check compares against the written
    // record and not against this text.
    auto b = json::read<Box>(c.text);
    ASSERT_TRUE(b.has_value()) << c.text;
    check(*b, c.sorted);
  }
  auto ints = json::read<Ints>(R"({"u64":18446744073709551615,"i64":-9223372036854775808,"f64":0.5})");
  ASSERT_TRUE(ints.has_value());
  check(*ints, R"({"f64":0.5,"i16":0,"i32":0,"i64":-9223372036854775808,"i8":0,"u16":0,)"
               R"("u32":0,"u64":18446744073709551615,"u8":0})");
  auto held = json::read<Holder>(R"({"outputs":[{"type":"call","n":2},{"type":"stop"}]})");
  ASSERT_TRUE(held.has_value());
  // The tag loses its place at the front once sorted: "type" comes after "n" and "note".
  check(*held, R"({"outputs":[{"n":2,"note":null,"type":"call"},{"type":"stop"}]})");
  // The flattened members are sorted together with the outer one, so "at" moves ahead of "id". The
  // second entry has no note and leaves that key out of the tree as well.
  check(std::vector<Stamped>{{{"a", "n", true}, 7}, {{"b", std::nullopt, false}, 0}},
        R"([{"at":7,"id":"a","note":"n","on":true},{"at":0,"id":"b","on":false}])");
}

// "at" is read in place; every other key is set aside and read as the inner
// record afterwards, whose errors therefore stand after the object.
TEST(JsonRecordFlatten, ReadsTheRestAsTheMember) {
  struct Case {
    std::string text;
    // A bad "at" is reported where it stands, at column 8 for -1, while the inner errors carry the
    // column of the closing brace: 15 for {"id":5,"at":1}. The path "id" names the key without
    // mentioning the member inner.
    std::string error;        // from text, with the failing path
    std::string value_error;  // from a tree
  } cases[] = {
      {R"({"id":"a","at":1})", "<ok>", "<ok>"},
      {R"({"at":1,"key":"a","on":true})", "<ok>", "<ok>"},
      // The record's own fields are looked for first.
      {R"({"id":"a"})", "missing field `at` at line 1 column 10", "missing field `at`"},
      {R"({"at":1})", "missing field `id` at line 1 column 8", "missing field `id`"},
      {R"({"note":"x"})", "missing field `at` at line 1 column 12", "missing field `at`"},
      {R"({"at":1,"at":2,"id":"a"})", "duplicate field `at` at line 1 column 12",
       "duplicate field `at`"},
      {R"({"id":"a","key":"b","at":1})", "duplicate field `id` at line 1 column 27",
       "duplicate field `id`"},
      {R"({"id":"a","x":1,"at":1})",
       "unknown field `x`, expected one of `id`, `note`, `on` at line 1 column 23",
       "unknown field `x`, expected one of `id`, `note`, `on`"},
      {R"({"id":5,"at":1})", "id: invalid type: integer `5`, expected a string at line 1 column 15",
       "invalid type: integer `5`, expected a string"},
      {R"({"at":-1,"id":"a"})", "at: invalid value: integer `-1`, expected u64 at line 1 column 8",
       "invalid value: integer `-1`, expected u64"},
      {R"(["a",1])", "invalid type: sequence, expected struct Stamped at line 1 column 1",
       "invalid type: sequence, expected struct Stamped"},
  };
  for (const auto& c : cases) {
    // The path-reporting reader is used for the text so that a failing key shows up in front of
    // the message; the tree side checks the bare message.
    auto r = json::read_at_path<Stamped>(c.text);
    EXPECT_EQ(r ? std::string("<ok>") : r.error().text(), c.error) << c.text;
    EXPECT_EQ(error_of_value<Stamped>(c.text), c.value_error) << c.text;
  }
  // The keys of the inner record stand on both sides of "at" and one is an alias, so the split
  // can't depend on their order.
  auto ok = json::read<Stamped>(R"({"on":true,"at":18446744073709551615,"key":"a"})");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->inner.id, "a");
  EXPECT_TRUE(ok->inner.on);
  EXPECT_EQ(ok->at, 18446744073709551615u);
  // Written in table order: the member's fields where it stands, its own
  // rules for leaving members out.
  EXPECT_EQ(json::to_string(*ok), R"({"id":"a","on":true,"at":18446744073709551615})");
}

TEST(JsonRecordExtended, BaseFieldsReadAndWrittenInPlace) {
  // A key of Extended comes first and the base's alias is used, so both parts of the joined table
  // take part in one lookup.
  auto e = json::read<Extended>(R"({"acked":true,"key":"k","note":"n"})");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->id, "k");
  EXPECT_EQ(e->acked, true);
  // The base's fields come first because its table was joined first; "on" wasn't given and is
  // written with its default.
  EXPECT_EQ(json::to_string(*e), R"({"id":"k","note":"n","on":false,"acked":true})");
  // Not a flattened member: the base's errors keep their positions.
  EXPECT_EQ(error_of<Extended>(R"({"id":5})"),
            "invalid type: integer `5`, expected a string at line 1 column 8");
  // Byte 14 is the closing brace. The base's required field stays required here, while acked, an
  // optional, could have been missing.
  EXPECT_EQ(error_of<Extended>(R"({"acked":true})"), "missing field `id` at line 1 column 14");
}
