// Module initialisation: the single-phase PyInit_weftpatch and the
// registration of the functions and classes.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstdint>

#include "python/binding.hpp"
#include "python/classes.hpp"
#include "python/docstrings.hpp"
#include "python/errors.hpp"
#include "python/functions.hpp"

namespace weftpatch::py {

namespace {

// Passed to PyModule_Create2 as the API version the interpreter compares against its own.
constexpr int kPythonApiVersion = 1013;

// Fast-call entries have a different signature from PyCFunction. They are cast through a plain
// function pointer type, and the interpreter calls them correctly only because the flags in the
// table match their real signature.
template <class F>
PyCFunction as_method(F* function) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

constexpr int kFastKeywords = METH_FASTCALL | METH_KEYWORDS;

// The module functions in registration order.
PyMethodDef g_functions[] = {
    {"resolve_diff", as_method(entry::resolve_diff), kFastKeywords, doc::kResolveDiff},
    {"resolve_diff_and_write_patch", as_method(entry::resolve_diff_and_write_patch), kFastKeywords,
     doc::kResolveDiffAndWritePatch},
    {"create_patch", as_method(entry::create_patch), kFastKeywords, doc::kCreatePatch},
    {"available_patches", as_method(entry::available_patches), kFastKeywords, doc::kAvailablePatches},
    {"inspect_patch_file", as_method(entry::inspect_patch_file), kFastKeywords, doc::kInspectPatchFile},
    {"inspect_patch_bytes", as_method(entry::inspect_patch_bytes), kFastKeywords, doc::kInspectPatchBytes},
    {"read_patch", as_method(entry::read_patch), kFastKeywords, doc::kReadPatch},
    {"read_all_patches", as_method(entry::read_all_patches), kFastKeywords, doc::kReadAllPatches},
    {"read_all_patches_bytes", as_method(entry::read_all_patches_bytes), kFastKeywords,
     doc::kReadAllPatchesBytes},
    {"apply_patch_from_files", as_method(entry::apply_patch_from_files), kFastKeywords, doc::kApplyPatchFromFiles},
    {"apply_patch_from_bytes", as_method(entry::apply_patch_from_bytes), kFastKeywords, doc::kApplyPatchFromBytes},
    {nullptr, nullptr, 0, nullptr},
};

// The classes that are module attributes, in registration order after the
// functions. TensorDelta is reachable only through TensorDiff.changes.
constexpr ClassId kPublicClasses[] = {ClassId::TensorDiff, ClassId::Patch};

// m_methods is left null so that register_module can add each function itself and record it in
// __all__.
PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "weftpatch",
    "Main Python module",
    0,        // no per-module state
    nullptr,  // functions are added as attributes by register_module
    nullptr, nullptr, nullptr, nullptr,
};

// The interpreter that first imported the module; -1 until then. The module
// keeps process-wide state (type objects, the module object), so it cannot
// serve a second interpreter.
std::atomic<std::int64_t> g_interpreter{-1};
// The module object after the first successful initialisation.
PyObject* g_module = nullptr;

// Every C-API call below reports failure with a Python error already set. This turns that into the
// C++ exception that run_entry handles.
void check(bool ok) {
    if (!ok) throw_error_set();
}

// Creates __all__ as an empty list the first time a name is added. PyDict_GetItemWithError returns
// null both for an absent key and for a lookup error, so PyErr_Occurred separates the two cases.
void append_to_all(PyObject* module, PyObject* name) {
    PyObject* dict = PyModule_GetDict(module);  // borrowed
    check(dict != nullptr);
    PyRef key = PyRef::steal(PyUnicode_FromString("__all__"));
    check(static_cast<bool>(key));
    PyObject* all = PyDict_GetItemWithError(dict, key.get());  // borrowed
    // Owns the new list only until the dict holds it. After that, the dict keeps `all` alive.
    PyRef created;
    if (!all) {
        check(!PyErr_Occurred());
        created = PyRef::steal(PyList_New(0));
        check(static_cast<bool>(created));
        check(PyDict_SetItem(dict, key.get(), created.get()) == 0);
        all = created.get();
    }
    check(PyList_Append(all, name) == 0);
}

// Adds the eleven functions first and then the two public classes, so __all__ lists them in that
// order. Each function gets the module as its self and the module's name as its __module__.
void register_module(PyObject* module) {
    PyRef module_name = PyRef::steal(PyModule_GetNameObject(module));
    check(static_cast<bool>(module_name));
    for (PyMethodDef* def = g_functions; def->ml_name; ++def) {
        PyRef function = PyRef::steal(PyCFunction_NewEx(def, module, module_name.get()));
        check(static_cast<bool>(function));
        // The name is read back from the function object, so the attribute and the __all__ entry
        // always match the function's own __name__.
        PyRef name = PyRef::steal(PyObject_GetAttrString(function.get(), "__name__"));
        check(static_cast<bool>(name));
        append_to_all(module, name.get());
        check(PyObject_SetAttr(module, name.get(), function.get()) == 0);
    }
    for (ClassId id : kPublicClasses) {
        PyTypeObject* type = class_type_for_registration(id);
        check(type != nullptr);
        PyRef name = PyRef::steal(PyUnicode_FromString(class_name(id)));
        check(static_cast<bool>(name));
        append_to_all(module, name.get());
        check(PyObject_SetAttr(module, name.get(), reinterpret_cast<PyObject*>(type)) == 0);
    }
}

// Records the first importing interpreter's ID. Example: the main interpreter with ID 0 swaps -1
// for 0 and continues. A later import from ID 0 sees 0 == 0 and continues. An interpreter with ID
// 3 gets back 0 and receives ImportError.
PyRef initialise() {
    const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id == -1) throw_error_set();
    std::int64_t recorded = -1;
    if (!g_interpreter.compare_exchange_strong(recorded, id) && recorded != id) {
        PyErr_SetString(PyExc_ImportError, "weftpatch does not support sub-interpreters: "
                                           "it can be imported by one interpreter per process");
        throw PythonErrorSet{};
    }
    // A repeated initialisation in the same interpreter returns the module built earlier instead
    // of creating new function objects.
    if (g_module) return PyRef::borrow(g_module);
    PyRef module = PyRef::steal(PyModule_Create2(&g_module_def, kPythonApiVersion));
    if (!module) throw_error_set();
    register_module(module.get());  // on failure `module` is released here
    // The global keeps a reference of its own that is never given back. This keeps the module
    // object valid for every later import in this interpreter. If registration fails, g_module
    // stays null, so a later import tries again.
    g_module = PyRef(module).release();
    return module;
}

}  // namespace

}  // namespace weftpatch::py

// initialise runs inside run_entry like every entry point, so its exceptions become the
// interpreter's failed-import return.
PyMODINIT_FUNC PyInit_weftpatch() { return weftpatch::py::run_entry(weftpatch::py::initialise); }
