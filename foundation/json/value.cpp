/*
 * Stores a JSON object as a flat vector of entries, searched by halving when sorted by key and
 * from the front when in insertion order. Entries added with append carry no ordering, so a sorted
 * object needs finish before find or insert, whose binary searches assume ordered keys.
 * sort_objects uses the same append and finish pair to rebuild the objects of a tree, children
 * first.
 */
#include "foundation/json/value.h"

#include <algorithm>
#include <tuple>

namespace cloud::json {

Value& Object::insert(std::string key, Value value) {
  if (order_ == ObjectOrder::Insertion) {
    entries_.emplace_back(std::move(key), std::move(value));
    return entries_.back().second;
  }
  // The first entry not below the key is either the match or the slot that keeps the vector
  // sorted. The returned reference holds only until a later insertion moves the entries.
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const Entry& e, const std::string& k) { return e.first < k; });
  if (it != entries_.end() && it->first == key) {
    it->second = std::move(value);
    return it->second;
  }
  return entries_.emplace(it, std::move(key), std::move(value))->second;
}

const Value* Object::find(std::string_view key) const {
  if (order_ == ObjectOrder::Sorted) {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                               [](const Entry& e, std::string_view k) { return e.first < k; });
    return it != entries_.end() && it->first == key ? &it->second : nullptr;
  }
  for (const auto& e : entries_)
    if (e.first == key) return &e.second;
  return nullptr;
}

Value* Object::find(std::string_view key) {
  return const_cast<Value*>(static_cast<const Object*>(this)->find(key));
}

Value& Object::append(std::string key) {
  entries_.emplace_back(std::piecewise_construct, std::forward_as_tuple(std::move(key)),
                        std::forward_as_tuple());
  return entries_.back().second;
}

void Object::finish() {
  if (order_ != ObjectOrder::Sorted || entries_.size() < 2) return;
  // Stability keeps equal keys in the order they were added, so the end of each run is the newest.
  std::stable_sort(entries_.begin(), entries_.end(),
                   [](const Entry& a, const Entry& b) { return a.first < b.first; });
  // Of equal keys the last one read wins.
  std::size_t out = 0;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (i + 1 < entries_.size() && entries_[i + 1].first == entries_[i].first) continue;
    // With keys a, a, b the first a is skipped, the second moves to slot 0, b to slot 1, and two
    // entries remain. The test avoids moving an entry onto itself.
    if (out != i) entries_[out] = std::move(entries_[i]);
    ++out;
  }
  entries_.resize(out);
}

// Sequence counts: the same members in another order compare unequal, while order_ itself is
// ignored.
bool Object::operator==(const Object& other) const { return entries_ == other.entries_; }

double Value::to_f64() const {
  switch (type()) {
    case Type::U64: return static_cast<double>(as_u64());
    case Type::I64: return static_cast<double>(as_i64());
    case Type::F64: return as_f64();
    default: return 0.0;
  }
}

const Value* Value::find(std::string_view key) const {
  return is_object() ? as_object().find(key) : nullptr;
}

void sort_objects(Value& v) {
  if (v.is_array()) {
    for (auto& e : v.as_array()) sort_objects(e);
  } else if (v.is_object()) {
    if (v.as_object().order() == ObjectOrder::Sorted) {  // already in key order: no rebuild
      for (auto& entry : v.as_object().entries()) sort_objects(entry.second);
      return;
    }
    Object sorted(ObjectOrder::Sorted);
    for (auto& [k, e] : v.as_object().entries()) {
      sort_objects(e);
      sorted.append(std::move(k)) = std::move(e);
    }
    sorted.finish();
    v = Value(std::move(sorted));
  }
}

}  // namespace cloud::json
