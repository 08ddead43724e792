#pragma once
// What CloudApiClient's artifact-storage methods (git repositories and
// native filesystems) declare their attempts with: the blocking path under
// the "artifact storage request" label, the object's storage client, and the
// leading text arguments.
#include <Python.h>

#include <cstddef>
#include <string>
#include <utility>

#include "api_client/state.h"
#include "bridge/args.h"
#include "bridge/results.h"
#include "bridge/sdk_paths.h"

namespace cloud::py::storage_calls {

template <class Factory, class ToPython>
PyObject* call(Factory make, ToPython to_python) {
  return sdk_blocking_call(ExcType::Api, sdk::kArtifactStorageBudget, std::move(make), to_python);
}

inline const sdk::ArtifactStorageClient& storage_of(PyObject* self) {
  return api_state_of(self).storage_client;
}

// The leading required text arguments, in order; false with the error set.
template <std::size_t N>
bool texts(const Bound& a, const char* const (&names)[N], std::string (&out)[N]) {
  for (std::size_t i = 0; i < N; ++i) {
    auto t = to_text(a[i], names[i]);
    if (!t) return false;
    out[i] = std::move(*t);
  }
  return true;
}

}  // namespace cloud::py::storage_calls
