#pragma once
// Result conversions shared by the method bodies (GIL held). A failure of the
// interpreter to build the object becomes the internal-fault exception.
#include <Python.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge/errors.h"
#include "bridge/ref.h"
#include "foundation/http/body_memory.h"
#include "foundation/text/byte_scan.h"

namespace cloud::py {

namespace detail {
inline PyObject* or_fault(PyObject* made) {
  if (made != nullptr) return made;
  // Keep the interpreter's own message in the fault's text.
  std::string message = "failed to build the result";
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  if (value != nullptr) {
    Owned text = Owned::steal(PyObject_Str(value));
    if (text) {
      if (const char* s = PyUnicode_AsUTF8(text.get())) message += std::string(": ") + s;
    }
    PyErr_Clear();
  }
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
  return raise_internal_fault(message);
}
}  // namespace detail

inline PyObject* py_none() { Py_RETURN_NONE; }

// A str from UTF-8 text. ASCII text, as JSON mostly is, is copied straight
// in: the decoder's own pass over it would only find that out again.
inline PyObject* py_str(std::string_view s) {
  const char* const end = s.data() + s.size();
  if (text::find_non_ascii(s.data(), end) != end)
    return detail::or_fault(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
  PyObject* made = PyUnicode_New(static_cast<Py_ssize_t>(s.size()), 127);
  if (made == nullptr) return detail::or_fault(nullptr);
  if (!s.empty()) std::memcpy(PyUnicode_1BYTE_DATA(made), s.data(), s.size());
  return made;
}

inline PyObject* py_bytes(const std::vector<std::uint8_t>& b) {
  return detail::or_fault(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()),
                                                    static_cast<Py_ssize_t>(b.size())));
}

inline PyObject* py_bytes(const std::string& b) {
  return detail::or_fault(PyBytes_FromStringAndSize(b.data(), static_cast<Py_ssize_t>(b.size())));
}

// Bytes made from the text of a buffer after its first `front` bytes, the
// buffer being dropped afterwards: a large one moves into the bytes object
// page by page, so the peak stays near one copy. With `front` the size of the
// bytes object's header, both texts start at the same place in their pages
// and no byte has to be shifted.
inline PyObject* py_bytes_consuming(std::string&& b, std::size_t front = 0) {
  constexpr std::size_t kLarge = 8 << 20;
  const std::size_t n = b.size() - std::min(front, b.size());
  char* text = b.data() + (b.size() - n);
  if (n < kLarge) {
    PyObject* out = detail::or_fault(PyBytes_FromStringAndSize(text, static_cast<Py_ssize_t>(n)));
    std::string().swap(b);
    return out;
  }
  PyObject* out = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n));
  if (out == nullptr) return detail::or_fault(nullptr);
  http::move_bytes(PyBytes_AS_STRING(out), text, n);
  std::string().swap(b);
  return out;
}

// (trace id, JSON text) as a tuple of two str, trace id first.
inline PyObject* py_trace_and_json(const std::pair<std::string, std::string>& r) {
  Owned trace = Owned::steal(py_str(r.first));
  if (!trace) return nullptr;
  Owned json = Owned::steal(py_str(r.second));
  if (!json) return nullptr;
  return detail::or_fault(PyTuple_Pack(2, trace.get(), json.get()));
}

inline PyObject* py_str_list(const std::vector<std::string>& items) {
  Owned list = Owned::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return detail::or_fault(nullptr);
  for (std::size_t i = 0; i < items.size(); ++i) {
    PyObject* s = py_str(items[i]);
    if (s == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), s);
  }
  return list.release();
}

// A list of str, item i being text[ends[i-1], ends[i]), from a text that is
// dropped afterwards: its pages go back to the system as the items are made.
inline PyObject* py_str_list_consuming(std::string&& text, const std::vector<std::size_t>& ends) {
  constexpr std::size_t kRelease = 1 << 20;
  Owned list = Owned::steal(PyList_New(static_cast<Py_ssize_t>(ends.size())));
  if (!list) return detail::or_fault(nullptr);
  std::size_t begin = 0, released = 0;
  for (std::size_t i = 0; i < ends.size(); ++i) {
    PyObject* s = py_str(std::string_view(text).substr(begin, ends[i] - begin));
    if (s == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), s);
    begin = ends[i];
    if (begin - released >= kRelease) {
      http::release_pages(text.data() + released, begin - released);
      released = begin;
    }
  }
  std::string().swap(text);
  return list.release();
}

}  // namespace cloud::py
