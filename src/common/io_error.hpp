// The I/O error value: the error currency of the container, the codecs and the
// file helpers. A kind plus a message; an operating-system failure also keeps
// its error number and renders as "<strerror text> (os error N)".
#pragma once

#include <expected>
#include <string>

namespace weftpatch {

enum class IoErrorKind {
    NotFound,
    PermissionDenied,
    ConnectionRefused,
    ConnectionReset,
    ConnectionAborted,
    BrokenPipe,
    AlreadyExists,
    WouldBlock,
    NotADirectory,
    IsADirectory,
    TimedOut,
    Interrupted,
    InvalidInput,
    InvalidData,
    UnexpectedEof,
    WriteZero,
    Other,
    Uncategorized,  // an OS error number with no kind of its own
};

struct IoError {
    IoErrorKind kind = IoErrorKind::Other;
    std::string message;  // the full text, os suffix included
    int os_error = 0;     // errno for operating-system failures, else 0

    static IoError make(IoErrorKind kind, std::string message) {
        return IoError{kind, std::move(message), 0};
    }
    // Captures `errno_value` as the system reports it.
    static IoError from_errno(int errno_value);

    static IoError unexpected_eof() {
        return make(IoErrorKind::UnexpectedEof, "failed to fill whole buffer");
    }
    static IoError write_zero() {
        return make(IoErrorKind::WriteZero, "failed to write whole buffer");
    }

    const std::string& text() const { return message; }
};

IoErrorKind kind_from_errno(int errno_value);

template <class T>
using IoResult = std::expected<T, IoError>;

inline std::unexpected<IoError> io_fail(IoError e) { return std::unexpected<IoError>(std::move(e)); }

}  // namespace weftpatch
