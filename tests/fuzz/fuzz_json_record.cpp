// Typed record reading from text and from a parsed tree: both sources give
// the same verdict, and an accepted record written out reads back the same.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "foundation/json/json.h"
#include "fuzz_check.h"

namespace json = cloud::json;

namespace {
struct Limits {
  std::optional<std::uint64_t> cpu;
  std::int64_t offset = 0;
  double ratio = 0;
};

struct Item {
  std::string id;
  // The nested optional has three states: no outer value, an outer value with nothing inside, and
  // a Limits.
  std::optional<std::optional<Limits>> limits;
  std::vector<std::string> tags;
  std::map<std::string, std::int64_t> counts;
  std::optional<std::vector<Limits>> history;
  json::Value extra;
  json::SortedValue sorted;
  bool flag = false;
};

struct Pair {
  std::string name;
  std::optional<std::uint64_t> size;
};
}  // namespace

// The record descriptions stand outside the unnamed namespace because a template is specialized in
// a namespace enclosing it, and before check() because a specialization must be declared before
// its first use.
template <>
struct cloud::json::Record<Limits> {
  static constexpr std::string_view name = "struct Limits";
  static constexpr json::Unknown unknown = json::Unknown::Refuse;
  static constexpr auto fields = std::tuple{
      json::field<&Limits::cpu>("cpu"),
      json::field<&Limits::offset>("offset").defaulted(),
      json::field<&Limits::ratio>("ratio").defaulted(),
  };
};

template <>
struct cloud::json::Record<Item> {
  static constexpr std::string_view name = "struct Item";
  // Item skips unknown members while the Limits inside it refuses them, so one text can meet both
  // policies at different depths.
  static constexpr json::Unknown unknown = json::Unknown::Skip;
  static constexpr auto fields = std::tuple{
      json::field<&Item::id>("id").alias("item_id"),
      json::field<&Item::limits>("limits"),
      json::field<&Item::tags>("tags").defaulted(),
      json::field<&Item::counts>("counts").defaulted(),
      json::field<&Item::history>("history"),
      json::field<&Item::extra>("extra").defaulted(),
      json::field<&Item::sorted>("sorted").defaulted(),
      json::field<&Item::flag>("flag").defaulted(),
  };
};

template <>
struct cloud::json::Record<Pair> {
  static constexpr std::string_view name = "struct Pair";
  // Unlike the other two records, Pair may also be read from an array.
  static constexpr json::Form form = json::Form::ObjectOrArray;
  static constexpr auto fields = std::tuple{
      json::field<&Pair::name>("name"),
      json::field<&Pair::size>("size"),
  };
};

namespace {
// Reads text as T directly and through the tree, and compares whether each succeeds, not the
// values they give. The round trip is then judged on written text, as the record structs define no
// equality.
template <class T>
void check(std::string_view text) {
  const auto from_text = json::read<T>(text);
  if (const auto tree = json::parse(text)) {
    const auto from_tree = json::from_value<T>(*tree);
    FUZZ_CHECK(from_tree.has_value() == from_text.has_value());
  } else {
    // Text the tree parser refuses must not yield a record either.
    FUZZ_CHECK(!from_text.has_value());
  }
  if (!from_text) return;
  const std::string written = json::to_string(*from_text);
  const auto again = json::read<T>(written);
  FUZZ_CHECK(again.has_value());
  // The first writing is the reference, not the input, which may differ in spacing or use an alias
  // such as "item_id" for "id".
  FUZZ_CHECK(json::to_string(*again) == written);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = cloud::fuzz::as_text(data, size);
  // The same input is tried as three shapes: a single record, an array of records and a map from
  // free keys to records.
  check<Item>(text);
  check<std::vector<Pair>>(text);
  check<std::map<std::string, Limits>>(text);
  return 0;
}
