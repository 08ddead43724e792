#pragma once
// What every CloudApiClient methods file declares its attempts with: the
// blocking path with a method's retry budget, and the conversions of plain
// results.
#include <Python.h>

#include <utility>
#include <variant>

#include "api_client/state.h"
#include "bridge/results.h"
#include "bridge/sdk_paths.h"

namespace cloud::py::api_methods {

template <class Factory, class ToPython>
PyObject* call(const RetryBudget& b, Factory make, ToPython to_python) {
  return sdk_blocking_call(ExcType::Api, b, std::move(make), to_python);
}

inline PyObject* to_py_str(std::string s) { return py_str(s); }
inline PyObject* to_py_none(std::monostate) { return py_none(); }

// A command's attempt as a value the call paths can carry.
inline rt::awaitable<sdk::Result<std::monostate>> unit(rt::awaitable<sdk::Result<void>> op) {
  auto r = co_await std::move(op);
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return std::monostate{};
}

}  // namespace cloud::py::api_methods
