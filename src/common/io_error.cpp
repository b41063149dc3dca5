/*
 * Maps errno values to IoErrorKind and builds the IoError for an operating-system failure, pairing
 * the system's text with its number.
 */
#include "common/io_error.hpp"

#include <cerrno>
#include <cstring>

namespace weftpatch {

// Unlisted numbers, ENOSPC for instance, fall to Uncategorized while from_errno still keeps the
// number itself.
IoErrorKind kind_from_errno(int e) {
    switch (e) {
        case ENOENT: return IoErrorKind::NotFound;
        case EPERM:
        case EACCES: return IoErrorKind::PermissionDenied;
        case ECONNREFUSED: return IoErrorKind::ConnectionRefused;
        case ECONNRESET: return IoErrorKind::ConnectionReset;
        case ECONNABORTED: return IoErrorKind::ConnectionAborted;
        case EPIPE: return IoErrorKind::BrokenPipe;
        case EEXIST: return IoErrorKind::AlreadyExists;
        case EAGAIN: return IoErrorKind::WouldBlock;
        case ENOTDIR: return IoErrorKind::NotADirectory;
        case EISDIR: return IoErrorKind::IsADirectory;
        case ETIMEDOUT: return IoErrorKind::TimedOut;
        case EINTR: return IoErrorKind::Interrupted;
        case EINVAL: return IoErrorKind::InvalidInput;
        default: return IoErrorKind::Uncategorized;
    }
}

IoError IoError::from_errno(int e) {
    char buf[256];
    // GNU strerror_r may return a static string instead of filling buf.
    const char* text = strerror_r(e, buf, sizeof buf);
    // On Linux errno 2 gives "No such file or directory (os error 2)".
    std::string message = text ? text : "Unknown error";
    message += " (os error ";
    message += std::to_string(e);
    message += ")";
    return IoError{kind_from_errno(e), std::move(message), e};
}

}  // namespace weftpatch
