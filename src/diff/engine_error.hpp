// The diff engine's failure value: the kind of Python exception the module
// will raise and its message, created here but never raised. The engine is
// plain C++; only the Python layer turns this into a raised exception.
#pragma once

#include <expected>
#include <string>

namespace weftpatch {

enum class ExceptionType { OSError, RuntimeError };

struct ExceptionValue {
    ExceptionType type;
    std::string message;
};

template <class T>
using EngineResult = std::expected<T, ExceptionValue>;

}  // namespace weftpatch
