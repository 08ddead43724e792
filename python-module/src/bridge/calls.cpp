#include "bridge/calls.h"

#include "bridge/once.h"

namespace cloud::py {
namespace {

PyOnceCell g_get_running_loop;

PyObject* get_running_loop_function() {
  return g_get_running_loop.get([]() -> PyObject* {
    Owned asyncio = Owned::steal(PyImport_ImportModule("asyncio"));
    if (!asyncio) return nullptr;
    return PyObject_GetAttrString(asyncio.get(), "get_running_loop");
  });
}

// True when future.cancelled(); an error of that call is printed and counts
// as not cancelled.
bool future_cancelled(PyObject* future) {
  Owned r = Owned::steal(PyObject_CallMethod(future, "cancelled", nullptr));
  if (!r) {
    PyErr_Print();
    return false;
  }
  int truth = PyObject_IsTrue(r.get());
  if (truth < 0) {
    PyErr_Print();
    return false;
  }
  return truth == 1;
}

void drop_signal(PyObject* capsule) {
  delete static_cast<std::shared_ptr<CancelSignal>*>(PyCapsule_GetPointer(capsule, "cancel"));
}

// future.add_done_callback target: a cancelled future fires the signal.
PyObject* on_future_done(PyObject* capsule, PyObject* future) {
  return fault_barrier([&]() -> PyObject* {
    auto* signal =
        static_cast<std::shared_ptr<CancelSignal>*>(PyCapsule_GetPointer(capsule, "cancel"));
    if (signal == nullptr) return nullptr;
    if (future_cancelled(future)) (*signal)->fire();
    Py_RETURN_NONE;
  });
}

// Runs on the event loop's thread: (future, setter, value).
PyObject* complete_on_loop(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return fault_barrier([&]() -> PyObject* {
    if (nargs != 3) {
      PyErr_SetString(PyExc_TypeError, "completion takes (future, setter, value)");
      return nullptr;
    }
    if (future_cancelled(args[0])) Py_RETURN_NONE;
    return PyObject_CallOneArg(args[1], args[2]);
  });
}

PyMethodDef g_done_def = {"_future_done", reinterpret_cast<PyCFunction>(&on_future_done), METH_O,
                          nullptr};
PyMethodDef g_complete_def = {"_complete_future",
                              reinterpret_cast<PyCFunction>(
                                  reinterpret_cast<void (*)()>(&complete_on_loop)),
                              METH_FASTCALL, nullptr};
PyOnceCell g_completer;

}  // namespace

void CancelSignal::on_cancel(std::function<void()> action) {
  std::unique_lock lock(mutex_);
  if (fired_.load(std::memory_order_acquire)) {
    lock.unlock();
    action();
    return;
  }
  action_ = std::move(action);
}

void CancelSignal::fire() {
  std::function<void()> action;
  {
    std::lock_guard lock(mutex_);
    if (fired_.exchange(true, std::memory_order_acq_rel)) return;
    action = std::move(action_);
  }
  if (action) action();
}

void FutureSlot::complete(PyObject* value_raw, PyObject* exc_raw) {
  Owned value = Owned::steal(value_raw);
  Owned exc = Owned::steal(exc_raw);
  PyObject* future = future_.get();
  if (!value && !exc) {
    // Building the result failed: deliver that failure instead.
    PyObject* type = nullptr;
    PyObject* v = nullptr;
    PyObject* tb = nullptr;
    PyErr_Fetch(&type, &v, &tb);
    PyErr_NormalizeException(&type, &v, &tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    exc = Owned::steal(v);
    if (!exc) return;
  }
  if (future_cancelled(future)) return;
  Owned setter = Owned::steal(PyObject_GetAttrString(future, value ? "set_result" : "set_exception"));
  if (!setter) {
    PyErr_Print();
    return;
  }
  PyObject* completer = g_completer.get([] { return PyCFunction_New(&g_complete_def, nullptr); });
  if (completer == nullptr) {
    PyErr_Print();
    return;
  }
  Owned call_soon = Owned::steal(PyObject_GetAttrString(loop_.get(), "call_soon_threadsafe"));
  if (!call_soon) {
    PyErr_Print();
    return;
  }
  Owned args = Owned::steal(
      PyTuple_Pack(4, completer, future, setter.get(), value ? value.get() : exc.get()));
  Owned kwargs = Owned::steal(PyDict_New());
  if (!args || !kwargs || PyDict_SetItemString(kwargs.get(), "context", Py_None) < 0) {
    PyErr_Print();
    return;
  }
  Owned handle = Owned::steal(PyObject_Call(call_soon.get(), args.get(), kwargs.get()));
  if (!handle) PyErr_Print();  // e.g. the loop is closed: the result is dropped
}

AwaitableParts prepare_awaitable() {
  AwaitableParts parts;
  PyObject* get_loop = get_running_loop_function();
  if (get_loop == nullptr) return parts;
  Owned loop = Owned::steal(PyObject_CallNoArgs(get_loop));
  if (!loop) return parts;  // asyncio's RuntimeError: no running event loop
  Owned context = Owned::steal(PyContext_CopyCurrent());
  if (!context) return parts;
  Owned future = Owned::steal(PyObject_CallMethod(loop.get(), "create_future", nullptr));
  if (!future) return parts;
  auto cancel = std::make_shared<CancelSignal>();
  Owned capsule = Owned::steal(
      PyCapsule_New(new std::shared_ptr<CancelSignal>(cancel), "cancel", &drop_signal));
  if (!capsule) return parts;
  Owned callback = Owned::steal(PyCFunction_New(&g_done_def, capsule.get()));
  if (!callback) return parts;
  Owned added =
      Owned::steal(PyObject_CallMethod(future.get(), "add_done_callback", "O", callback.get()));
  if (!added) return parts;
  parts.slot = std::make_shared<FutureSlot>(LaneRef::steal(loop.release()),
                                            LaneRef::borrow(future.get()),
                                            LaneRef::steal(context.release()));
  parts.cancel = std::move(cancel);
  parts.future = std::move(future);
  return parts;
}

}  // namespace cloud::py
