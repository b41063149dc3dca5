/*
 * Binds Python call arguments to the parameters an ArgSpec describes, and converts bound values to
 * native ones or native results back to Python objects. Both entry points gather their positional
 * arguments into a span and their keywords into name/value pairs, then hand them to bind_common,
 * which fills `out` with borrowed references or raises the TypeError. Failures always leave the
 * exception pending and then throw PythonErrorSet. rethrow_named can later prefix an exact
 * TypeError with the parameter name. The builders wrap new references in PyRef and, on a null
 * result, either pass the interpreter's exception on or report an internal failure.
 */
#include "python/binding.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

namespace weftpatch::py {

namespace {

// Yields "Patch.__new__()" when a class name is set, or "inspect_patch_file()" when it is null.
std::string display_name(const ArgSpec& spec) {
    std::string name;
    if (spec.class_name) {
        name += spec.class_name;
        name += '.';
    }
    name += spec.name;
    name += "()";
    return name;
}

// The exception is set before the throw, so it is already pending when PythonErrorSet reaches the
// entry point.
[[noreturn]] void raise_type_error(const std::string& message) {
    PyErr_SetString(PyExc_TypeError, message.c_str());
    throw PythonErrorSet{};
}

// The text of a keyword name for a message; keyword names are str in
// practice, but anything else is shown through str() rather than crashing.
std::string keyword_text(PyObject* key) {
    PyRef text = PyRef::steal(PyObject_Str(key));
    Py_ssize_t size = 0;
    const char* utf8 = text ? PyUnicode_AsUTF8AndSize(text.get(), &size) : nullptr;
    // If str() or the UTF-8 conversion fails, that exception stays pending and is thrown in place
    // of the unexpected-keyword TypeError.
    if (!utf8) throw_error_set();
    return std::string(utf8, static_cast<std::size_t>(size));
}

// Both pointers are borrowed from the caller's kwnames tuple and args vector, or from the keyword
// dict.
struct KeywordArg {
    PyObject* name;
    PyObject* value;
};

// The rules shared by both calling conventions, in their fixed order: too
// many positionals; then each keyword in the order given (duplicate before
// unknown); then the missing required parameters.
void bind_common(const ArgSpec& spec, std::span<PyObject* const> positional, std::span<const KeywordArg> keywords,
                 std::span<PyObject*> out) {
    // `out` must hold at least n entries, because positionals and matched keyword indexes below n
    // are written into it.
    const std::size_t n = spec.params.size();
    const std::size_t given = positional.size();
    if (given > n) {
        std::string message = display_name(spec);
        // For example, with required 1, n 3 and 4 given, the message reads "takes from 1 to 3
        // positional arguments but 4 were given".
        if (spec.required == n) {
            message += " takes " + std::to_string(n);
        } else {
            message += " takes from " + std::to_string(spec.required) + " to " + std::to_string(n);
        }
        message += " positional arguments but " + std::to_string(given) + (given == 1 ? " was" : " were") +
                   " given";
        raise_type_error(message);
    }
    // Clearing first makes a null slot mean "not given", which both the duplicate check and the
    // missing check below rely on.
    std::fill(out.begin(), out.end(), nullptr);
    std::copy(positional.begin(), positional.end(), out.begin());

    for (const KeywordArg& keyword : keywords) {
        std::size_t index = n;
        // A keyword name that is not a str never matches, so index stays n and it is reported as
        // unexpected, shown through str().
        if (PyUnicode_Check(keyword.name)) {
            for (std::size_t i = 0; i < n; ++i) {
                if (PyUnicode_CompareWithASCIIString(keyword.name, spec.params[i]) == 0) {
                    index = i;
                    break;
                }
            }
        }
        // The duplicate check comes before the unknown check, and it applies only to a matched
        // name whose slot was already filled by a positional or an earlier keyword.
        if (index < n && out[index]) {
            raise_type_error(display_name(spec) + " got multiple values for argument '" + spec.params[index] + "'");
        }
        if (index == n) {
            raise_type_error(display_name(spec) + " got an unexpected keyword argument '" +
                             keyword_text(keyword.name) + "'");
        }
        out[index] = keyword.value;
    }

    // Only the first `required` slots are checked, so optional parameters may stay null.
    std::vector<const char*> missing;
    for (std::size_t i = 0; i < spec.required; ++i)
        if (!out[i]) missing.push_back(spec.params[i]);
    if (missing.empty()) return;

    std::string list;
    // This traces to "'a'" for one name, "'a' and 'b'" for two, and "'a', 'b', and 'c'" for three,
    // since the comma is added only when more than two are missing.
    for (std::size_t i = 0; i < missing.size(); ++i) {
        if (i > 0) {
            if (missing.size() > 2) list += ",";
            if (i + 1 == missing.size()) list += " and";
            list += " ";
        }
        list += "'";
        list += missing[i];
        list += "'";
    }
    raise_type_error(display_name(spec) + " missing " + std::to_string(missing.size()) +
                     (missing.size() == 1 ? " required positional argument: " : " required positional arguments: ") +
                     list);
}

}  // namespace

void bind_fast_into(const ArgSpec& spec, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames,
                    std::span<PyObject*> out) {
    // PyVectorcall_NARGS masks off the offset flag bit. The keyword values follow the positionals
    // in `args`, hence args[npos + i].
    const Py_ssize_t npos = PyVectorcall_NARGS(static_cast<std::size_t>(nargsf));
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    std::vector<KeywordArg> keywords;
    keywords.reserve(static_cast<std::size_t>(nkw));
    for (Py_ssize_t i = 0; i < nkw; ++i)
        keywords.push_back(KeywordArg{PyTuple_GET_ITEM(kwnames, i), args[npos + i]});
    bind_common(spec, std::span<PyObject* const>(args, static_cast<std::size_t>(npos)), keywords, out);
}

void bind_tuple_into(const ArgSpec& spec, PyObject* args, PyObject* kwargs, std::span<PyObject*> out) {
    // A null tuple counts as no positional arguments.
    const Py_ssize_t npos = args ? PyTuple_GET_SIZE(args) : 0;
    std::vector<PyObject*> positional;
    positional.reserve(static_cast<std::size_t>(npos));
    for (Py_ssize_t i = 0; i < npos; ++i) positional.push_back(PyTuple_GET_ITEM(args, i));
    std::vector<KeywordArg> keywords;
    if (kwargs) {
        Py_ssize_t pos = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(kwargs, &pos, &key, &value)) keywords.push_back(KeywordArg{key, value});
    }
    bind_common(spec, positional, keywords, out);
}

[[noreturn]] void raise_conversion_error(PyObject* obj, std::string_view target) {
    // For example, it produces "'int' object cannot be converted to 'str'".
    std::string message = "'" + type_qualname(Py_TYPE(obj)) + "' object cannot be converted to '";
    message += target;
    message += "'";
    raise_type_error(message);
}

std::string to_text(PyObject* obj) {
    // str subclasses pass this check and are copied as text.
    if (!PyUnicode_Check(obj)) raise_conversion_error(obj, kTargetStr);
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(obj, &size);
    // The explicit size keeps any embedded NUL characters in the copy.
    if (!utf8) throw_error_set();
    return std::string(utf8, static_cast<std::size_t>(size));
}

namespace {

Bytes copy_bytes(const void* data, std::size_t size) {
    Bytes out(size);
    // A size of zero skips memcpy, so the pointer need not be valid then.
    if (size) std::memcpy(out.data(), data, size);
    return out;
}

// The objects whose item-by-item iteration yields exactly their buffer's
// bytes. Patch files run to gigabytes, so these are copied in one step.
// Subclasses are left to the general path: they may iterate differently.
std::optional<Bytes> copy_if_plain_bytes(PyObject* obj) {
    if (PyBytes_CheckExact(obj))
        return copy_bytes(PyBytes_AS_STRING(obj), static_cast<std::size_t>(PyBytes_GET_SIZE(obj)));
    if (PyByteArray_CheckExact(obj))
        return copy_bytes(PyByteArray_AS_STRING(obj), static_cast<std::size_t>(PyByteArray_GET_SIZE(obj)));
    if (PyMemoryView_Check(obj)) {
        Py_buffer view;
        if (PyObject_GetBuffer(obj, &view, PyBUF_FULL_RO) != 0) {
            // A released view, for instance: the general path raises the
            // interpreter's own error for it.
            PyErr_Clear();
            return std::nullopt;
        }
        struct Release {
            Py_buffer* view;
            // The guard releases the buffer on every return from this block, including the copy.
            ~Release() { PyBuffer_Release(view); }
        } release{&view};
        // A null format means unsigned bytes under the buffer protocol. Other formats, such as
        // signed "b", fall to item-by-item iteration, where negative items raise OverflowError.
        const bool unsigned_bytes = view.format == nullptr || std::strcmp(view.format, "B") == 0;
        if (view.ndim == 1 && view.itemsize == 1 && unsigned_bytes && PyBuffer_IsContiguous(&view, 'C'))
            return copy_bytes(view.buf, static_cast<std::size_t>(view.len));
    }
    return std::nullopt;
}

// A length is only a hint; an absurd __len__ must not reserve gigabytes.
constexpr std::size_t kMaxReserveFromHint = std::size_t{1} << 24;

}  // namespace

SequenceIteration begin_sequence_conversion(PyObject* obj) {
    // A str satisfies the sequence protocol, so it is refused first, with its own message.
    if (PyUnicode_Check(obj)) raise_type_error(kStrToListText);
    if (!PySequence_Check(obj)) raise_conversion_error(obj, kTargetSequence);
    Py_ssize_t length = PySequence_Size(obj);
    // An unreadable length only loses the capacity hint. Real failures surface later, from the
    // iteration itself.
    if (length < 0) {
        PyErr_Clear();
        length = 0;
    }
    PyRef iterator = PyRef::steal(PyObject_GetIter(obj));
    if (!iterator) throw_error_set();
    return SequenceIteration{std::move(iterator), static_cast<std::size_t>(length)};
}

Bytes to_byte_array(PyObject* obj) {
    if (auto plain = copy_if_plain_bytes(obj)) return std::move(*plain);
    SequenceIteration seq = begin_sequence_conversion(obj);
    Bytes out;
    // The cap is 1 << 24 entries (16 MiB). Longer inputs still convert, growing through push_back.
    out.reserve(std::min(seq.length_hint, kMaxReserveFromHint));
    while (PyObject* raw = PyIter_Next(seq.iterator.get())) {
        PyRef item = PyRef::steal(raw);
        // -1 with an error pending means the item is not an integer. A genuine -1 falls through to
        // the range check, as does 256, and both raise OverflowError.
        const long value = PyLong_AsLong(item.get());
        if (value == -1 && PyErr_Occurred()) throw PythonErrorSet{};
        if (value < 0 || value > 255) {
            PyErr_SetString(PyExc_OverflowError, kOutOfRangeText);
            throw PythonErrorSet{};
        }
        out.push_back(static_cast<std::uint8_t>(value));
    }
    // PyIter_Next returns null both at the end and on failure, so a pending error is what tells
    // them apart.
    if (PyErr_Occurred()) throw PythonErrorSet{};
    return out;
}

namespace {

bool is_numpy_bool_type(PyTypeObject* type) {
    // A missing attribute, a non-str value or any module other than "numpy" clears the error and
    // gives false.
    PyRef module = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__"));
    if (!module || !PyUnicode_Check(module.get()) || PyUnicode_CompareWithASCIIString(module.get(), "numpy") != 0) {
        PyErr_Clear();
        return false;
    }
    PyRef name = PyRef::steal(PyType_GetName(type));
    if (!name) {
        PyErr_Clear();
        return false;
    }
    // Either spelling of the numpy type name is accepted.
    return PyUnicode_CompareWithASCIIString(name.get(), "bool_") == 0 ||
           PyUnicode_CompareWithASCIIString(name.get(), "bool") == 0;
}

}  // namespace

bool to_bool(PyObject* obj) {
    if (obj == Py_True) return true;
    if (obj == Py_False) return false;
    PyTypeObject* type = Py_TYPE(obj);
    if (is_numpy_bool_type(type)) {
        // The type's nb_bool slot is called directly. A numpy bool type without one gets the
        // TypeError below.
        const inquiry truth = type->tp_as_number ? type->tp_as_number->nb_bool : nullptr;
        if (!truth) {
            raise_type_error("object of type '" + type_qualname(type) + "' does not define a '__bool__' conversion");
        }
        const int result = truth(obj);
        if (result < 0) throw_error_set();
        return result != 0;
    }
    // Everything else is refused, ints included. For example, 1 gives "'int' object cannot be
    // converted to 'bool'".
    raise_conversion_error(obj, kTargetBool);
}

[[noreturn]] void rethrow_named(const char* name) {
    PyRef original = fetch_exception();
    if (!original) throw_error_set();
    // The comparison is exact, so TypeError subclasses and all other exceptions are restored
    // unchanged.
    if (Py_TYPE(original.get()) != reinterpret_cast<PyTypeObject*>(PyExc_TypeError)) {
        restore_exception(std::move(original));
        throw PythonErrorSet{};
    }
    std::string message = "argument '";
    message += name;
    message += "': ";
    // For example, this gives "argument 'data': 'int' object cannot be converted to 'str'".
    append_str_or(message, PyRef::steal(PyObject_Str(original.get())), "<exception str() failed>");
    PyRef renamed = new_exception(PyExc_TypeError, message);
    // PyException_GetCause returns a new reference, and PyException_SetCause steals it, so the
    // cause moves without a leak.
    if (PyObject* cause = PyException_GetCause(original.get())) PyException_SetCause(renamed.get(), cause);
    PyErr_SetObject(PyExc_TypeError, renamed.get());
    throw PythonErrorSet{};
}

PyRef built(PyObject* object, OnBuildFailure on_failure) {
    if (!object) {
        // PassOn leaves the interpreter's own exception (MemoryError) pending. Otherwise the
        // failure is reported as internal.
        if (on_failure == OnBuildFailure::PassOn) throw_error_set();
        python_api_failed();
    }
    return PyRef::steal(object);
}

PyRef make_str(std::string_view text, OnBuildFailure on_failure) {
    return built(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())), on_failure);
}

PyRef make_bytes(ByteView data, OnBuildFailure on_failure) {
    return built(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data.data()),
                                           static_cast<Py_ssize_t>(data.size())),
                 on_failure);
}

PyRef make_uint(unsigned long long value, OnBuildFailure on_failure) {
    return built(PyLong_FromUnsignedLongLong(value), on_failure);
}

// True and False already exist, so building one cannot fail and needs no on_failure.
PyRef make_bool(bool value) { return PyRef::borrow(value ? Py_True : Py_False); }

PyRef make_list(Py_ssize_t size, OnBuildFailure on_failure) { return built(PyList_New(size), on_failure); }

// PyList_SET_ITEM steals the released reference and does not release a slot's earlier item, so
// this is meant for the empty slots of a fresh list.
void list_set(PyObject* list, Py_ssize_t index, PyRef item) { PyList_SET_ITEM(list, index, item.release()); }

PyRef make_shape_list(const std::vector<std::size_t>& shape, OnBuildFailure on_failure) {
    PyRef list = make_list(static_cast<Py_ssize_t>(shape.size()), on_failure);
    for (std::size_t i = 0; i < shape.size(); ++i)
        list_set(list.get(), static_cast<Py_ssize_t>(i), make_uint(shape[i], on_failure));
    return list;
}

}  // namespace weftpatch::py
