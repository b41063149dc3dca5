#include "python/classes.hpp"

#include <array>
#include <string>
#include <vector>

namespace weftpatch::py {

namespace {

constexpr std::size_t kClassCount = 3;

std::size_t index_of(ClassId id) { return static_cast<std::size_t>(id); }

// Created on first use, then kept for the life of the process.
std::array<PyTypeObject*, kClassCount> g_types{};

// The stored class docstring of Patch: "Patch(data)\n--\n\n" + body, so the
// interpreter shows "(data)" as the text signature and the body as __doc__.
// It must outlive the type object, which only points at it.
const std::string& patch_class_doc() {
    static const std::string doc =
        "Patch(data)\n--\n\n"
        "Opaque Patch object held in Python. Stores the raw patch bytes and provides\n"
        "convenience methods to inspect and serialize.";
    return doc;
}

template <class T>
void dealloc_instance(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    auto* instance = reinterpret_cast<Instance<T>*>(self);
    instance->value.~T();
    instance->borrow_flag.~atomic();
    type->tp_free(self);
    Py_DECREF(type);  // the reference every heap-type instance holds
}

// The constructor of the classes that Python code cannot instantiate.
PyObject* refusing_new(PyTypeObject* type, PyObject*, PyObject*) {
    return run_entry([&]() -> PyRef {
        std::string message = "No constructor defined for ";
        append_str_or(message, PyRef::steal(PyType_GetName(type)), "<unknown>");
        PyErr_SetString(PyExc_TypeError, message.c_str());
        throw PythonErrorSet{};
    });
}

// Null with the interpreter's exception set on failure.
PyTypeObject* create_type(ClassId id) {
    std::vector<PyType_Slot> slots;
    switch (id) {
        case ClassId::TensorDiff:
            slots.push_back({Py_tp_getset, tensor_diff_getset});
            slots.push_back({Py_tp_new, reinterpret_cast<void*>(refusing_new)});
            slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<TensorDiff>)});
            break;
        case ClassId::TensorDelta:
            slots.push_back({Py_tp_getset, tensor_delta_getset});
            slots.push_back({Py_tp_new, reinterpret_cast<void*>(refusing_new)});
            slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<TensorDelta>)});
            break;
        case ClassId::Patch:
            slots.push_back({Py_tp_methods, patch_methods});
            slots.push_back({Py_tp_new, reinterpret_cast<void*>(patch_new)});
            slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<Bytes>)});
            slots.push_back({Py_tp_doc, const_cast<char*>(patch_class_doc().c_str())});
            break;
    }
    slots.push_back({0, nullptr});

    int basic_size = 0;
    switch (id) {
        case ClassId::TensorDiff: basic_size = static_cast<int>(sizeof(Instance<TensorDiff>)); break;
        case ClassId::TensorDelta: basic_size = static_cast<int>(sizeof(Instance<TensorDelta>)); break;
        case ClassId::Patch: basic_size = static_cast<int>(sizeof(Instance<Bytes>)); break;
    }
    // The dotted name gives the class its __module__; __name__ and
    // __qualname__ stay the bare class name.
    const std::string qualified_name = std::string("weftpatch.") + class_name(id);
    PyType_Spec spec{qualified_name.c_str(), basic_size, 0, Py_TPFLAGS_DEFAULT, slots.data()};
    return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
}

// Creates the type if needed; on failure sets RuntimeError "An error
// occurred while initializing class <name>" caused by the failure.
PyTypeObject* get_or_create(ClassId id) noexcept {
    PyTypeObject*& slot = g_types[index_of(id)];
    if (slot) return slot;
    PyTypeObject* type = nullptr;
    try {
        type = create_type(id);
    } catch (...) {
        set_exception_from_current();
    }
    if (type) {
        slot = type;
        return slot;
    }
    if (!PyErr_Occurred())
        PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    PyRef cause = fetch_exception();
    std::string message = "An error occurred while initializing class ";
    message += class_name(id);
    PyRef error;
    try {
        error = new_exception(PyExc_RuntimeError, message);
    } catch (...) {
        set_exception_from_current();
        return nullptr;
    }
    PyException_SetCause(error.get(), cause.release());
    PyErr_SetObject(PyExc_RuntimeError, error.get());
    return nullptr;
}

}  // namespace

const char* class_name(ClassId id) noexcept {
    switch (id) {
        case ClassId::TensorDiff: return "TensorDiff";
        case ClassId::TensorDelta: return "TensorDelta";
        case ClassId::Patch: return "Patch";
    }
    return "<unknown>";
}

PyTypeObject* class_type_for_registration(ClassId id) noexcept { return get_or_create(id); }

PyTypeObject* class_type(ClassId id) {
    if (PyTypeObject* type = get_or_create(id)) return type;
    PyErr_PrintEx(0);
    throw InternalFailure{std::string("failed to create type object for ") + class_name(id)};
}

}  // namespace weftpatch::py
