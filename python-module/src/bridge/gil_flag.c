// Whether some thread holds the GIL, read without taking it. CPython has no
// public call for this, so it is read from the runtime's own state, on the
// versions whose layout is known; elsewhere there is no flag.
#define Py_BUILD_CORE 1
#include <Python.h>

#include "bridge/gil_flag.h"

#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000
#include "internal/pycore_runtime.h"

const int* cloud_py_gil_locked_flag(void) {
  return (const int*)&_PyRuntime.ceval.gil.locked._value;
}
#else
const int* cloud_py_gil_locked_flag(void) { return NULL; }
#endif
