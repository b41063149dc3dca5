// Binding call arguments to parameters, and converting them.
//
// Every callable is described by an `ArgSpec`. One binder serves both calling
// conventions (fast call: vector + keyword names; classic: tuple + dict) with
// the same checks in the same order and the same texts:
//   "<display> takes <N> positional arguments but <M> were given"
//   "<display> takes from <R> to <N> positional arguments but <M> were given"
//   "<display> got multiple values for argument '<name>'"
//   "<display> got an unexpected keyword argument '<name>'"
//   "<display> missing <K> required positional argument(s): 'a', 'b', and 'c'"
// where <display> is "name()" or "Class.name()".
//
// Conversions throw PythonErrorSet (errors.hpp) with the exception set. The
// conversion TypeError reads "'<type>' object cannot be converted to
// '<target>'"; the <target> words are the Python names of the expected types:
//   text parameters         -> kTargetStr       "str"
//   boolean parameters      -> kTargetBool      "bool"
//   dict values             -> kTargetDict      "dict"
//   timedelta differences   -> kTargetTimedelta "timedelta"
//   byte/shape sequences    -> kTargetSequence  "Sequence"
// A str handed to a byte or shape parameter is refused with kStrToListText.
//
// `convert_arg(name, ...)` applies the naming rule: a conversion failure whose
// type is exactly TypeError becomes TypeError "argument '<name>': <text>"
// keeping the original's __cause__; any other exception passes unchanged.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>
#include <utility>

#include "common/bytes.hpp"
#include "python/errors.hpp"
#include "python/py_handle.hpp"

namespace weftpatch::py {

inline constexpr const char* kTargetStr = "str";
inline constexpr const char* kTargetBool = "bool";
inline constexpr const char* kTargetDict = "dict";
inline constexpr const char* kTargetTimedelta = "timedelta";
inline constexpr const char* kTargetSequence = "Sequence";
inline constexpr const char* kStrToListText = "a str cannot be extracted into a list";
inline constexpr const char* kOutOfRangeText = "out of range integral type conversion attempted";

// One callable's parameters. Every parameter is positional-or-keyword; the
// first `required` have no default.
struct ArgSpec {
    const char* name;        // "inspect_patch_file", "__new__"
    const char* class_name;  // "Patch" for methods and constructors, else null
    std::span<const char* const> params;
    std::size_t required;
};

// The bound arguments: borrowed references in parameter order, null where a
// parameter was not given (only optional ones can be left so).
template <std::size_t N>
using BoundArgs = std::array<PyObject*, N>;

// Fast call: `args` holds the positional arguments (their count in
// PyVectorcall_NArgs(nargsf)) followed by the values of `kwnames`.
void bind_fast_into(const ArgSpec& spec, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames,
                    std::span<PyObject*> out);
// Classic call: positional tuple and keyword dict (may be null).
void bind_tuple_into(const ArgSpec& spec, PyObject* args, PyObject* kwargs, std::span<PyObject*> out);

template <std::size_t N>
BoundArgs<N> bind_fast(const ArgSpec& spec, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    BoundArgs<N> out{};
    bind_fast_into(spec, args, nargsf, kwnames, out);
    return out;
}

template <std::size_t N>
BoundArgs<N> bind_tuple(const ArgSpec& spec, PyObject* args, PyObject* kwargs) {
    BoundArgs<N> out{};
    bind_tuple_into(spec, args, kwargs, out);
    return out;
}

// "'<type>' object cannot be converted to '<target>'" as a pending TypeError.
[[noreturn]] void raise_conversion_error(PyObject* obj, std::string_view target);

// str or str subclass -> UTF-8 copy. A lone surrogate raises the
// interpreter's UnicodeEncodeError.
std::string to_text(PyObject* obj);

// Any sequence of integers 0..255 other than a str -> new byte array. Exact
// bytes and bytearray objects and one-dimensional C-contiguous memoryviews of
// unsigned bytes are copied in one step (item-by-item iteration would give
// the very same bytes); everything else is iterated once, item by item.
Bytes to_byte_array(PyObject* obj);

// Exactly True or False, or a numpy boolean through its truth conversion.
bool to_bool(PyObject* obj);

// Shared steps of the sequence conversions (bytes here, shapes elsewhere):
// refuses a str, checks the sequence protocol, reads the length as a capacity
// hint (0 when it cannot be read), and returns an iterator.
struct SequenceIteration {
    PyRef iterator;
    std::size_t length_hint;
};
SequenceIteration begin_sequence_conversion(PyObject* obj);

// Re-raises the pending conversion failure under the naming rule.
[[noreturn]] void rethrow_named(const char* name);

// Runs `convert(obj)` under the naming rule for parameter `name`.
template <class F>
auto convert_arg(const char* name, PyObject* obj, F&& convert) {
    try {
        return std::forward<F>(convert)(obj);
    } catch (const PythonErrorSet&) {
        rethrow_named(name);
    }
}

inline std::string text_arg(const char* name, PyObject* obj) { return convert_arg(name, obj, to_text); }
inline Bytes bytes_arg(const char* name, PyObject* obj) { return convert_arg(name, obj, to_byte_array); }
inline bool bool_arg(const char* name, PyObject* obj) { return convert_arg(name, obj, to_bool); }

// Result builders. A failure here can only be exhausted memory. By default
// it is an internal failure "Python API call failed" (errors.hpp); the apply
// functions pass the interpreter's own exception (MemoryError) on instead,
// since a rebuilt tensor may well be too large to copy into a bytes object.
enum class OnBuildFailure { InternalFailure, PassOn };

// Takes over `object`, the result of an interpreter call that builds a value
// (null when it failed).
PyRef built(PyObject* object, OnBuildFailure on_failure = OnBuildFailure::InternalFailure);

PyRef make_str(std::string_view text, OnBuildFailure on_failure = OnBuildFailure::InternalFailure);
PyRef make_bytes(ByteView data, OnBuildFailure on_failure = OnBuildFailure::InternalFailure);
PyRef make_uint(unsigned long long value, OnBuildFailure on_failure = OnBuildFailure::InternalFailure);
PyRef make_bool(bool value);
// Items to be filled with list_set.
PyRef make_list(Py_ssize_t size, OnBuildFailure on_failure = OnBuildFailure::InternalFailure);
void list_set(PyObject* list, Py_ssize_t index, PyRef item);
// A tensor shape as a list of int.
PyRef make_shape_list(const std::vector<std::size_t>& shape,
                      OnBuildFailure on_failure = OnBuildFailure::InternalFailure);

// A tuple taking over `items` in order.
template <class... Refs>
PyRef make_tuple_or(OnBuildFailure on_failure, Refs... items) {
    PyRef tuple = built(PyTuple_New(static_cast<Py_ssize_t>(sizeof...(items))), on_failure);
    Py_ssize_t index = 0;
    (PyTuple_SET_ITEM(tuple.get(), index++, items.release()), ...);
    return tuple;
}
template <class... Refs>
PyRef make_tuple(Refs... items) {
    return make_tuple_or(OnBuildFailure::InternalFailure, std::move(items)...);
}

}  // namespace weftpatch::py
