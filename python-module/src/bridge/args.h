#pragma once
// Argument binding for METH_FASTCALL | METH_KEYWORDS entries and constructors,
// with the interpreter's own messages, and the argument converters.
#include <Python.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/error_map.h"
#include "bridge/errors.h"
#include "bridge/ref.h"
#include "foundation/text/secret_text.h"

namespace cloud::py {

// Parameter list of one callable, read from its text signature.
struct Signature {
  std::string display;               // "Class.method()", "Class.__new__()", "function()"
  std::vector<std::string> params;   // without $self
  std::size_t required = 0;          // leading parameters without a default
};

// Reads "name($self, a, b=None)" (the first docstring line). `owner` is the
// class name for methods and constructors, empty for module functions.
Signature parse_signature(std::string_view doc, std::string_view owner, bool constructor);

// The arguments of one call matched to the parameters; borrowed references,
// null where a parameter was not passed.
class Bound {
 public:
  explicit Bound(std::size_t n = 0) : values_(n, nullptr) {}
  PyObject* operator[](std::size_t i) const { return i < values_.size() ? values_[i] : nullptr; }
  bool given(std::size_t i) const { return (*this)[i] != nullptr; }
  // Omitted or None.
  bool absent(std::size_t i) const { return !given(i) || (*this)[i] == Py_None; }
  std::vector<PyObject*>& values() { return values_; }

 private:
  std::vector<PyObject*> values_;
};

// Fast-call binding; raises TypeError and returns false on a mismatch.
bool bind_fast(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
               Bound& out);
// Constructor binding from a tuple and an optional dict.
bool bind_tuple(const Signature& sig, PyObject* args, PyObject* kwargs, Bound& out);

template <class T>
using Conv = std::expected<T, Raised>;

// Seconds as whole seconds and nanoseconds; saturates when turned into a
// clock duration.
struct Seconds {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;
  std::chrono::nanoseconds to_chrono() const noexcept;
  friend bool operator==(const Seconds&, const Seconds&) = default;
};

// Converters. Each receives the parameter name: a TypeError of the conversion
// is raised again as "argument '{name}': {message}"; other errors pass.
Conv<std::string> to_text(PyObject* o, const char* name);
Conv<std::optional<std::string>> to_optional_text(PyObject* o, const char* name);
// A str that holds a secret, copied straight into a wiped buffer.
Conv<text::SecretText> to_secret(PyObject* o, const char* name);
Conv<std::optional<text::SecretText>> to_optional_secret(PyObject* o, const char* name);
Conv<std::vector<std::uint8_t>> to_bytes(PyObject* o, const char* name);
// The same bytes held in a string, for bodies sent as they are.
Conv<std::string> to_byte_string(PyObject* o, const char* name);
Conv<std::vector<std::string>> to_text_list(PyObject* o, const char* name);
Conv<std::map<std::string, std::string>> to_text_dict(PyObject* o, const char* name);
Conv<std::uint64_t> to_u64(PyObject* o, const char* name);
Conv<std::int64_t> to_i64(PyObject* o, const char* name);
Conv<std::int32_t> to_i32(PyObject* o, const char* name);
Conv<std::uint16_t> to_u16(PyObject* o, const char* name);
Conv<double> to_f64(PyObject* o, const char* name);
Conv<bool> to_bool(PyObject* o, const char* name);

// Calls `each` on every item of a sequence, first to last, stopping when it
// returns false (its error pending). A str is refused with `str_refusal`,
// anything that fails the sequence check as not a 'Sequence'.
Conv<bool> for_each_sequence_item(PyObject* o, const char* name, const char* str_refusal,
                                  const std::function<bool(PyObject*)>& each);
// "'{type}' object is not an instance of '{expected}'" as the argument error
// of `name`.
Raised not_instance_error(PyObject* o, const char* expected, const char* name);

// Whether `item` is a tuple of exactly `size` elements; otherwise the
// argument error of `name` ("... is not an instance of 'tuple'", "expected
// tuple of length {size}, but got tuple of length {n}") is raised.
bool check_tuple_item(PyObject* item, Py_ssize_t size, const char* name);

// Replaces a pending TypeError (exactly that type) by "argument '{name}': {msg}"
// whose cause is that first error. Returns Raised for chaining.
Raised argument_error(const char* name);

// Argument checks; failures are CloudSandboxClientError ("sdk_usage", None, msg).
std::expected<Seconds, LazyError> parse_positive_seconds(double value, std::string_view name);
std::expected<Seconds, LazyError> parse_non_negative_timeout_sec(double value);
enum class PageDirection : std::uint8_t { Forward, Backward };
std::expected<std::optional<PageDirection>, LazyError> parse_page_direction(
    const std::optional<std::string>& direction);

}  // namespace cloud::py
