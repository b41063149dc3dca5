// Entry points of the module functions, in registration order. Each has the
// fast-call-with-keywords signature and runs its body inside `run_entry`
// (errors.hpp); module.cpp lists them in its function table.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace weftpatch::py::entry {

#define WEFTPATCH_FASTCALL_ENTRY(name) \
    PyObject* name(PyObject* module, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames)

WEFTPATCH_FASTCALL_ENTRY(resolve_diff);
WEFTPATCH_FASTCALL_ENTRY(resolve_diff_and_write_patch);
WEFTPATCH_FASTCALL_ENTRY(create_patch);
WEFTPATCH_FASTCALL_ENTRY(available_patches);
WEFTPATCH_FASTCALL_ENTRY(inspect_patch_file);
WEFTPATCH_FASTCALL_ENTRY(inspect_patch_bytes);
WEFTPATCH_FASTCALL_ENTRY(read_patch);
WEFTPATCH_FASTCALL_ENTRY(read_all_patches);
WEFTPATCH_FASTCALL_ENTRY(read_all_patches_bytes);
WEFTPATCH_FASTCALL_ENTRY(apply_patch_from_files);
WEFTPATCH_FASTCALL_ENTRY(apply_patch_from_bytes);

#undef WEFTPATCH_FASTCALL_ENTRY

}  // namespace weftpatch::py::entry
