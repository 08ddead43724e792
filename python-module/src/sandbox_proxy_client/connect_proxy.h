#pragma once
// What the sandbox client's `connect_proxy` shares with the proxy client.
#include <Python.h>

#include "bridge/args.h"
#include "core/http_transport.h"

namespace cloud::py {

// The sandbox-API transport of a CloudSandboxClient instance; defined beside
// that class's native state.
const sdk::HttpTransport& sandbox_api_transport(PyObject* sandbox_client);

// Body of `CloudSandboxClient.connect_proxy`: a proxy client over a copy of
// the sandbox client's transport with another base URL, so that it shares
// that transport's connection pool. `self` is already checked and borrowed.
PyObject* connect_proxy(PyObject* self, const Bound& args);

}  // namespace cloud::py
