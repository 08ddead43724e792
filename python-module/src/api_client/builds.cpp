// CloudApiClient's sandbox-image, build-service, application-build and
// build-log methods. Each body converts its arguments in signature order,
// then declares one attempt from copies of the transport and its inputs and
// hands it to the blocking path (interpreter lock released for every attempt
// and retry sleep).
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api_client/calls.h"
#include "api_client/methods.h"
#include "api_client/state.h"
#include "api_client/build_logs.h"
#include "images/build_service.h"
#include "platform_api/platform_api_client.h"
#include "sandbox_templates/sandbox_templates.h"

namespace cloud::py::api_methods {
namespace {

// Result conversion for the lookup by name: an empty optional is a successful "not found" and
// becomes None, not an exception.
PyObject* to_py_optional_str(std::optional<std::string> s) {
  return s ? py_str(*s) : py_none();
}

// Wraps py_str_list in a plain function, so its address can be given to `call` as the result
// conversion.
PyObject* to_py_str_list(std::vector<std::string> items) { return py_str_list(items); }

// Both ids or neither; checked after every conversion, before any request.
Conv<std::optional<sdk::TemplateScope>> to_scope(std::optional<std::string> organization,
                                                 std::optional<std::string> project) {
  // Presence must match on both sides; an empty string counts as present. Raised{} carries no
  // details because the Python exception has already been set on the line before.
  if (organization.has_value() != project.has_value()) {
    PyErr_SetString(PyExc_ValueError, "organization_id and project_id must be provided together");
    return std::unexpected(Raised{});
  }
  // With neither id the conversion succeeds with an empty scope, which callers must keep apart
  // from the error case. Past this line the pairing check guarantees that `project` has a value
  // too, so both can be dereferenced.
  if (!organization) return std::optional<sdk::TemplateScope>();
  return std::optional<sdk::TemplateScope>(
      sdk::TemplateScope{std::move(*organization), std::move(*project)});
}

// Joins the listed templates into one JSON array text. No templates give "[]", and two give
// "[A,B]", where A and B stand for the templates' own JSON.
rt::awaitable<sdk::Result<std::string>> templates_json(sdk::HttpTransport transport,
                                                       std::optional<sdk::TemplateScope> scope) {
  auto templates = co_await sdk::sandbox_templates_list(std::move(transport), std::move(scope));
  if (!templates) co_return std::unexpected(std::move(templates.error()));
  std::string out = "[";
  for (std::size_t i = 0; i < templates->size(); ++i) {
    // The separator goes before each element but the first, so there is no trailing comma, which
    // JSON would not accept.
    if (i > 0) out += ',';
    out += sdk::sandbox_template_to_json((*templates)[i]);
  }
  out += ']';
  co_return out;
}

// Has three outcomes: an error from the lookup, success with an empty optional when no template
// has the name, and success with the template's JSON. The first raises in Python, the second
// arrives there as None.
rt::awaitable<sdk::Result<std::optional<std::string>>> template_json_by_name(
    sdk::HttpTransport transport, std::optional<sdk::TemplateScope> scope, std::string name) {
  auto found = co_await sdk::sandbox_templates_find_by_name(std::move(transport), std::move(scope),
                                                            std::move(name));
  if (!found) co_return std::unexpected(std::move(found.error()));
  // The outer check dealt with failure; this one asks whether anything was found. It must come
  // before the double dereference below.
  if (!*found) co_return std::optional<std::string>();
  co_return std::optional<std::string>(sdk::sandbox_template_to_json(**found));
}

// The image contexts: a sequence (not a str) of (part name: str, archive: bytes-like).
Conv<std::vector<sdk::ImageContext>> to_image_contexts(PyObject* o) {
  constexpr const char* kName = "image_contexts";
  std::vector<sdk::ImageContext> out;
  // Collects into `out` until an item fails to convert. On failure the partial list is dropped and
  // the error passed on, so an upload is not started with some of its contexts missing.
  auto done = for_each_sequence_item(
      o, kName, "a str cannot be extracted as a sequence of image context tuples",
      [&](PyObject* item) {
        // Guards the unchecked PyTuple_GET_ITEM reads below, which need a tuple of exactly two
        // elements.
        if (!check_tuple_item(item, 2, kName)) return false;
        auto name = to_text(PyTuple_GET_ITEM(item, 0), kName);
        if (!name) return false;
        auto archive = to_byte_string(PyTuple_GET_ITEM(item, 1), kName);
        if (!archive) return false;
        out.push_back({std::move(*name), std::move(*archive)});
        return true;
      });
  if (!done) return std::unexpected(done.error());
  return out;
}

// (build_service_path, id) of the read and cancel methods, as one path.
template <class MakePath>
Conv<std::string> build_path_of(const Bound& a, const char* id_name, MakePath make_path) {
  // The service path is converted before the id, in signature order, so it is the one reported
  // when both are bad. `id_name` lets the errors use the public argument name, "build_id" or
  // "application_build_id". `make_path` runs only once both are strings.
  auto service = to_text(a[0], "build_service_path");
  if (!service) return std::unexpected(service.error());
  auto id = to_text(a[1], id_name);
  if (!id) return std::unexpected(id.error());
  return make_path(*service, *id);
}

// Shared by the three log methods. It reads arguments 0 and 1 only, so the prefixed variant can go
// on with arguments 2 and 3 itself.
Conv<std::string> build_logs_path(const Bound& a) {
  return build_path_of(a, "build_id", [](const std::string& service, const std::string& id) {
    return sdk::image_build_path(service, id, "logs");
  });
}

}  // namespace

// Sandbox images --------------------------------------------------------------

PyObject* delete_sandbox_image(PyObject* self, const Bound& a) {
  auto name = to_text(a[0], "image_name");
  if (!name) return nullptr;
  const ApiClientState& s = api_state_of(self);
  // The path is computed once, while the closure is built, and repeated attempts reuse it. The
  // namespace itself therefore needs no capture.
  return call(sdk::kCloudApiBudget,
              [t = s.transport, path = sdk::sandbox_image_path(s.namespace_, *name)] {
                return unit(sdk::api_client_delete_sandbox_image(t, path));
              },
              &to_py_none);
}

PyObject* find_sandbox_image_by_name(PyObject* self, const Bound& a) {
  auto organization = to_optional_text(a[0], "organization_id");
  if (!organization) return nullptr;
  auto project = to_optional_text(a[1], "project_id");
  if (!project) return nullptr;
  // The image name is converted before the ids are checked as a pair, so a name of the wrong type
  // is reported ahead of an organization without a project.
  auto name = to_text(a[2], "image_name");
  if (!name) return nullptr;
  auto scope = to_scope(std::move(*organization), std::move(*project));
  if (!scope) return nullptr;
  const ApiClientState& s = api_state_of(self);
  // The closure keeps its own scope and name and passes them as const, so the by-value parameters
  // of template_json_by_name are fresh copies for each attempt.
  return call(sdk::kCloudApiBudget,
              [t = s.transport, scope = std::move(*scope), name = std::move(*name)] {
                return template_json_by_name(t, scope, name);
              },
              &to_py_optional_str);
}

PyObject* list_sandbox_images(PyObject* self, const Bound& a) {
  auto organization = to_optional_text(a[0], "organization_id");
  if (!organization) return nullptr;
  auto project = to_optional_text(a[1], "project_id");
  if (!project) return nullptr;
  // Moves the inner optionals out of the two conversion results, which are not used again. An
  // empty scope is valid here and lists without explicit ids.
  auto scope = to_scope(std::move(*organization), std::move(*project));
  if (!scope) return nullptr;
  const ApiClientState& s = api_state_of(self);
  return call(sdk::kCloudApiBudget,
              [t = s.transport, scope = std::move(*scope)] { return templates_json(t, scope); },
              &to_py_str);
}

// Build-service image builds --------------------------------------------------

PyObject* start_image_build(PyObject* self, const Bound& a) {
  sdk::ImageBuildUpload upload;
  // These pointers and the names below are parallel arrays in signature order: index 3 is
  // graph_function_name in both, and also the fourth Python argument. Adding or reordering a field
  // means changing both arrays, the loop bound, the index of the archive and the method's text
  // signature together.
  std::string* texts[] = {&upload.service_path, &upload.graph_name, &upload.graph_version,
                          &upload.graph_function_name, &upload.image_name, &upload.image_id};
  const char* names[] = {"build_service_path", "graph_name",  "graph_version",
                         "graph_function_name", "image_name", "image_id"};
  // Converts the six leading text arguments straight into the upload. A failure returns at once
  // and leaves the remaining arguments unexamined.
  for (std::size_t i = 0; i < 6; ++i) {
    auto v = to_text(a[i], names[i]);
    if (!v) return nullptr;
    *texts[i] = std::move(*v);
  }
  // The archive is the seventh argument and the only binary one, so it is converted outside the
  // loop.
  auto context = to_byte_string(a[6], "context_tar_gz");
  if (!context) return nullptr;
  upload.context_tar_gz = std::move(*context);
  const ApiClientState& s = api_state_of(self);
  // The whole upload is moved into the closure, archive included. The pointers in `texts` still
  // refer to the local object, so they must not be used from here on.
  return call(sdk::kCloudApiBudget,
              [t = s.transport, upload = std::move(upload)] {
                return sdk::api_client_start_image_build(t, upload);
              },
              &to_py_str);
}

PyObject* build_info_json(PyObject* self, const Bound& a) {
  // No suffix is given, so this is the path of the build itself; cancelling and logs use the same
  // helper with "cancel" and "logs".
  auto path = build_path_of(a, "build_id", [](const std::string& service, const std::string& id) {
    return sdk::image_build_path(service, id);
  });
  if (!path) return nullptr;
  const ApiClientState& s = api_state_of(self);
  return call(sdk::kCloudApiBudget,
              [t = s.transport, path = std::move(*path)] {
                return sdk::api_client_build_info_json(t, path);
              },
              &to_py_str);
}

PyObject* cancel_build(PyObject* self, const Bound& a) {
  auto path = build_path_of(a, "build_id", [](const std::string& service, const std::string& id) {
    return sdk::image_build_path(service, id, "cancel");
  });
  if (!path) return nullptr;
  const ApiClientState& s = api_state_of(self);
  // The cancel command brings back no value, so `unit` adapts it and Python gets None. Cancelling
  // an application build differs: it returns text.
  return call(sdk::kCloudApiBudget,
              [t = s.transport, path = std::move(*path)] {
                return unit(sdk::api_client_cancel_build(t, path));
              },
              &to_py_none);
}

// Application builds ----------------------------------------------------------

PyObject* create_application_build(PyObject* self, const Bound& a) {
  auto service = to_text(a[0], "build_service_path");
  if (!service) return nullptr;
  // The request is accepted as text and forwarded without being parsed, so malformed JSON is not
  // detected at this point.
  auto request = to_text(a[1], "request_json");
  if (!request) return nullptr;
  auto contexts = to_image_contexts(a[2]);
  if (!contexts) return nullptr;
  const ApiClientState& s = api_state_of(self);
  // Request text and context archives are moved into the closure and stay there for the whole
  // call, which lets a repeated attempt send the same build again.
  return call(sdk::kCloudApiBudget,
              [t = s.transport, service = std::move(*service), request = std::move(*request),
               contexts = std::move(*contexts)] {
                return sdk::api_client_create_application_build(t, service, request,
                                                                       contexts);
              },
              &to_py_str);
}

PyObject* application_build_info_json(PyObject* self, const Bound& a) {
  // Passes "application_build_id" as the id's name, so conversion errors match this method's
  // signature instead of the "build_id" of the image builds.
  auto path = build_path_of(a, "application_build_id",
                            [](const std::string& service, const std::string& id) {
                              return sdk::application_build_path(service, id);
                            });
  if (!path) return nullptr;
  const ApiClientState& s = api_state_of(self);
  return call(sdk::kCloudApiBudget,
              [t = s.transport, path = std::move(*path)] {
                return sdk::api_client_application_build_info_json(t, path);
              },
              &to_py_str);
}

PyObject* cancel_application_build(PyObject* self, const Bound& a) {
  auto path = build_path_of(a, "application_build_id",
                            [](const std::string& service, const std::string& id) {
                              return sdk::application_build_path(service, id, "cancel");
                            });
  if (!path) return nullptr;
  const ApiClientState& s = api_state_of(self);
  // The platform client returns a string for this cancel, so it goes through to_py_str and needs
  // no `unit` wrapper.
  return call(sdk::kCloudApiBudget,
              [t = s.transport, path = std::move(*path)] {
                return sdk::api_client_cancel_application_build(t, path);
              },
              &to_py_str);
}

// Build log streams -----------------------------------------------------------

PyObject* stream_build_logs_json(PyObject* self, const Bound& a) {
  auto path = build_logs_path(a);
  if (!path) return nullptr;
  const ApiClientState& s = api_state_of(self);
  // Log streams run under kBuildLogsBudget instead of the general API budget. The texts are
  // returned as one list after the stream has ended, so the caller sees nothing while the build is
  // still producing output.
  return call(sdk::kBuildLogsBudget,
              [t = s.transport, path = std::move(*path)] {
                // The py:: qualifier is needed: inside this namespace the plain name finds the
                // enclosing Python method, which takes other parameters, and not the coroutine
                // that reads the stream.
                return py::stream_build_logs_json(t, path);
              },
              &to_py_str_list);
}

PyObject* stream_build_logs_to_stderr(PyObject* self, const Bound& a) {
  auto path = build_logs_path(a);
  if (!path) return nullptr;
  const ApiClientState& s = api_state_of(self);
  return call(sdk::kBuildLogsBudget,
              [t = s.transport, path = std::move(*path)] {
                // std::nullopt becomes a null prefix in the printer, so the lines appear without
                // any text in front. As above, py:: selects the coroutine over the method of the
                // same name.
                return unit(py::stream_build_logs_to_stderr(t, path, std::nullopt));
              },
              &to_py_none);
}

PyObject* stream_build_logs_to_stderr_prefixed(PyObject* self, const Bound& a) {
  auto path = build_logs_path(a);
  if (!path) return nullptr;
  // Prefix and colour are converted after the path, which keeps errors in signature order, and
  // before the call, because the attempt can't use Python objects.
  auto prefix = to_text(a[2], "prefix");
  if (!prefix) return nullptr;
  auto color = to_optional_text(a[3], "color");
  if (!color) return nullptr;
  // `*color` asks whether a colour was given, and `**color` is its text. An unknown name is no
  // error: the lookup is exact, so "Red" finds nothing and the lines get a plain "prefix: " just
  // as if no colour had been passed.
  BuildLogPrefix line_prefix{std::move(*prefix),
                             *color ? build_log_color_code(**color) : std::nullopt};
  const ApiClientState& s = api_state_of(self);
  return call(sdk::kBuildLogsBudget,
              [t = s.transport, path = std::move(*path), line_prefix = std::move(line_prefix)] {
                // The captured prefix is copied into the coroutine's optional parameter, so the
                // printer has its own copy and the closure keeps one for a further attempt.
                return unit(py::stream_build_logs_to_stderr(t, path, line_prefix));
              },
              &to_py_none);
}

}  // namespace cloud::py::api_methods
