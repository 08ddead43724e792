// create_image_context_file: parsed, rendered and archived on the calling
// thread with the GIL held; it touches neither the runtime nor the network.
#include "module_functions/image_context.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/client_error.h"
#include "foundation/fs/regular_file.h"
#include "images/image_context_file.h"

namespace cloud::py {

namespace {

PyObject* raise_text(PyObject* type, const std::string& text) {
  PyObject* message =
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  if (message == nullptr) return nullptr;
  PyErr_SetObject(type, message);
  Py_DECREF(message);
  return nullptr;
}

}  // namespace

PyObject* create_image_context_file_body(PyObject*, const Bound& a) {
  auto base_image = to_text(a[0], "base_image");
  if (!base_image) return nullptr;
  auto sdk_version = to_text(a[1], "sdk_version");
  if (!sdk_version) return nullptr;
  auto operations_json = to_text(a[2], "operations_json");
  if (!operations_json) return nullptr;
  auto file_path = to_text(a[3], "file_path");
  if (!file_path) return nullptr;

  auto operations = sdk::parse_image_build_operations(*operations_json);
  if (!operations)
    return raise_text(PyExc_ValueError,
                      "Failed to parse operations JSON: " + operations.error().text());

  // Only a regular file: a FIFO under the name would hold the open for ever.
  auto opened = fs::open_regular_file(*file_path, O_WRONLY | O_CREAT | O_TRUNC);
  if (!opened)
    return raise_text(PyExc_OSError,
                      "Failed to create file '" + *file_path + "': " + opened.error().text());
  const int fd = opened->fd.release();

  const std::string dockerfile =
      sdk::render_image_dockerfile(*base_image, *sdk_version, *operations);
  auto written = sdk::write_image_context_archive(fd, *operations, dockerfile);
  const int close_errno = ::close(fd) != 0 ? errno : 0;
  if (written && close_errno != 0)
    written = std::unexpected(sdk::IoError::from_errno(close_errno).text);
  if (!written) {
    // A half-written archive would look like a usable context.
    ::unlink(file_path->c_str());
    return raise_text(PyExc_OSError, "Failed to write context archive: " + written.error());
  }
  Py_RETURN_NONE;
}

}  // namespace cloud::py
