/*
 * Matches the arguments of a Python call to a parsed parameter list and converts them to C++
 * values, reporting mismatches as Python exceptions. A callable's text signature is parsed first,
 * then one of two binders fills a Bound with borrowed pointers, and converters turn the entries
 * into owned values. Converters signal failure by returning Raised with an exception pending in
 * the interpreter, and most route it through argument_error so that the message names the
 * parameter. The duration and page-direction checks work on plain C++ values and return a
 * LazyError instead. Everything that touches Python objects needs the GIL.
 */
#include "bridge/args.h"

#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>

namespace cloud::py {
namespace {

// Strips spaces only; tabs and newlines stay.
std::string trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return std::string(s);
}

const char* was_were(std::size_t n) { return n == 1 ? "was" : "were"; }

// Returns false so that a binder can set the error and leave in one return statement.
bool type_error(const std::string& message) {
  PyErr_SetString(PyExc_TypeError, message.c_str());
  return false;
}

// Prefers the qualified name. If that lookup or its UTF-8 encoding fails, the secondary error is
// cleared and tp_name is used, so building a message does not itself leave an error pending.
std::string type_qualname(PyObject* o) {
  Owned name = Owned::steal(PyType_GetQualName(Py_TYPE(o)));
  if (!name) {
    PyErr_Clear();
    return Py_TYPE(o)->tp_name;
  }
  const char* s = PyUnicode_AsUTF8(name.get());
  if (s == nullptr) {
    PyErr_Clear();
    return Py_TYPE(o)->tp_name;
  }
  return s;
}

// "'int' object is not an instance of 'str'"; None has its own wording.
Raised not_instance(PyObject* o, const char* expected, const char* name) {
  std::string message = o == Py_None ? std::string("'None' is not an instance of '") + expected + "'"
                                     : "'" + type_qualname(o) + "' object is not an instance of '" +
                                           expected + "'";
  PyErr_SetString(PyExc_TypeError, message.c_str());
  // Wraps the TypeError set just above, which then becomes the cause of the one the caller sees.
  return argument_error(name);
}

bool finish_binding(const Signature& sig, std::size_t nargs, Bound& out) {
  std::vector<std::string> missing;
  // Slots below nargs were filled by position, so only the rest of the required prefix can be
  // empty. With nargs at or above sig.required the loop does not run.
  for (std::size_t i = nargs; i < sig.required; ++i) {
    if (out[i] == nullptr) missing.push_back("'" + sig.params[i] + "'");
  }
  if (missing.empty()) return true;
  std::string names;
  for (std::size_t i = 0; i < missing.size(); ++i) {
    // Two names give "'a' and 'b'"; three give "'a', 'b', and 'c'", with a comma before the last
    // "and".
    if (i > 0) names += missing.size() == 2 ? " and " : (i + 1 == missing.size() ? ", and " : ", ");
    names += missing[i];
  }
  return type_error(sig.display + " missing " + std::to_string(missing.size()) +
                    " required positional " + (missing.size() == 1 ? "argument" : "arguments") +
                    ": " + names);
}

bool check_positional_count(const Signature& sig, std::size_t nargs) {
  const std::size_t n = sig.params.size();
  if (nargs <= n) return true;
  // Without defaults there is one exact count to report; otherwise the message gives a range. One
  // required parameter out of three, called with four, reads "takes from 1 to 3 positional
  // arguments but 4 were given".
  if (sig.required == n) {
    // The platform's text keeps "arguments" for every count, one included.
    return type_error(sig.display + " takes " + std::to_string(n) + " positional arguments but " +
                      std::to_string(nargs) + " " + was_were(nargs) + " given");
  }
  return type_error(sig.display + " takes from " + std::to_string(sig.required) + " to " +
                    std::to_string(n) + " positional arguments but " + std::to_string(nargs) + " " +
                    was_were(nargs) + " given");
}

// Places one keyword argument; false with TypeError set on a mismatch.
bool place_keyword(const Signature& sig, PyObject* key, PyObject* value, std::size_t nargs,
                   Bound& out) {
  Py_ssize_t len = 0;
  const char* k = PyUnicode_Check(key) ? PyUnicode_AsUTF8AndSize(key, &len) : nullptr;
  if (k == nullptr) {
    // Drops an encoding error from a str key, so both a non-str key and an unencodable one end in
    // the same TypeError.
    PyErr_Clear();
    return type_error(sig.display + " keywords must be strings");
  }
  std::string_view kv(k, static_cast<std::size_t>(len));
  for (std::size_t i = 0; i < sig.params.size(); ++i) {
    if (sig.params[i] != kv) continue;
    // The slot is taken either by a positional argument or by an earlier keyword of the same name.
    if (i < nargs || out[i] != nullptr) {
      return type_error(sig.display + " got multiple values for argument '" + std::string(kv) + "'");
    }
    // Stores the pointer without taking a reference; the caller's argument storage must outlive
    // the Bound.
    out.values()[i] = value;
    return true;
  }
  return type_error(sig.display + " got an unexpected keyword argument '" + std::string(kv) + "'");
}

// The shared base of the signed and narrow integer converters, which add their own range checks.
// PyLong_AsLong also accepts objects with __index__, and refuses a float with a TypeError that
// gets the argument prefix.
Conv<long> to_long(PyObject* o, const char* name) {
  long v = PyLong_AsLong(o);
  // -1 is both a valid result and the error marker, so only a pending exception tells them apart.
  if (v == -1 && PyErr_Occurred()) return std::unexpected(argument_error(name));
  return v;
}

Raised out_of_range() {
  // An OverflowError is left without the "argument '...'" prefix, because argument_error rewrites
  // TypeError alone.
  PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
  return Raised{};
}

Conv<std::uint8_t> to_byte_item(PyObject* item, const char* name) {
  auto v = to_long(item, name);
  if (!v) return std::unexpected(v.error());
  if (*v < 0 || *v > 255) return std::unexpected(out_of_range());
  return static_cast<std::uint8_t>(*v);
}

// Iterates a sequence (not a str), calling `each` per item.
template <class Each>
Conv<bool> for_each_in_sequence(PyObject* o, const char* name, const char* str_refusal,
                                Each&& each) {
  if (PyUnicode_Check(o)) {
    PyErr_SetString(PyExc_TypeError, str_refusal);
    return std::unexpected(argument_error(name));
  }
  if (!PySequence_Check(o)) return std::unexpected(not_instance(o, "Sequence", name));
  // Iteration goes through the iterator protocol, so the length a sequence reports does not limit
  // how many items are read.
  Owned it = Owned::steal(PyObject_GetIter(o));
  if (!it) return std::unexpected(argument_error(name));
  while (true) {
    Owned item = Owned::steal(PyIter_Next(it.get()));
    // Null means either exhaustion or an exception; the PyErr_Occurred check after the loop
    // separates the two.
    if (!item) break;
    // The callback must leave its own exception pending. It is not wrapped here, since the
    // converters called per item already add the argument name and a second pass would repeat it.
    if (!each(item.get())) return std::unexpected(Raised{});
  }
  if (PyErr_Occurred()) return std::unexpected(argument_error(name));
  return true;
}

// Expects a non-negative value: converting a negative double to an unsigned integer is undefined.
// Both callers check the sign first and replace the error returned here with their own message.
std::expected<Seconds, LazyError> to_seconds(double value) {
  // 2^64 seconds and beyond cannot be held.
  if (!(value < 18446744073709551616.0)) {
    return std::unexpected(LazyError{ExcType::Sandbox, usage_error("")});
  }
  // Splits off the whole part and rounds the fraction to nanoseconds: 1.5 becomes 1 second and
  // 500000000 nanos.
  double whole = std::floor(value);
  Seconds s{static_cast<std::uint64_t>(whole),
            static_cast<std::uint32_t>(std::llround((value - whole) * 1e9))};
  // Rounding can reach a full second: 1.9999999999 gives secs 1 and nanos 1000000000, which is
  // carried to 2 and 0. This keeps nanos below one billion.
  if (s.nanos >= 1000000000u) {
    s.nanos -= 1000000000u;
    if (s.secs == std::numeric_limits<std::uint64_t>::max()) {
      return std::unexpected(LazyError{ExcType::Sandbox, usage_error("")});
    }
    s.secs += 1;
  }
  return s;
}

}  // namespace

// For owner "C" and "f($self, a, b=None)" the result is display "C.f()", params a and b, and
// required 1. The parameter text ends at the first ')' and is split at every comma, so a default
// may contain neither character. Both parentheses must be present.
Signature parse_signature(std::string_view doc, std::string_view owner, bool constructor) {
  Signature sig;
  const std::size_t open = doc.find('(');
  const std::size_t close = doc.find(')');
  std::string_view name = doc.substr(0, open);
  // A constructor is shown under the class name, whatever name the text itself carries.
  if (constructor) {
    sig.display = std::string(owner) + ".__new__()";
  } else if (owner.empty()) {
    sig.display = std::string(name) + "()";
  } else {
    sig.display = std::string(owner) + "." + std::string(name) + "()";
  }
  std::string_view inner = doc.substr(open + 1, close - open - 1);
  bool seen_default = false;
  while (!inner.empty()) {
    std::size_t comma = inner.find(',');
    std::string item = trim(inner.substr(0, comma));
    inner = comma == std::string_view::npos ? std::string_view() : inner.substr(comma + 1);
    if (item.empty() || item == "$self") continue;
    std::size_t eq = item.find('=');
    if (eq != std::string::npos) {
      // Once a default has appeared, later parameters no longer count as required, which keeps the
      // required ones a leading prefix as finish_binding assumes.
      seen_default = true;
      item = trim(std::string_view(item).substr(0, eq));
    } else if (!seen_default) {
      ++sig.required;
    }
    sig.params.push_back(std::move(item));
  }
  return sig;
}

bool bind_fast(const Signature& sig, PyObject* const* args, Py_ssize_t nargs_raw, PyObject* kwnames,
               Bound& out) {
  // The raw count may carry the vectorcall offset flag in its top bit; the macro masks it off.
  const std::size_t nargs = static_cast<std::size_t>(PyVectorcall_NARGS(nargs_raw));
  out = Bound(sig.params.size());
  // Must precede the copy below, which writes into a vector of exactly params.size() slots without
  // a bounds check.
  if (!check_positional_count(sig, nargs)) return false;
  for (std::size_t i = 0; i < nargs; ++i) out.values()[i] = args[i];
  if (kwnames != nullptr) {
    const Py_ssize_t nk = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nk; ++k) {
      // In the vectorcall layout the keyword values follow the positional ones: with two
      // positionals, the first keyword's value is args[2].
      if (!place_keyword(sig, PyTuple_GET_ITEM(kwnames, k), args[nargs + static_cast<std::size_t>(k)],
                         nargs, out)) {
        return false;
      }
    }
  }
  return finish_binding(sig, nargs, out);
}

// Same steps and messages as bind_fast, for arguments that arrive as a tuple and a dict. The bound
// pointers are borrowed from those containers.
bool bind_tuple(const Signature& sig, PyObject* args, PyObject* kwargs, Bound& out) {
  const std::size_t nargs = static_cast<std::size_t>(PyTuple_GET_SIZE(args));
  out = Bound(sig.params.size());
  if (!check_positional_count(sig, nargs)) return false;
  for (std::size_t i = 0; i < nargs; ++i) out.values()[i] = PyTuple_GET_ITEM(args, i);
  if (kwargs != nullptr) {
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!place_keyword(sig, key, value, nargs, out)) return false;
    }
  }
  return finish_binding(sig, nargs, out);
}

std::chrono::nanoseconds Seconds::to_chrono() const noexcept {
  using rep = std::chrono::nanoseconds::rep;
  // The largest second count that still leaves room for the nanos: 9223372036854775807 /
  // 1000000000 - 1 is 9223372035. Anything above saturates to the maximum duration instead of
  // overflowing the signed count.
  constexpr std::uint64_t max_secs =
      static_cast<std::uint64_t>(std::numeric_limits<rep>::max()) / 1000000000u - 1;
  if (secs > max_secs) return std::chrono::nanoseconds::max();
  return std::chrono::nanoseconds(static_cast<rep>(secs) * 1000000000 + nanos);
}

Raised argument_error(const char* name) {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  // An identity test, so subclasses of TypeError and other exceptions go back unchanged, as does
  // the case of no pending error.
  if (type != PyExc_TypeError) {
    PyErr_Restore(type, value, tb);
    return Raised{};
  }
  // Fetched errors may be stored unnormalized; the value has to be a real exception instance
  // before it can be printed or attached as a cause.
  PyErr_NormalizeException(&type, &value, &tb);
  Owned t = Owned::steal(type);
  Owned v = Owned::steal(value);
  Owned trace = Owned::steal(tb);
  Owned text = Owned::steal(v ? PyObject_Str(v.get()) : PyUnicode_FromString(""));
  // If building the new message fails, the exception from that failure stays pending, so Raised
  // still holds.
  if (!text) return Raised{};
  Owned message = Owned::steal(PyUnicode_FromFormat("argument '%s': %U", name, text.get()));
  if (!message) return Raised{};
  Owned fresh = Owned::steal(PyObject_CallOneArg(PyExc_TypeError, message.get()));
  if (!fresh) return Raised{};
  if (v) {
    // The conversion's own error becomes the cause, with its traceback.
    if (trace) PyException_SetTraceback(v.get(), trace.get());
    // PyException_SetCause steals the reference, hence release() rather than get().
    PyException_SetCause(fresh.get(), v.release());
  }
  PyErr_SetObject(PyExc_TypeError, fresh.get());
  return Raised{};
}

// Non-template entry for code outside this file; the converters below call the template directly
// with their lambdas.
Conv<bool> for_each_sequence_item(PyObject* o, const char* name, const char* str_refusal,
                                  const std::function<bool(PyObject*)>& each) {
  return for_each_in_sequence(o, name, str_refusal, each);
}

Raised not_instance_error(PyObject* o, const char* expected, const char* name) {
  return not_instance(o, expected, name);
}

bool check_tuple_item(PyObject* item, Py_ssize_t size, const char* name) {
  if (!PyTuple_Check(item)) {
    (void)not_instance(item, "tuple", name);
    return false;
  }
  if (PyTuple_GET_SIZE(item) != size) {
    PyErr_Format(PyExc_TypeError, "expected tuple of length %zd, but got tuple of length %zd", size,
                 PyTuple_GET_SIZE(item));
    (void)argument_error(name);
    return false;
  }
  return true;
}

// The explicit length keeps embedded NUL characters. A str with lone surrogates fails with
// UnicodeEncodeError, which passes on without the argument prefix.
Conv<std::string> to_text(PyObject* o, const char* name) {
  if (!PyUnicode_Check(o)) return std::unexpected(not_instance(o, "str", name));
  Py_ssize_t len = 0;
  const char* s = PyUnicode_AsUTF8AndSize(o, &len);
  if (s == nullptr) return std::unexpected(argument_error(name));
  return std::string(s, static_cast<std::size_t>(len));
}

// An omitted argument (null) and None both give an empty optional; an empty str gives a present,
// empty string.
Conv<std::optional<std::string>> to_optional_text(PyObject* o, const char* name) {
  if (o == nullptr || o == Py_None) return std::optional<std::string>();
  auto t = to_text(o, name);
  if (!t) return std::unexpected(t.error());
  return std::optional<std::string>(std::move(*t));
}

// Repeats the steps of to_text instead of calling it, so the secret does not pass through an
// intermediate std::string.
Conv<text::SecretText> to_secret(PyObject* o, const char* name) {
  if (!PyUnicode_Check(o)) return std::unexpected(not_instance(o, "str", name));
  Py_ssize_t len = 0;
  const char* s = PyUnicode_AsUTF8AndSize(o, &len);
  if (s == nullptr) return std::unexpected(argument_error(name));
  return text::SecretText(std::string_view(s, static_cast<std::size_t>(len)));
}

Conv<std::optional<text::SecretText>> to_optional_secret(PyObject* o, const char* name) {
  if (o == nullptr || o == Py_None) return std::optional<text::SecretText>();
  auto t = to_secret(o, name);
  if (!t) return std::unexpected(t.error());
  return std::optional<text::SecretText>(std::move(*t));
}

// The bytes of a bytes-like argument into any byte container.
template <class Bytes>
Conv<Bytes> bytes_like_into(PyObject* o, const char* name) {
  Bytes out;
  if (PyBytes_Check(o)) {
    const char* p = PyBytes_AS_STRING(o);
    out.assign(p, p + PyBytes_GET_SIZE(o));
    return out;
  }
  if (PyByteArray_Check(o)) {
    const char* p = PyByteArray_AS_STRING(o);
    out.assign(p, p + PyByteArray_GET_SIZE(o));
    return out;
  }
  // A str is also a sequence, but is kept out here so that for_each_in_sequence can refuse it with
  // the dedicated message.
  if (!PyUnicode_Check(o) && PySequence_Check(o)) {
    Py_ssize_t hint = PySequence_Size(o);
    if (hint > 0) {
      // The length is only a hint: one that cannot be reserved (a sequence
      // claiming more than memory holds) leaves the items to decide.
      try {
        out.reserve(static_cast<std::size_t>(hint));
      } catch (const std::bad_alloc&) {
      } catch (const std::length_error&) {
      }
    } else if (hint < 0) {
      // A failing __len__ is not fatal, but its exception has to go: left pending, it would be
      // taken for an iteration error after the loop.
      PyErr_Clear();
    }
  }
  auto done = for_each_in_sequence(o, name, "a str cannot be extracted as a byte sequence",
                                   [&](PyObject* item) {
    auto b = to_byte_item(item, name);
    // to_byte_item has already set the exception, either a prefixed TypeError or the OverflowError
    // for an item such as 256.
    if (!b) return false;
    out.push_back(static_cast<typename Bytes::value_type>(*b));
    return true;
  });
  if (!done) return std::unexpected(done.error());
  return out;
}

Conv<std::vector<std::uint8_t>> to_bytes(PyObject* o, const char* name) {
  return bytes_like_into<std::vector<std::uint8_t>>(o, name);
}

Conv<std::string> to_byte_string(PyObject* o, const char* name) {
  return bytes_like_into<std::string>(o, name);
}

Conv<std::vector<std::string>> to_text_list(PyObject* o, const char* name) {
  std::vector<std::string> out;
  auto done = for_each_in_sequence(o, name, "a str cannot be extracted as a sequence of str",
                                   [&](PyObject* item) {
    auto t = to_text(item, name);
    if (!t) return false;
    out.push_back(std::move(*t));
    return true;
  });
  if (!done) return std::unexpected(done.error());
  return out;
}

Conv<std::map<std::string, std::string>> to_text_dict(PyObject* o, const char* name) {
  if (!PyDict_Check(o)) return std::unexpected(not_instance(o, "dict", name));
  std::map<std::string, std::string> out;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  // PyDict_Next lends its references and requires that the dict not be resized during the walk, so
  // the loop body should not run arbitrary Python code.
  while (PyDict_Next(o, &pos, &key, &value)) {
    auto k = to_text(key, name);
    if (!k) return std::unexpected(k.error());
    auto v = to_text(value, name);
    if (!v) return std::unexpected(v.error());
    // The result is ordered by key, not by the dict's insertion order.
    out.insert_or_assign(std::move(*k), std::move(*v));
  }
  return out;
}

Conv<std::uint64_t> to_u64(PyObject* o, const char* name) {
  Owned index;
  // PyLong_AsUnsignedLongLong does not call __index__ itself, unlike PyLong_AsLong, so other
  // integer-like objects are converted first. The index variable keeps that temporary alive while
  // o points at it.
  if (!PyLong_Check(o)) {
    index = Owned::steal(PyNumber_Index(o));
    if (!index) return std::unexpected(argument_error(name));
    o = index.get();
  }
  unsigned long long v = PyLong_AsUnsignedLongLong(o);
  // The marker equals 2^64-1, a legal input, so the pending exception decides. Negative and larger
  // values raise OverflowError.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    return std::unexpected(argument_error(name));
  }
  return static_cast<std::uint64_t>(v);
}

Conv<std::int64_t> to_i64(PyObject* o, const char* name) {
  auto v = to_long(o, name);
  if (!v) return std::unexpected(v.error());
  return static_cast<std::int64_t>(*v);
}

Conv<std::int32_t> to_i32(PyObject* o, const char* name) {
  auto v = to_long(o, name);
  if (!v) return std::unexpected(v.error());
  if (*v < std::numeric_limits<std::int32_t>::min() || *v > std::numeric_limits<std::int32_t>::max()) {
    return std::unexpected(out_of_range());
  }
  return static_cast<std::int32_t>(*v);
}

Conv<std::uint16_t> to_u16(PyObject* o, const char* name) {
  auto v = to_long(o, name);
  if (!v) return std::unexpected(v.error());
  // Checked on the wide value before narrowing; 70000 would otherwise wrap to 4464.
  if (*v < 0 || *v > 65535) return std::unexpected(out_of_range());
  return static_cast<std::uint16_t>(*v);
}

// Accepts what float conversion accepts, ints included. NaN and infinity pass here; the seconds
// parsers below reject them.
Conv<double> to_f64(PyObject* o, const char* name) {
  double v = PyFloat_AsDouble(o);
  if (v == -1.0 && PyErr_Occurred()) return std::unexpected(argument_error(name));
  return v;
}

// Strict by design of the checks: ints such as 0 and 1 are refused, not tested for truth.
Conv<bool> to_bool(PyObject* o, const char* name) {
  if (PyBool_Check(o)) return o == Py_True;
  // NumPy's boolean scalar is a bool in all but type.
  PyTypeObject* t = Py_TYPE(o);
  Owned module = Owned::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(t), "__module__"));
  if (!module) PyErr_Clear();
  const char* mod = module && PyUnicode_Check(module.get()) ? PyUnicode_AsUTF8(module.get()) : nullptr;
  // Covers a __module__ that could not be encoded; harmless when there was no error.
  if (mod == nullptr) PyErr_Clear();
  std::string_view type_name = t->tp_name;
  // Several spellings are accepted for the type name, and the module must match too, so an
  // unrelated class called "bool" does not qualify.
  if (mod != nullptr && std::string_view(mod) == "numpy" &&
      (type_name == "numpy.bool_" || type_name == "numpy.bool" || type_name == "bool_" ||
       type_name == "bool")) {
    if (t->tp_as_number == nullptr || t->tp_as_number->nb_bool == nullptr) {
      // The type as str() shows it, "<class 'numpy.bool_'>".
      PyErr_Format(PyExc_TypeError, "object of type '%S' does not define a '__bool__' conversion",
                   reinterpret_cast<PyObject*>(t));
      return std::unexpected(argument_error(name));
    }
    // The method is looked up on the type and called with the object as its argument, so an
    // instance attribute cannot stand in for it.
    Owned method = Owned::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(t), "__bool__"));
    if (!method) return std::unexpected(argument_error(name));
    Owned result = Owned::steal(PyObject_CallOneArg(method.get(), o));
    if (!result) return std::unexpected(argument_error(name));
    if (!PyBool_Check(result.get())) return std::unexpected(not_instance(result.get(), "bool", name));
    return result.get() == Py_True;
  }
  return std::unexpected(not_instance(o, "bool", name));
}

std::expected<Seconds, LazyError> parse_positive_seconds(double value, std::string_view name) {
  auto refuse = [&] {
    return std::unexpected(LazyError{
        ExcType::Sandbox, usage_error(std::string(name) + " must be a positive finite number")});
  };
  if (!std::isfinite(value) || !(value > 0.0)) return refuse();
  // Can still fail for a finite value of 2^64 or more, which gets the same refusal text.
  auto s = to_seconds(value);
  if (!s) return refuse();
  return *s;
}

std::expected<Seconds, LazyError> parse_non_negative_timeout_sec(double value) {
  auto refuse = [] {
    return std::unexpected(
        LazyError{ExcType::Sandbox, usage_error("timeout_sec must be a non-negative finite number")});
  };
  if (!std::isfinite(value) || value < 0.0) return refuse();
  // Negative zero passes the check above, since -0.0 < 0.0 is false; it is replaced by plain zero
  // before the split.
  auto s = to_seconds(value == 0.0 ? 0.0 : value);
  if (!s) return refuse();
  return *s;
}

std::expected<std::optional<PageDirection>, LazyError> parse_page_direction(
    const std::optional<std::string>& direction) {
  // No direction is a valid answer and stays empty, so the caller can tell it from either choice.
  // The comparisons below are exact and case-sensitive.
  if (!direction) return std::optional<PageDirection>();
  if (*direction == "forward") return std::optional<PageDirection>(PageDirection::Forward);
  if (*direction == "backward") return std::optional<PageDirection>(PageDirection::Backward);
  return std::unexpected(LazyError{
      ExcType::Sandbox,
      usage_error("invalid direction '" + *direction + "': expected 'forward' or 'backward'")});
}

}  // namespace cloud::py
