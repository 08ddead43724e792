#pragma once
// See gil_flag.c.
#ifdef __cplusplus
extern "C" {
#endif

// The GIL's "locked" word (read it atomically), or null where it cannot be read.
const int* cloud_py_gil_locked_flag(void);

#ifdef __cplusplus
}
#endif
