#pragma once
// The native state of a CloudApiClient, built once by the constructor and
// only read afterwards. Each area of methods
// (applications and requests, git, filesystems, builds) reads what it needs
// from here in its own methods file.
#include <Python.h>

#include <string>

#include "artifact_storage/artifact_storage_client.h"
#include "bridge/classes.h"
#include "core/http_transport.h"

namespace cloud::py {

struct ApiClientState {
  sdk::HttpTransport transport;              // the platform API, base URL as given
  sdk::ArtifactStorageClient storage_client; // git and filesystem methods
  std::string api_url;                       // as given, a trailing "/" included
  std::string namespace_;                    // "default" when not given
};

inline const ApiClientState& api_state_of(PyObject* self) {
  return state_of<ApiClientState>(self);
}

}  // namespace cloud::py
