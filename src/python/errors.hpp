// How failures leave the module.
//
// Inside a call, C++ code reports a failure in one of three ways, all caught
// by the entry wrapper (`run_entry`), which every callable the interpreter
// can reach runs inside:
//   - `PythonErrorSet`: the interpreter's error indicator holds the exception
//     to raise (a binding or conversion error, a step failure, an exception of
//     the interpreter itself). `raise_step` and friends set it and throw this.
//   - `InternalFailure{text}`: a broken invariant. It becomes the
//     internal-failure exception, whose type derives from BaseException so
//     that `except Exception` handlers do not swallow it.
//   - `std::bad_alloc`: memory ran out while building a native value; it
//     becomes MemoryError.
//
// A failed step of a module function raises a new exception of exactly
// OSError or RuntimeError (never a subclass picked from the cause) whose only
// argument is the step's fixed prefix followed by the cause's text.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "common/io_error.hpp"
#include "diff/engine_error.hpp"
#include "python/py_handle.hpp"

namespace weftpatch::py {

// The error indicator is set; the entry wrapper returns NULL (or -1).
struct PythonErrorSet {};

// A broken invariant; `text` empty means "no text".
struct InternalFailure {
    std::string text;
};

// Text of an internal failure that carries none.
inline constexpr std::string_view kGenericInternalFailureText = "internal failure in weftpatch";
// Text of an internal failure raised because the interpreter could not build
// a result object.
inline constexpr std::string_view kApiCallFailedText = "Python API call failed";

// Throws PythonErrorSet, first setting SystemError "attempted to fetch
// exception but none was set" when the interpreter reported a failure
// without setting an exception.
[[noreturn]] void throw_error_set();

// An interpreter call that builds part of a result (str, bytes, int, list,
// tuple) failed: prints the pending exception to standard error and throws
// InternalFailure "Python API call failed".
[[noreturn]] void python_api_failed();

// Takes the pending exception (normalised instance, traceback attached) out
// of the error indicator; empty when none is set.
PyRef fetch_exception() noexcept;
// Puts an exception instance back as the pending exception.
void restore_exception(PyRef exception) noexcept;

// Appends the text of `str`, the result of a call that makes a str (null
// when it failed), to `out`. When there is none or it cannot be encoded as
// UTF-8, appends `fallback` instead and clears the error the interpreter set.
void append_str_or(std::string& out, PyRef str, std::string_view fallback);

// Qualified name of `type`, or "<failed to extract type name>".
std::string type_qualname(PyTypeObject* type);

// Texts of causes, rendered after a step's prefix.
//   I/O error value: its message ("<system text> (os error N)" for an
//   operating-system failure).
std::string cause_text(const IoError& error);
//   Engine exception value: "<type name>: <message>".
std::string cause_text(const ExceptionValue& error);

// The exception value of a failed step: exactly `type`, message prefix + cause.
ExceptionValue step_failure(ExceptionType type, std::string_view prefix, std::string_view cause);

// A new instance of `type` with `message` as its only argument. Building the
// instance here (rather than letting the interpreter do it lazily) keeps its
// type exact and its args a one-element tuple.
PyRef new_exception(PyObject* type, std::string_view message);

PyObject* exception_type_object(ExceptionType type) noexcept;

// Sets `error` as the pending exception: a new instance of exactly its type
// with its message as the only argument.
void set_exception(const ExceptionValue& error);
[[noreturn]] void raise(const ExceptionValue& error);
[[noreturn]] void raise_step(ExceptionType type, std::string_view prefix, std::string_view cause);

// The internal-failure exception type, created once per process on first use
// (not a module attribute); null with an exception set if it cannot be made.
PyObject* internal_failure_type() noexcept;
// Sets the internal-failure exception; aborts the process if even that fails.
void set_internal_failure(std::string_view text) noexcept;

// Converts what the body threw into the pending exception.
void set_exception_from_current() noexcept;

// The entry wrapper for callables returning an object: runs `body`, which
// returns a PyRef (never null on success) or throws as above.
template <class F>
PyObject* run_entry(F&& body) noexcept {
    try {
        PyRef result = std::forward<F>(body)();
        if (!result) throw_error_set();
        return result.release();
    } catch (...) {
        set_exception_from_current();
        return nullptr;
    }
}

// The entry wrapper for callables returning a status (attribute setters):
// 0 on success, -1 with the exception set.
template <class F>
int run_entry_status(F&& body) noexcept {
    try {
        std::forward<F>(body)();
        return 0;
    } catch (...) {
        set_exception_from_current();
        return -1;
    }
}

}  // namespace weftpatch::py
