// The three classes whose instances hold one native value each: TensorDiff,
// TensorDelta and Patch.
//
// Their type objects are heap types built from type specs on first use
// and kept for the life of the process. They carry the interpreter's default
// flags only: no subclassing, no cyclic GC tracking, no instance dict, no
// weak references. An instance is the object header, the native value and a
// borrow flag; the flag guards the value against re-entrant access (a Python
// callback reaching the same object while the module works on it).
//
// The attribute tables of TensorDiff and TensorDelta (`tensor_diff_getset`,
// `tensor_delta_getset`) and the Patch constructor and methods are defined in
// their own files and only installed here.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstddef>
#include <limits>
#include <new>
#include <type_traits>
#include <utility>

#include "common/bytes.hpp"
#include "diff/tensor_diff.hpp"
#include "python/binding.hpp"
#include "python/errors.hpp"
#include "python/py_handle.hpp"

namespace weftpatch::py {

enum class ClassId { TensorDiff, TensorDelta, Patch };

// Attribute tables, terminated by an entry whose name is null.
extern PyGetSetDef tensor_diff_getset[];
extern PyGetSetDef tensor_delta_getset[];
// Patch: constructor and method table (patch_class.cpp).
extern PyMethodDef patch_methods[];
PyObject* patch_new(PyTypeObject* type, PyObject* args, PyObject* kwargs);

template <class T>
struct Instance {
    PyObject_HEAD
    T value;
    std::atomic<std::size_t> borrow_flag;
};

inline constexpr std::size_t kExclusivelyBorrowed = std::numeric_limits<std::size_t>::max();

// The native value each class holds.
template <class T>
struct ClassOf;
template <>
struct ClassOf<TensorDiff> {
    static constexpr ClassId id = ClassId::TensorDiff;
    static constexpr const char* name = "TensorDiff";
};
template <>
struct ClassOf<TensorDelta> {
    static constexpr ClassId id = ClassId::TensorDelta;
    static constexpr const char* name = "TensorDelta";
};
template <>
struct ClassOf<Bytes> {
    static constexpr ClassId id = ClassId::Patch;
    static constexpr const char* name = "Patch";
};

const char* class_name(ClassId id) noexcept;

// The type object for the module's registration: null with RuntimeError
// "An error occurred while initializing class <name>" set (the underlying
// failure as its __cause__) when it cannot be created.
PyTypeObject* class_type_for_registration(ClassId id) noexcept;

// The type object for use inside a call. If it cannot be created, the
// RuntimeError above is printed to standard error and the call ends in the
// internal failure "failed to create type object for <name>".
PyTypeObject* class_type(ClassId id);
inline PyTypeObject* tensor_delta_type() { return class_type(ClassId::TensorDelta); }

// A new instance of `type` (the class of T or, for a constructor, the type
// being called) holding `value`, borrow flag free. If allocation fails the
// value is released and the interpreter's exception raised.
template <class T>
PyRef allocate_instance(PyTypeObject* type, T&& value) {
    allocfunc alloc = type->tp_alloc ? type->tp_alloc : PyType_GenericAlloc;
    PyRef object = PyRef::steal(alloc(type, 0));
    if (!object) throw_error_set();
    auto* instance = reinterpret_cast<Instance<std::remove_cvref_t<T>>*>(object.get());
    ::new (static_cast<void*>(&instance->value)) std::remove_cvref_t<T>(std::forward<T>(value));
    ::new (static_cast<void*>(&instance->borrow_flag)) std::atomic<std::size_t>(0);
    return object;
}

template <class T>
PyRef create_instance(T value) {
    return allocate_instance(class_type(ClassOf<T>::id), std::move(value));
}
inline PyRef create_tensor_diff_object(TensorDiff value) { return create_instance(std::move(value)); }
inline PyRef create_tensor_delta_object(TensorDelta value) { return create_instance(std::move(value)); }
inline PyRef create_patch_object(Bytes value) { return create_instance(std::move(value)); }

// True when `obj` is an instance of the class of T (or of a subtype).
template <class T>
bool is_instance_of(PyObject* obj) {
    return PyObject_TypeCheck(obj, class_type(ClassOf<T>::id)) != 0;
}

// A shared borrow: read access to the value until destroyed.
template <class T>
class SharedBorrow {
public:
    explicit SharedBorrow(Instance<T>* instance) noexcept : instance_(instance) {}
    SharedBorrow(SharedBorrow&& other) noexcept : instance_(std::exchange(other.instance_, nullptr)) {}
    SharedBorrow(const SharedBorrow&) = delete;
    SharedBorrow& operator=(const SharedBorrow&) = delete;
    SharedBorrow& operator=(SharedBorrow&&) = delete;
    ~SharedBorrow() {
        if (instance_) instance_->borrow_flag.fetch_sub(1, std::memory_order_acq_rel);
    }
    const T& operator*() const noexcept { return instance_->value; }
    const T* operator->() const noexcept { return &instance_->value; }

private:
    Instance<T>* instance_;
};

// The exclusive borrow: write access to the value until destroyed.
template <class T>
class ExclusiveBorrow {
public:
    explicit ExclusiveBorrow(Instance<T>* instance) noexcept : instance_(instance) {}
    ExclusiveBorrow(ExclusiveBorrow&& other) noexcept : instance_(std::exchange(other.instance_, nullptr)) {}
    ExclusiveBorrow(const ExclusiveBorrow&) = delete;
    ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;
    ExclusiveBorrow& operator=(ExclusiveBorrow&&) = delete;
    ~ExclusiveBorrow() {
        if (instance_) instance_->borrow_flag.store(0, std::memory_order_release);
    }
    T& operator*() const noexcept { return instance_->value; }
    T* operator->() const noexcept { return &instance_->value; }

private:
    Instance<T>* instance_;
};

// Takes a shared borrow of an object already known to be an instance (an
// attribute getter, whose object the interpreter has checked): RuntimeError
// "Already mutably borrowed" while an exclusive borrow is held.
template <class T>
SharedBorrow<T> borrow_shared_unchecked(PyObject* obj) {
    auto* instance = reinterpret_cast<Instance<T>*>(obj);
    std::size_t current = instance->borrow_flag.load(std::memory_order_acquire);
    for (;;) {
        if (current == kExclusivelyBorrowed) {
            PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
            throw PythonErrorSet{};
        }
        if (instance->borrow_flag.compare_exchange_weak(current, current + 1, std::memory_order_acq_rel,
                                                        std::memory_order_acquire))
            return SharedBorrow<T>(instance);
    }
}

// Checks that `obj` is an instance of the class of T ("'<type>' object cannot
// be converted to '<class>'"), then takes a shared borrow.
template <class T>
SharedBorrow<T> borrow_shared(PyObject* obj) {
    if (!is_instance_of<T>(obj)) raise_conversion_error(obj, ClassOf<T>::name);
    return borrow_shared_unchecked<T>(obj);
}

// Checks the instance as above, then takes the exclusive borrow: RuntimeError
// "Already borrowed" while any borrow is held.
template <class T>
ExclusiveBorrow<T> borrow_exclusive(PyObject* obj) {
    if (!is_instance_of<T>(obj)) raise_conversion_error(obj, ClassOf<T>::name);
    auto* instance = reinterpret_cast<Instance<T>*>(obj);
    std::size_t expected = 0;
    if (!instance->borrow_flag.compare_exchange_strong(expected, kExclusivelyBorrowed, std::memory_order_acq_rel,
                                                       std::memory_order_acquire)) {
        PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
        throw PythonErrorSet{};
    }
    return ExclusiveBorrow<T>(instance);
}

}  // namespace weftpatch::py
