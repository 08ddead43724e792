#include "bridge/calls.h"

#include <new>
#include <vector>

#include "bridge/once.h"

namespace cloud::py {
namespace {

// Interned attribute names: the per-call lookups go through the type's
// method cache without building a string each time.
PyObject* name(PyOnceCell& cell, const char* text) {
  return cell.get([text] { return PyUnicode_InternFromString(text); });
}
PyOnceCell g_cancelled, g_create_future, g_add_done_callback, g_remove_done_callback,
    g_set_result, g_set_exception, g_call_soon_threadsafe, g_context_kwnames;

PyObject* context_kwnames() {
  return g_context_kwnames.get([]() -> PyObject* { return Py_BuildValue("(s)", "context"); });
}

PyOnceCell g_get_running_loop;

PyObject* get_running_loop_function() {
  return g_get_running_loop.get([]() -> PyObject* {
    Owned asyncio = Owned::steal(PyImport_ImportModule("asyncio"));
    if (!asyncio) return nullptr;
    return PyObject_GetAttrString(asyncio.get(), "get_running_loop");
  });
}

// method(self, args...) through the interned name.
template <class... Args>
PyObject* call_method(PyObject* self, PyObject* method_name, Args... args) {
  PyObject* argv[] = {self, args...};
  return PyObject_VectorcallMethod(method_name, argv,
                                   (sizeof...(Args) + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

// Errors here reach no caller. They are reported with PyErr_WriteUnraisable,
// never PyErr_Print: that one keeps the error in sys.last_*, whose traceback
// holds the frames it passed and so the results they were handed (a taken
// message would never go back), and it exits the process on SystemExit.

// The truth of self.method(); an error of the call is reported and counts as
// false.
bool reported_truth(PyObject* self, PyOnceCell& cell, const char* method_name) {
  PyObject* method = name(cell, method_name);
  if (method == nullptr) {
    PyErr_WriteUnraisable(self);
    return false;
  }
  PyObject* r = call_method(self, method);
  if (r == nullptr) {
    PyErr_WriteUnraisable(self);
    return false;
  }
  if (r == Py_True || r == Py_False) {
    Py_DECREF(r);
    return r == Py_True;
  }
  int truth = PyObject_IsTrue(r);
  Py_DECREF(r);
  if (truth < 0) {
    PyErr_WriteUnraisable(self);
    return false;
  }
  return truth == 1;
}

bool future_cancelled(PyObject* future) { return reported_truth(future, g_cancelled, "cancelled"); }

PyOnceCell g_is_closed, g_cancel;

bool loop_closed(PyObject* loop) { return reported_truth(loop, g_is_closed, "is_closed"); }

// The future's done-callback: a cancelled future fires the task's signal.
// One small object per call, holding only the signal.
struct CancelForward {
  PyObject_HEAD
  std::shared_ptr<CancelSignal> signal;
};

PyObject* cancel_forward_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  return fault_barrier([&]() -> PyObject* {
    PyObject* future = nullptr;
    if ((kwargs != nullptr && PyDict_GET_SIZE(kwargs) != 0) ||
        !PyArg_UnpackTuple(args, "_cancel_forward", 1, 1, &future)) {
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "takes only the future");
      return nullptr;
    }
    auto* forward = reinterpret_cast<CancelForward*>(self);
    if (forward->signal && future_cancelled(future)) forward->signal->fire();
    Py_RETURN_NONE;
  });
}

void cancel_forward_dealloc(PyObject* self) {
  auto* forward = reinterpret_cast<CancelForward*>(self);
  forward->signal.~shared_ptr();
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyType_Slot g_cancel_forward_slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(&cancel_forward_call)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&cancel_forward_dealloc)},
    {0, nullptr},
};
PyType_Spec g_cancel_forward_spec = {"_cloud_sdk._CancelForward", sizeof(CancelForward), 0,
                                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                                     g_cancel_forward_slots};
PyOnceCell g_cancel_forward_type;

PyObject* new_cancel_forward(const std::shared_ptr<CancelSignal>& signal) {
  auto* type = reinterpret_cast<PyTypeObject*>(
      g_cancel_forward_type.get([] { return PyType_FromSpec(&g_cancel_forward_spec); }));
  if (type == nullptr) return nullptr;
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  new (&reinterpret_cast<CancelForward*>(self)->signal) std::shared_ptr<CancelSignal>(signal);
  return self;
}

// Completions queued on the lane for one loop: a flat list of
// (future, done-callback, is-exception, value, taken) groups; `taken` is a
// capsule of the Unclaimed behind the value, or None.
constexpr Py_ssize_t kGroup = 5;
constexpr const char* kTakenCapsule = "_cloud_sdk._taken";

void drop_taken(PyObject* capsule) {
  delete static_cast<Unclaimed*>(PyCapsule_GetPointer(capsule, kTakenCapsule));
}

// Null with the error set on failure; `taken` is dropped then (given back).
PyObject* taken_capsule(std::unique_ptr<Unclaimed>& taken) {
  if (!taken) return Py_NewRef(Py_None);
  PyObject* capsule = PyCapsule_New(taken.get(), kTakenCapsule, &drop_taken);
  if (capsule != nullptr) taken.release();
  return capsule;
}
struct Queued {
  Owned loop;
  Owned items;
};
// Lane only (GIL held); never destroyed, so no reference is dropped at exit.
std::vector<Queued>& queued() {
  static auto* q = new std::vector<Queued>();
  return *q;
}

// Runs on the event loop's thread with one loop's share of a lane batch.
// Each future still pending gets its outcome; its done-callback is removed
// first, so finishing it schedules no cancellation check. A taken value is
// claimed only once its future holds it; a cancelled future's goes back when
// the list is dropped. A failure of one
// future does not hold back the others; the first is raised (the loop reports
// it like any failing callback), later ones are reported as unraisable.
PyObject* complete_on_loop(PyObject*, PyObject* items) {
  return fault_barrier([&]() -> PyObject* {
    if (!PyList_CheckExact(items) || PyList_GET_SIZE(items) % kGroup != 0) {
      PyErr_SetString(PyExc_TypeError, "completion takes the queued completions");
      return nullptr;
    }
    PyObject* remove = name(g_remove_done_callback, "remove_done_callback");
    PyObject* set_result = name(g_set_result, "set_result");
    PyObject* set_exception = name(g_set_exception, "set_exception");
    if (remove == nullptr || set_result == nullptr || set_exception == nullptr) return nullptr;
    Owned keep = Owned::borrow(items);
    PyObject* first_type = nullptr;
    PyObject* first_value = nullptr;
    PyObject* first_tb = nullptr;
    const Py_ssize_t n = PyList_GET_SIZE(items);
    for (Py_ssize_t i = 0; i + kGroup <= n; i += kGroup) {
      PyObject* future = PyList_GET_ITEM(items, i);
      if (future_cancelled(future)) continue;
      Owned removed = Owned::steal(call_method(future, remove, PyList_GET_ITEM(items, i + 1)));
      Owned set;
      if (removed) {
        PyObject* setter = PyList_GET_ITEM(items, i + 2) == Py_True ? set_exception : set_result;
        set = Owned::steal(call_method(future, setter, PyList_GET_ITEM(items, i + 3)));
      }
      if (set) {
        PyObject* taken = PyList_GET_ITEM(items, i + 4);
        if (PyCapsule_CheckExact(taken))
          static_cast<Unclaimed*>(PyCapsule_GetPointer(taken, kTakenCapsule))->claim();
        continue;
      }
      if (first_type == nullptr) {
        PyErr_Fetch(&first_type, &first_value, &first_tb);
        if (first_type == nullptr) first_type = Py_NewRef(PyExc_SystemError);
      } else {
        PyErr_WriteUnraisable(future);
      }
    }
    if (first_type != nullptr) {
      PyErr_Restore(first_type, first_value, first_tb);
      return nullptr;
    }
    Py_RETURN_NONE;
  });
}

PyMethodDef g_complete_def = {"_complete_futures", &complete_on_loop, METH_O, nullptr};
PyOnceCell g_completer;

// End of a lane batch: each loop gets its completions with one
// call_soon_threadsafe (one wake-up of the loop). Completions for a loop that
// is closed can never run: they are dropped here, silently, and a value they
// took goes back at once.
void hand_over_completions() {
  std::vector<Queued> batch;
  batch.swap(queued());
  PyObject* completer = g_completer.get([] { return PyCFunction_New(&g_complete_def, nullptr); });
  PyObject* call_soon = name(g_call_soon_threadsafe, "call_soon_threadsafe");
  if (completer == nullptr || call_soon == nullptr) {
    PyErr_WriteUnraisable(nullptr);
    return;
  }
  for (auto& q : batch) {
    Owned handle = Owned::steal(call_method(q.loop.get(), call_soon, completer, q.items.get()));
    if (!handle) {
      PyObject* type = nullptr;
      PyObject* value = nullptr;
      PyObject* tb = nullptr;
      PyErr_Fetch(&type, &value, &tb);
      if (loop_closed(q.loop.get())) {
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(tb);
      } else {
        PyErr_Restore(type, value, tb);
        PyErr_WriteUnraisable(q.loop.get());
      }
      continue;
    }
    // Closed by its own thread while this one was queued: close() may have
    // cleared the ready queue before the handle went in. Cancelling the
    // handle lets go of the completions.
    if (loop_closed(q.loop.get())) {
      PyObject* cancel = name(g_cancel, "cancel");
      Owned cancelled = Owned::steal(cancel ? call_method(handle.get(), cancel) : nullptr);
      if (!cancelled) PyErr_WriteUnraisable(handle.get());
    }
  }
}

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

void FutureSlot::complete(PyObject* value_raw, PyObject* exc_raw, std::unique_ptr<Unclaimed> taken) {
  Owned value = Owned::steal(value_raw);
  Owned exc = Owned::steal(exc_raw);
  // Taken over here, so they are dropped now (GIL held) rather than posted.
  Owned loop = Owned::steal(loop_.release());
  Owned future = Owned::steal(future_.release());
  Owned callback = Owned::steal(callback_.release());
  Owned context = Owned::steal(context_.release());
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
  if (!loop || !future || !callback) return;  // completed once already
  if (future_cancelled(future.get())) return;
  auto& all = queued();
  Queued* q = nullptr;
  for (auto& each : all) {
    if (each.loop.get() == loop.get()) q = &each;
  }
  if (q == nullptr) {
    Owned items = Owned::steal(PyList_New(0));
    if (!items) {
      PyErr_WriteUnraisable(future.get());
      return;
    }
    q = &all.emplace_back(Queued{std::move(loop), std::move(items)});
  }
  PyObject* list = q->items.get();
  Owned capsule = Owned::steal(taken_capsule(taken));
  if (!capsule || PyList_Append(list, future.get()) < 0 || PyList_Append(list, callback.get()) < 0 ||
      PyList_Append(list, exc ? Py_True : Py_False) < 0 ||
      PyList_Append(list, exc ? exc.get() : value.get()) < 0 ||
      PyList_Append(list, capsule.get()) < 0) {
    // Keep the list whole: drop this completion's partial group.
    Py_ssize_t n = PyList_GET_SIZE(list);
    PyList_SetSlice(list, n - n % kGroup, n, nullptr);
    PyErr_WriteUnraisable(future.get());
    return;
  }
  if (!at_end_of_lane_batch(&hand_over_completions)) hand_over_completions();
}

AwaitableParts prepare_awaitable() {
  AwaitableParts parts;
  // The lane completes futures with the main interpreter's thread state, and
  // the loop, future and callback would outlive a sub-interpreter that ends
  // while its call runs.
  if (!in_main_interpreter()) {
    PyErr_SetString(PyExc_RuntimeError, "awaitable calls need the main interpreter");
    return parts;
  }
  PyObject* get_loop = get_running_loop_function();
  PyObject* create_future = name(g_create_future, "create_future");
  PyObject* add_done_callback = name(g_add_done_callback, "add_done_callback");
  PyObject* kwnames = context_kwnames();
  if (get_loop == nullptr || create_future == nullptr || add_done_callback == nullptr ||
      kwnames == nullptr) {
    return parts;
  }
  Owned loop = Owned::steal(PyObject_CallNoArgs(get_loop));
  if (!loop) return parts;  // asyncio's RuntimeError: no running event loop
  Owned context = Owned::steal(PyContext_CopyCurrent());
  if (!context) return parts;
  Owned future = Owned::steal(call_method(loop.get(), create_future));
  if (!future) return parts;
  auto cancel = std::make_shared<CancelSignal>();
  Owned callback = Owned::steal(new_cancel_forward(cancel));
  if (!callback) return parts;
  // add_done_callback(callback, context=context): the copy made above serves
  // instead of a second one.
  PyObject* argv[] = {future.get(), callback.get(), context.get()};
  Owned added = Owned::steal(PyObject_VectorcallMethod(
      add_done_callback, argv, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
  if (!added) return parts;
  parts.slot = std::make_shared<FutureSlot>(
      LaneRef::steal(loop.release()), LaneRef::borrow(future.get()),
      LaneRef::steal(callback.release()), LaneRef::steal(context.release()));
  parts.cancel = std::move(cancel);
  parts.future = std::move(future);
  return parts;
}

}  // namespace cloud::py
