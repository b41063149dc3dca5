// The Patch class: an opaque holder of the bytes of one whole patch file. It
// never checks what it stores; only `inspect` parses the bytes.
#include "python/binding.hpp"
#include "python/classes.hpp"
#include "python/docstrings.hpp"
#include "python/patch_reading.hpp"

namespace weftpatch::py {

namespace {

constexpr const char* kDataParams[] = {"data"};
// Used by patch_new, which receives the classic args tuple and kwargs dict rather than the
// fast-call arrays.
constexpr ArgSpec kNewSpec{"__new__", "Patch", kDataParams, 1};
constexpr ArgSpec kFromBytesSpec{"from_bytes", "Patch", kDataParams, 1};

// Each call returns a new bytes object copied from the stored bytes. The shared borrow is held
// only while that copy is made.
PyObject* patch_to_bytes(PyObject* self, PyObject*) {
    return run_entry([&] {
        SharedBorrow<Bytes> stored = borrow_shared<Bytes>(self);
        return make_bytes(view_of(*stored));
    });
}

// A static method that builds a Patch from the given bytes through create_patch_object, without
// calling patch_new.
PyObject* patch_from_bytes(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return run_entry([&] {
        auto bound = bind_fast<1>(kFromBytesSpec, args, nargsf, kwnames);
        Bytes data = bytes_arg("data", bound[0]);
        return create_patch_object(std::move(data));
    });
}

// The inner lambda ends the borrow of the stored bytes before the error is raised or any Python
// object is built. A parse failure raises OSError with the "open patch bytes error: " prefix.
PyObject* patch_inspect(PyObject* self, PyObject*) {
    return run_entry([&] {
        auto summary = [&] {
            SharedBorrow<Bytes> stored = borrow_shared<Bytes>(self);
            return inspect_patch_bytes_native(*stored);  // a copy: the inspection consumes its bytes
        }();
        if (!summary) raise(summary.error());
        return summary_to_python(std::move(*summary));
    });
}

}  // namespace

PyObject* patch_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return run_entry([&] {
        auto bound = bind_tuple<1>(kNewSpec, args, kwargs);
        Bytes data = bytes_arg("data", bound[0]);
        return allocate_instance(type, std::move(data));
    });
}

// from_bytes uses the fast-call signature, so it needs the same cast as the module functions.
// METH_STATIC lets it be called on the class itself.
PyMethodDef patch_methods[] = {
    {"to_bytes", patch_to_bytes, METH_NOARGS, doc::kPatchToBytes},
    {"from_bytes", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(patch_from_bytes)),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC, doc::kPatchFromBytes},
    {"inspect", patch_inspect, METH_NOARGS, doc::kPatchInspect},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace weftpatch::py
