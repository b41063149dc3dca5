/*
 * Maps the failures of C++ code onto the interpreter's exception state, backing the declarations
 * in errors.hpp. Step failures become new instances of exactly OSError or RuntimeError, built
 * eagerly so their type and args stay fixed. Internal failures use a BaseException subclass
 * created once per process. When even that cannot be raised, the process aborts.
 * set_exception_from_current rethrows whatever the entry wrapper caught and picks the exception to
 * set from its C++ type; it must run inside a catch handler.
 */
#include "python/errors.hpp"

#include <cstdio>
#include <exception>

namespace weftpatch::py {

[[noreturn]] void throw_error_set() {
    if (!PyErr_Occurred())
        PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    throw PythonErrorSet{};
}

[[noreturn]] void python_api_failed() {
    // PyErr_PrintEx(0) prints and clears the pending exception without recording it in sys.last_*,
    // so the InternalFailure thrown next starts from an empty indicator.
    if (PyErr_Occurred()) PyErr_PrintEx(0);
    throw InternalFailure{std::string(kApiCallFailedText)};
}

PyRef fetch_exception() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    // From 3.12 one call hands over the already normalised instance, traceback included.
    return PyRef::steal(PyErr_GetRaisedException());
#else
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    // Nothing pending: an empty handle, which restore_exception ignores.
    if (!type) return {};
    PyErr_NormalizeException(&type, &value, &traceback);
    // The traceback is moved onto the instance so that dropping the separate type and traceback
    // references below loses nothing.
    if (traceback && value) PyException_SetTraceback(value, traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return PyRef::steal(value);
#endif
}

void restore_exception(PyRef exception) noexcept {
    if (!exception) return;
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exception.release());
#else
    PyObject* value = exception.release();
    // Pre-3.12 restore rebuilds the triple from the instance. PyErr_Restore steals all three
    // references, hence the extra reference on the type. PyException_GetTraceback already returns
    // a new reference.
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
    Py_INCREF(type);
    PyErr_Restore(type, value, PyException_GetTraceback(value));
#endif
}

void append_str_or(std::string& out, PyRef str, std::string_view fallback) {
    Py_ssize_t size = 0;
    // The UTF-8 buffer belongs to `str`, which outlives the append. `size` is used rather than a
    // terminator, so embedded NUL characters are kept.
    const char* utf8 = str ? PyUnicode_AsUTF8AndSize(str.get(), &size) : nullptr;
    if (utf8) {
        out.append(utf8, static_cast<std::size_t>(size));
    } else {
        PyErr_Clear();
        out += fallback;
    }
}

std::string type_qualname(PyTypeObject* type) {
    std::string name;
    append_str_or(name, PyRef::steal(PyType_GetQualName(type)), "<failed to extract type name>");
    return name;
}

std::string cause_text(const IoError& error) { return error.message; }

std::string cause_text(const ExceptionValue& error) {
    // Only two engine types exist here; anything that is not OSError is named RuntimeError.
    std::string text = error.type == ExceptionType::OSError ? "OSError" : "RuntimeError";
    text += ": ";
    text += error.message;
    return text;
}

ExceptionValue step_failure(ExceptionType type, std::string_view prefix, std::string_view cause) {
    std::string message;
    message.reserve(prefix.size() + cause.size());
    message += prefix;
    message += cause;
    return ExceptionValue{type, std::move(message)};
}

PyObject* exception_type_object(ExceptionType type) noexcept {
    // The same two-way mapping as cause_text.
    return type == ExceptionType::OSError ? PyExc_OSError : PyExc_RuntimeError;
}

PyRef new_exception(PyObject* type, std::string_view message) {
    PyRef text = PyRef::steal(
        PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
    if (!text) python_api_failed();
    PyRef instance = PyRef::steal(PyObject_CallOneArg(type, text.get()));
    if (!instance) python_api_failed();
    return instance;
}

void set_exception(const ExceptionValue& error) {
    PyObject* type = exception_type_object(error.type);
    PyRef instance = new_exception(type, error.message);
    // Given an instance of `type`, the interpreter stores it as is rather than building another.
    PyErr_SetObject(type, instance.get());
}

[[noreturn]] void raise(const ExceptionValue& error) {
    set_exception(error);
    throw PythonErrorSet{};
}

[[noreturn]] void raise_step(ExceptionType type, std::string_view prefix, std::string_view cause) {
    raise(step_failure(type, prefix, cause));
}

namespace {
// Lives for the rest of the process once created.
PyObject* g_internal_failure_type = nullptr;
}  // namespace

PyObject* internal_failure_type() noexcept {
    // If creation fails the pointer stays null, and the next call tries again.
    if (!g_internal_failure_type) {
        g_internal_failure_type = PyErr_NewExceptionWithDoc(
            "weftpatch.InternalFailure",
            "Raised when weftpatch detects a broken internal invariant. It derives from "
            "BaseException so that handlers for Exception do not hide the fault.",
            PyExc_BaseException, nullptr);
    }
    return g_internal_failure_type;
}

void set_internal_failure(std::string_view text) noexcept {
    if (text.empty()) text = kGenericInternalFailureText;
    // The internal failure replaces whatever was pending: the interpreter
    // must not be called with an exception set.
    if (PyErr_Occurred()) PyErr_Clear();
    PyObject* type = internal_failure_type();
    // A null type skips the message, which leaves `instance` empty and leads to the abort below.
    PyRef message = type ? PyRef::steal(PyUnicode_DecodeUTF8(text.data(),
                                                             static_cast<Py_ssize_t>(text.size()),
                                                             "replace"))
                         : PyRef();
    PyRef instance = message ? PyRef::steal(PyObject_CallOneArg(type, message.get())) : PyRef();
    if (!instance) {
        // Nothing sensible is left to report the fault with.
        if (PyErr_Occurred()) PyErr_PrintEx(0);
        std::fputs("weftpatch: could not raise an internal failure; aborting\n", stderr);
        std::abort();
    }
    PyErr_SetObject(type, instance.get());
}

void set_exception_from_current() noexcept {
    try {
        // Rethrows the exception currently being handled; called outside a catch handler this
        // would terminate. std::bad_alloc is caught before std::exception because it derives from
        // it.
        throw;
    } catch (const PythonErrorSet&) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    } catch (const InternalFailure& failure) {
        set_internal_failure(failure.text);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        set_internal_failure(e.what());
    } catch (...) {
        // Unknown thrown types carry no text, so the generic internal-failure text is used.
        set_internal_failure({});
    }
}

}  // namespace weftpatch::py
