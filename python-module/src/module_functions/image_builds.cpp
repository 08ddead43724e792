// Bodies of the module functions that build and import sandbox images, and
// of validate_managed_name. A build is one attempt, run with the GIL released;
// its progress events reach the caller's `emit` callable with the GIL taken
// for each call.
#include "module_functions/image_builds.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "bridge/lane.h"
#include "bridge/once.h"
#include "bridge/ref.h"
#include "foundation/fs/regular_file.h"
#include "foundation/json/json.h"
#include "foundation/runtime/runtime.h"
#include "foundation/text/utf8.h"
#include "foundation/text/white_space.h"
#include "images/build_events.h"
#include "images/build_options.h"
#include "images/context_archive.h"
#include "images/dockerfile_plan.h"
#include "images/image_service/image_service_builds.h"
#include "images/builder_sandbox/sandbox_images.h"
#include "sandboxes/proxy_process_ref.h"

namespace cloud::py {
namespace {

using sdk::BuildEvent;
using sdk::BuildResult;
using sdk::SandboxImageBuildError;

using BuildOutcome = std::expected<BuildResult<json::Value>, rt::TaskError>;

// Runs the build to its end with the GIL released.
BuildOutcome run_released(rt::awaitable<BuildResult<json::Value>> build) {
  GilRelease released;
  return rt::block_on(std::move(build));
}

// GIL held. Makes the event's dict and calls `callable` with it; whatever
// the call does is discarded. True when what it raised was a
// KeyboardInterrupt, which its caller hands back once the build returned.
bool call_with_event(PyObject* callable, const BuildEvent& event) {
  Owned dict = Owned::steal(PyDict_New());
  if (!dict) {
    PyErr_Clear();
    return false;
  }
  const char* type = event.kind == BuildEvent::Kind::Status     ? "status"
                     : event.kind == BuildEvent::Kind::BuildLog ? "build_log"
                                                                : "warning";
  auto put = [&](const char* key, std::string_view value) {
    Owned text = Owned::steal(PyUnicode_DecodeUTF8(value.data(),
                                                   static_cast<Py_ssize_t>(value.size()),
                                                   "replace"));
    return text && PyDict_SetItemString(dict.get(), key, text.get()) == 0;
  };
  bool stored = put("type", type);
  if (stored && event.kind == BuildEvent::Kind::BuildLog) stored = put("stream", event.stream);
  if (stored) stored = put("message", event.message);
  if (!stored) {
    PyErr_Clear();
    return false;
  }
  Owned result = Owned::steal(PyObject_CallOneArg(callable, dict.get()));
  if (result) return false;
  const bool interrupt = PyErr_ExceptionMatches(PyExc_KeyboardInterrupt);
  PyErr_Clear();
  return interrupt;
}

// The sink of a build with a callable, as the build function sees it.
class EmitSink : public sdk::BuildEventReceiver {
 public:
  // GIL held on entry and on return; the callable gets its events meanwhile.
  virtual BuildOutcome run(rt::awaitable<BuildResult<json::Value>> build) = 0;
};

// Hands events to the caller's callable. A failing call, or a callable that
// is not callable at all, changes nothing in the build; a Ctrl-C that lands in
// the callable reaches the caller once the build has returned, as it would
// without a callable.
class PythonEmit final : public EmitSink, public std::enable_shared_from_this<PythonEmit> {
 public:
  explicit PythonEmit(PyObject* callable) : callable_(LaneRef::borrow(callable)) {}

  void deliver(BuildEvent event) override {
    if (rt::is_runtime_thread() || rt::is_blocking_pool_thread()) {
      // Those threads never wait for the GIL; the lane keeps the order.
      post_to_python_lane([self = shared_from_this(), event = std::move(event)] {
        self->call(event);
      });
      return;
    }
    // A thread that the finalising interpreter ends in there parks: its exit
    // cannot unwind through the build's coroutine frames.
    with_gil([&] { call(event); });
  }

  BuildOutcome run(rt::awaitable<BuildResult<json::Value>> build) override {
    BuildOutcome outcome = run_released(std::move(build));
    build_returned();
    return outcome;
  }

 private:
  // GIL held, once the build has returned to its caller.
  void build_returned() {
    returned_ = true;
    if (std::exchange(interrupted_, false)) PyErr_SetInterruptEx(SIGINT);
  }

  void call(const BuildEvent& event) {
    if (!call_with_event(callable_.get(), event)) return;
    // Handed back to the interpreter once the build has returned: pending
    // meanwhile, it would interrupt every later call at its start.
    interrupted_ = true;
    if (returned_) build_returned();
  }

  LaneRef callable_;
  // Both under the GIL.
  bool returned_ = false;
  bool interrupted_ = false;
};

// The sink of a build started in a sub-interpreter. The lane and the GILState
// calls take the main interpreter's thread state, and the lane may run after
// the build, when the sub-interpreter can be gone: so nothing but the calling
// thread, with its own thread state, calls the callable or holds it. The
// build runs in block_on on that thread, as every build does; events handed
// over there are delivered at once, those of other threads queued and the
// calling thread woken for them. What reaches the sink after the build has
// returned is dropped.
class CallerThreadEmit final : public EmitSink,
                               public std::enable_shared_from_this<CallerThreadEmit> {
 public:
  explicit CallerThreadEmit(PyObject* callable) : callable_(Owned::borrow(callable)) {}

  void deliver(BuildEvent event) override {
    std::unique_lock lock(mutex_);
    if (!open_) return;
    queued_.push_back(std::move(event));
    if (std::this_thread::get_id() == caller_) {
      lock.unlock();
      deliver_on_caller();
    } else if (!std::exchange(woken_, true)) {
      boost::asio::post(executor_, [self = shared_from_this()] { self->deliver_on_caller(); });
    }
  }

  BuildOutcome run(rt::awaitable<BuildResult<json::Value>> build) override {
    caller_state_ = PyThreadState_Get();
    caller_ = std::this_thread::get_id();
    BuildOutcome outcome = run_released(opened(std::move(build)));
    {
      std::lock_guard lock(mutex_);
      open_ = false;
    }
    deliver_queued();  // what came before the build returned
    Owned released = std::move(callable_);
    if (interrupted_) PyErr_SetInterruptEx(SIGINT);
    return outcome;
  }

 private:
  // Opens the sink from the build's first step, on the calling thread, with
  // the executor that later events of other threads wake it on.
  rt::awaitable<BuildResult<json::Value>> opened(rt::awaitable<BuildResult<json::Value>> build) {
    {
      auto executor = co_await boost::asio::this_coro::executor;
      std::lock_guard lock(mutex_);
      executor_ = std::move(executor);
      open_ = true;
    }
    co_return co_await std::move(build);
  }

  // The calling thread inside its block_on, GIL released. Once the build has
  // returned, a wake-up still queued there (it runs in a later call on this
  // thread) finds the sink closed and touches nothing.
  void deliver_on_caller() {
    {
      std::lock_guard lock(mutex_);
      if (!open_ || queued_.empty() || delivering_) return;
      delivering_ = true;
    }
    // Parks, should the finalising interpreter end the thread in there: its
    // exit cannot unwind through block_on and the build's frames.
    with_thread_state(caller_state_, [this] { deliver_queued(); });
    std::lock_guard lock(mutex_);
    delivering_ = false;
  }

  // GIL held, on the calling thread: one call per event, in order.
  void deliver_queued() {
    for (;;) {
      BuildEvent event;
      {
        std::lock_guard lock(mutex_);
        if (queued_.empty()) {
          woken_ = false;
          return;
        }
        event = std::move(queued_.front());
        queued_.pop_front();
      }
      if (call_with_event(callable_.get(), event)) interrupted_ = true;
    }
  }

  Owned callable_;  // the calling thread's, let go before the build function returns
  PyThreadState* caller_state_ = nullptr;
  std::thread::id caller_;
  bool interrupted_ = false;  // calling thread only
  std::mutex mutex_;
  // Under the mutex.
  bool open_ = false;
  bool delivering_ = false;
  bool woken_ = false;
  std::deque<BuildEvent> queued_;
  boost::asio::any_io_executor executor_;
};

std::shared_ptr<EmitSink> sink_of(PyObject* emit) {
  if (emit == nullptr || emit == Py_None) return nullptr;
  if (!in_main_interpreter()) return std::make_shared<CallerThreadEmit>(emit);
  return std::make_shared<PythonEmit>(emit);
}

// The option arguments 0 to 14 and the third one (the Dockerfile path or the
// image reference, into `third`), converted in parameter order so that the
// first wrong argument is the one reported. `cas` comes later in both
// functions: `convert_cas` takes it at its own position.
std::expected<sdk::SandboxImageBuildOptions, Raised> options_of(const Bound& a,
                                                                const char* third_name,
                                                                std::string& third) {
  sdk::SandboxImageBuildOptions o;
  auto text = [&](std::size_t i, const char* name, std::string& out) -> bool {
    auto v = to_text(a[i], name);
    if (!v) return false;
    out = std::move(*v);
    return true;
  };
  auto optional_text = [&](std::size_t i, const char* name,
                           std::optional<std::string>& out) -> bool {
    if (a.absent(i)) return true;
    auto v = to_text(a[i], name);
    if (!v) return false;
    out = std::move(*v);
    return true;
  };
  auto flag = [&](std::size_t i, const char* name, bool& out) -> bool {
    if (a.absent(i)) return true;
    auto v = to_bool(a[i], name);
    if (!v) return false;
    out = *v;
    return true;
  };
  auto u64 = [&](std::size_t i, const char* name, std::optional<std::uint64_t>& out) -> bool {
    if (a.absent(i)) return true;
    auto v = to_u64(a[i], name);
    if (!v) return false;
    out = *v;
    return true;
  };
  if (!text(0, "api_url", o.api_url)) return std::unexpected(Raised{});
  auto token = to_secret(a[1], "token");
  if (!token) return std::unexpected(Raised{});
  o.token = std::move(*token);
  if (!text(2, third_name, third)) return std::unexpected(Raised{});
  if (!optional_text(3, "registered_name", o.registered_name) || !u64(4, "disk_mb", o.disk_mb) ||
      !u64(5, "builder_disk_mb", o.builder_disk_mb))
    return std::unexpected(Raised{});
  if (!a.absent(6)) {
    auto v = to_f64(a[6], "cpus");
    if (!v) return std::unexpected(Raised{});
    o.cpus = *v;
  }
  if (!a.absent(7)) {
    auto v = to_i64(a[7], "memory_mb");
    if (!v) return std::unexpected(Raised{});
    o.memory_mb = *v;
  }
  std::optional<std::string> namespace_name;
  if (!flag(8, "is_public", o.is_public) || !optional_text(9, "organization_id", o.organization_id) ||
      !optional_text(10, "project_id", o.project_id) ||
      !optional_text(11, "namespace", namespace_name) ||
      !flag(12, "use_scope_headers", o.use_scope_headers) ||
      !optional_text(13, "user_agent", o.user_agent) ||
      !flag(14, "docker_compat", o.docker_compat))
    return std::unexpected(Raised{});
  o.namespace_ = namespace_name ? std::move(*namespace_name) : std::string("default");
  return o;
}

bool convert_cas(const Bound& a, std::size_t slot, sdk::SandboxImageBuildOptions& o) {
  if (a.absent(slot)) return true;
  auto v = to_bool(a[slot], "cas");
  if (!v) return false;
  o.cas = *v;
  return true;
}

// Runs the build with the GIL released; its JSON text or the raised error.
PyObject* finish(const char* kind, rt::awaitable<BuildResult<json::Value>> build,
                 EmitSink* emit) {
  BuildOutcome outcome = emit != nullptr ? emit->run(std::move(build))
                                         : run_released(std::move(build));
  if (!outcome) return raise_internal_fault("image build faulted: " + outcome.error().text);
  if (!*outcome) {
    return raise(LazyError{ExcType::Sandbox, {kind, std::nullopt, outcome->error().text()}});
  }
  json::Value value = std::move(**outcome);
  json::sort_objects(value);
  const std::string out = json::to_string(value);
  return PyUnicode_DecodeUTF8(out.data(), static_cast<Py_ssize_t>(out.size()), "strict");
}

// The name an import registers: the last path part of the reference before
// any digest, without its tag.
std::string import_name(std::string_view reference) {
  std::string_view name = reference.substr(0, reference.find('@'));
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (auto colon = name.rfind(':'); colon != std::string_view::npos && colon + 1 < name.size())
    name = name.substr(0, colon);
  return name.empty() ? std::string("imported-image") : std::string(name);
}

// The reference becomes the FROM line as it is: a line break in it would add
// instructions of the caller's user to the build. C0, DEL and C1.
bool holds_control_character(std::string_view reference) {
  for (std::size_t pos = 0; pos < reference.size();) {
    const auto cp = text::decode_utf8(reference, pos);
    if (!cp) return true;  // not text: refused as well
    if (*cp < 0x20 || (*cp >= 0x7F && *cp <= 0x9F)) return true;
  }
  return false;
}

rt::awaitable<BuildResult<json::Value>> import_future(sdk::SandboxImageBuildOptions options,
                                                      std::string reference,
                                                      sdk::BuildProgressSink sink) {
  sdk::emit_build_event(sink, BuildEvent::status("Importing registry image " + reference + "..."));
  const std::string trimmed(text::trim_white_space(reference));
  if (trimmed.empty()) {
    co_return std::unexpected(
        SandboxImageBuildError::invalid_input("image reference to import must not be empty"));
  }
  if (holds_control_character(trimmed)) {
    co_return std::unexpected(SandboxImageBuildError::invalid_input(
        "image reference must not contain line breaks or control characters"));
  }
  sdk::DockerfilePlan plan;
  plan.image_name = options.registered_name ? *options.registered_name : import_name(trimmed);
  plan.dockerfile_text = "FROM " + trimmed + "\n";
  plan.base_image = trimmed;
  plan.import_image_reference = trimmed;
  if (options.cas) {
    // Named: GCC 12 mishandles temporaries built inside a co_await.
    std::vector<std::pair<std::string, std::string>> no_args;
    std::vector<sdk::InMemoryContextFile> no_files;
    co_return co_await sdk::build_sandbox_image_cas(std::move(options), std::move(plan),
                                                    std::move(no_args), std::move(no_files),
                                                    std::move(sink), std::nullopt);
  }
  // Imports carry no build context, so nothing is ever uploaded.
  sdk::BuildContextUpload no_upload = [](const sdk::SandboxProxyClient&, const std::string&,
                                         const sdk::BuildProgressSink&)
      -> rt::awaitable<BuildResult<void>> {
    co_return std::unexpected(SandboxImageBuildError::message("an import has no build context"));
  };
  co_return co_await sdk::build_sandbox_image_rootfs(std::move(options), std::move(plan),
                                                     std::move(no_upload), std::move(sink));
}

rt::awaitable<BuildResult<json::Value>> build_future(sdk::SandboxImageBuildOptions options,
                                                     std::string dockerfile_path,
                                                     std::map<std::string, std::string> build_args,
                                                     std::optional<std::string> dockerfile_text,
                                                     std::optional<std::string> context_dir,
                                                     sdk::BuildProgressSink sink) {
  sdk::emit_build_event(sink, BuildEvent::status("Loading Dockerfile..."));
  BuildResult<sdk::DockerfilePlan> plan = std::unexpected(SandboxImageBuildError::message(""));
  if (dockerfile_text) {
    plan = sdk::parse_dockerfile(dockerfile_path, std::move(context_dir), std::move(*dockerfile_text),
                                 options.registered_name);
  } else {
    std::string joined = dockerfile_path;
    if (!joined.starts_with('/')) {
      std::string cwd(PATH_MAX, '\0');
      if (::getcwd(cwd.data(), cwd.size()) == nullptr)
        co_return std::unexpected(SandboxImageBuildError::os(errno));
      cwd.resize(std::char_traits<char>::length(cwd.c_str()));
      joined = dockerfile_path.empty() ? cwd : cwd + "/" + dockerfile_path;
    }
    struct stat st {};
    if (joined.find('\0') != std::string::npos || ::stat(joined.c_str(), &st) != 0 ||
        !S_ISREG(st.st_mode)) {
      co_return std::unexpected(
          SandboxImageBuildError::message("Dockerfile not found: " + dockerfile_path));
    }
    // Opened without waiting: a FIFO swapped in since the lookup is refused
    // as the lookup would have refused it.
    auto opened = fs::open_regular_file(joined);
    if (!opened && opened.error().code == 0)
      co_return std::unexpected(
          SandboxImageBuildError::message("Dockerfile not found: " + dockerfile_path));
    if (!opened) co_return std::unexpected(SandboxImageBuildError::os(opened.error().code));
    std::string content;
    char buf[8192];
    for (;;) {
      const ssize_t n = ::read(opened->fd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) co_return std::unexpected(SandboxImageBuildError::os(errno));
      if (n == 0) break;
      content.append(buf, static_cast<std::size_t>(n));
    }
    if (!text::is_valid_utf8(content)) {
      co_return std::unexpected(SandboxImageBuildError::io(
          sdk::IoError::custom("stream did not contain valid UTF-8")));
    }
    plan = sdk::parse_dockerfile(joined, std::nullopt, std::move(content), options.registered_name);
  }
  if (!plan) co_return std::unexpected(std::move(plan.error()));
  if (options.cas) {
    // In ascending order of the names, as the map holds them.
    std::vector<std::pair<std::string, std::string>> args(build_args.begin(), build_args.end());
    std::vector<sdk::InMemoryContextFile> no_files;
    co_return co_await sdk::build_sandbox_image_cas(std::move(options), std::move(*plan),
                                                    std::move(args), std::move(no_files),
                                                    std::move(sink), std::move(dockerfile_path));
  }
  if (!build_args.empty()) {
    co_return std::unexpected(SandboxImageBuildError::invalid_input(
        "build args are only supported for CAS image builds; the platform rootfs builder has no "
        "build-arg channel"));
  }
  sdk::BuildContextUpload upload = [](const sdk::SandboxProxyClient& proxy,
                                      const std::string& dir, const sdk::BuildProgressSink& s)
      -> rt::awaitable<BuildResult<void>> {
    co_return co_await sdk::upload_build_context_to_builder(proxy, dir, {}, s);
  };
  co_return co_await sdk::build_sandbox_image_rootfs(std::move(options), std::move(*plan),
                                                     std::move(upload), std::move(sink));
}

}  // namespace

PyObject* build_sandbox_image_body(PyObject*, const Bound& a) {
  std::string path;
  auto options = options_of(a, "dockerfile_path", path);
  if (!options) return nullptr;
  std::optional<std::string> dockerfile_text, context_dir;
  if (!a.absent(15)) {
    auto v = to_text(a[15], "dockerfile_text");
    if (!v) return nullptr;
    dockerfile_text = std::move(*v);
  }
  if (!a.absent(16)) {
    auto v = to_text(a[16], "context_dir");
    if (!v) return nullptr;
    context_dir = std::move(*v);
  }
  if (!convert_cas(a, 17, *options)) return nullptr;
  std::map<std::string, std::string> build_args;
  if (!a.absent(18)) {
    auto v = to_text_dict(a[18], "build_args");
    if (!v) return nullptr;
    build_args = std::move(*v);
  }
  auto sink = sink_of(a[19]);
  return finish("sandbox_image_build",
                build_future(std::move(*options), std::move(path), std::move(build_args),
                             std::move(dockerfile_text), std::move(context_dir), sink),
                sink.get());
}

PyObject* import_sandbox_image_body(PyObject*, const Bound& a) {
  std::string reference;
  auto options = options_of(a, "image_reference", reference);
  if (!options || !convert_cas(a, 15, *options)) return nullptr;
  auto sink = sink_of(a[16]);
  return finish("sandbox_image_import",
                import_future(std::move(*options), std::move(reference), sink), sink.get());
}

PyObject* validate_managed_name_body(PyObject*, const Bound& a) {
  auto name = to_text(a[0], "name");
  if (!name) return nullptr;
  if (auto ok = sdk::validate_managed_process_name(*name); !ok) {
    PyErr_SetString(PyExc_ValueError, ok.error().display().c_str());
    return nullptr;
  }
  Py_RETURN_NONE;
}

}  // namespace cloud::py
