#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace cloud::json {

// How an object keeps its entries: as they came (duplicates kept), or sorted
// by key bytes with a repeated key keeping its last value.
enum class ObjectOrder : unsigned char { Insertion, Sorted };

class Value;

class Object {
 public:
  using Entry = std::pair<std::string, Value>;

  // These bodies follow Value: clang wants Value complete where a member
  // of the vector of entries is first used.
  explicit Object(ObjectOrder order = ObjectOrder::Insertion);

  ObjectOrder order() const { return order_; }
  // Insertion order: appends. Sorted: replaces the value of an existing key,
  // else inserts at the key's place.
  Value& insert(std::string key, Value value);
  // The first entry with this key.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);

  std::size_t size() const;
  bool empty() const;
  const std::vector<Entry>& entries() const { return entries_; }
  std::vector<Entry>& entries() { return entries_; }
  std::vector<Entry>::const_iterator begin() const;
  std::vector<Entry>::const_iterator end() const;

  // Appends without ordering; `finish` then sorts and folds duplicates when
  // the order is Sorted. The parser fills objects so.
  Value& append(std::string key);
  void finish();

  bool operator==(const Object& other) const;

 private:
  std::vector<Entry> entries_;
  ObjectOrder order_;
};

// A parsed JSON value. Numbers keep their kind: non-negative integers are
// u64, negative integers that fit are i64, everything else is f64.
class Value {
 public:
  enum class Type : unsigned char { Null, Bool, U64, I64, F64, String, Array, Object };
  using Array = std::vector<Value>;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  template <std::unsigned_integral I>
    requires(!std::same_as<I, bool>)
  Value(I i) : v_(static_cast<std::uint64_t>(i)) {}
  template <std::signed_integral I>
  Value(I i) {
    if (i >= 0)
      v_ = static_cast<std::uint64_t>(i);
    else
      v_ = static_cast<std::int64_t>(i);
  }
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  Type type() const { return static_cast<Type>(v_.index()); }
  bool is_null() const { return type() == Type::Null; }
  bool is_bool() const { return type() == Type::Bool; }
  bool is_number() const { return type() >= Type::U64 && type() <= Type::F64; }
  bool is_string() const { return type() == Type::String; }
  bool is_array() const { return type() == Type::Array; }
  bool is_object() const { return type() == Type::Object; }

  // Unchecked accessors: the caller has looked at type() first.
  bool as_bool() const { return std::get<bool>(v_); }
  std::uint64_t as_u64() const { return std::get<std::uint64_t>(v_); }
  std::int64_t as_i64() const { return std::get<std::int64_t>(v_); }
  double as_f64() const { return std::get<double>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  std::string& as_string() { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  // Any number as a double.
  double to_f64() const;

  // Object lookup; null when this is not an object or has no such key.
  const Value* find(std::string_view key) const;

  bool operator==(const Value& other) const { return v_ == other.v_; }

 private:
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array,
               Object>
      v_;
};

inline Object::Object(ObjectOrder order) : order_(order) {}
inline std::size_t Object::size() const { return entries_.size(); }
inline bool Object::empty() const { return entries_.empty(); }
inline std::vector<Object::Entry>::const_iterator Object::begin() const { return entries_.begin(); }
inline std::vector<Object::Entry>::const_iterator Object::end() const { return entries_.end(); }

// A raw value whose objects are read sorted by key, a repeated key keeping
// its last value (where a record wants that rather than input order).
struct SortedValue : Value {
  using Value::Value;
  SortedValue(Value v) : Value(std::move(v)) {}
};

// Turns every object of the tree into key order, a repeated key keeping its
// last value.
void sort_objects(Value& v);

}  // namespace cloud::json
