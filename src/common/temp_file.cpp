/*
 * Creates scratch files whose names cannot be predicted: each attempt draws six characters,
 * prefixes ".tmp", joins the result to the directory and opens it with O_CREAT|O_EXCL, so an
 * existing file is never reused. A clash (EEXIST) leads to a fresh draw, up to max_attempts times.
 * TempFile owns the path and descriptor together; moves leave the source empty, and remove unlinks
 * and then closes only once.
 */
#include "common/temp_file.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include "common/file.hpp"
#include "common/text.hpp"

namespace weftpatch {

namespace {

constexpr std::string_view kNameAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
static_assert(kNameAlphabet.size() == 62);

IoError at_path(IoError cause, std::string_view path) {
    cause.message += " at path ";
    cause.message += quote_for_message(path);
    return cause;
}

std::string join(std::string_view dir, std::string_view name) {
    std::string out(dir);
    // "/tmp" and "/tmp/" both give "/tmp/<name>"; an empty dir gives the bare name, relative to
    // the working directory.
    if (!out.empty() && out.back() != '/') out += '/';
    out += name;
    return out;
}

}  // namespace

std::string temp_directory() {
    const char* dir = std::getenv("TMPDIR");
    return (dir != nullptr && *dir != '\0') ? std::string(dir) : std::string("/tmp");
}

IoResult<void> draw_random_name(TempFile::Name& name) {
    // 248 = 4 * 62: bytes at or above it are redrawn so that every character
    // is equally likely.
    std::size_t filled = 0;
    while (filled < name.size()) {
        std::uint8_t buf[16];
        // getrandom may return fewer than 16 bytes, and some bytes are rejected, so the outer loop
        // draws again until all six characters are set.
        const ssize_t got = ::getrandom(buf, sizeof buf, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return io_fail(IoError::from_errno(errno));
        }
        for (ssize_t k = 0; k < got && filled < name.size(); ++k) {
            // Byte 247 gives 247 % 62 = 61, the last alphabet character '9'; byte 248 is dropped.
            if (buf[k] < 248) name[filled++] = kNameAlphabet[buf[k] % 62];
        }
    }
    return {};
}

IoResult<TempFile> TempFile::create() { return create_in(temp_directory()); }

IoResult<TempFile> TempFile::create_in(std::string_view dir, NameSource source, unsigned max_attempts) {
    // An empty NameSource falls back to the system random source.
    if (!source) source = draw_random_name;
    for (unsigned attempt = 0; attempt < max_attempts; ++attempt) {
        Name name{};
        if (auto drawn = source(name); !drawn) return io_fail(drawn.error());
        std::string file_name = ".tmp";
        file_name.append(name.data(), name.size());
        std::string path = join(dir, file_name);

        auto c_path = path_to_c_string(path);
        if (!c_path) return io_fail(at_path(c_path.error(), path));
        int fd;
        do {
            // Mode 0600 limits the new file to its owner.
            fd = ::open(c_path->c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
        } while (fd < 0 && errno == EINTR);
        if (fd >= 0) return TempFile(std::move(path), fd);
        // Only a clash retries; any other errno ends the search at once with that error.
        if (errno == EEXIST) continue;
        return io_fail(at_path(IoError::from_errno(errno), path));
    }
    // With max_attempts 0 this is returned straight away, without a single open.
    return io_fail(at_path(IoError::make(IoErrorKind::AlreadyExists, "too many temporary files exist"), dir));
}

TempFile::TempFile(TempFile&& other) noexcept : path_(std::move(other.path_)), fd_(other.fd_) {
    // The source's fd of -1 makes its destructor's remove() do nothing.
    other.path_.clear();
    other.fd_ = -1;
}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
    if (this != &other) {
        // The file this object already owns is unlinked and closed before the other's is taken.
        remove();
        path_ = std::move(other.path_);
        fd_ = other.fd_;
        other.path_.clear();
        other.fd_ = -1;
    }
    return *this;
}

void TempFile::remove() noexcept {
    // A negative fd marks an object that was moved from or already removed.
    if (fd_ < 0) return;
    ::unlink(path_.c_str());  // the path was checked for NUL at creation
    ::close(fd_);
    fd_ = -1;
    path_.clear();
}

}  // namespace weftpatch
