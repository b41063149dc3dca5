/*
 * Implements File on POSIX descriptors: open, read and write are repeated when a signal interrupts
 * them (EINTR), and every other failure becomes an IoError built from errno. read_exact and
 * write_all loop over single calls until the whole buffer is done, while seek, position and
 * remaining use lseek and fstat on the same descriptor. read_whole_file opens the file, sizes one
 * buffer from the length fstat reports and grows it only when reads go past that length.
 */
#include "common/file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>

namespace weftpatch {

// Self-assignment is skipped because close() would otherwise shut the very descriptor about to be
// taken over.
File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.release();
    }
    return *this;
}

// Setting fd_ to -1 makes later close() calls, and the destructor, do nothing.
void File::close() noexcept {
    if (fd_ >= 0) {
        ::close(fd_);  // nothing is buffered, so there is nothing to report
        fd_ = -1;
    }
}

IoResult<std::string> path_to_c_string(std::string_view path) {
    // A NUL inside the path would end the C string early, so the system would act on a shorter,
    // different path.
    if (path.find('\0') != std::string_view::npos)
        return io_fail(IoError::make(IoErrorKind::InvalidInput, "file name contained an unexpected NUL byte"));
    return std::string(path);
}

static IoResult<File> open_with(std::string_view path, int flags, mode_t mode) {
    auto c_path = path_to_c_string(path);
    if (!c_path) return io_fail(c_path.error());
    for (;;) {
        // O_CLOEXEC is added to every open, so the descriptor is not inherited by programs started
        // through exec.
        int fd = ::open(c_path->c_str(), flags | O_CLOEXEC, mode);
        if (fd >= 0) return File(fd);
        if (errno != EINTR) return io_fail(IoError::from_errno(errno));
    }
}

IoResult<File> File::open_read(std::string_view path) { return open_with(path, O_RDONLY, 0); }

IoResult<File> File::create_truncate(std::string_view path, bool also_read) {
    return open_with(path, (also_read ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC, 0666);
}

IoResult<std::size_t> File::read_some(std::uint8_t* out, std::size_t n) {
    // Linux transfers at most 0x7ffff000 bytes per call; larger requests just
    // come back short, which every caller handles.
    for (;;) {
        ssize_t got = ::read(fd_, out, n);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) return io_fail(IoError::from_errno(errno));
    }
}

IoResult<void> File::read_exact(std::uint8_t* out, std::size_t n) {
    while (n > 0) {
        auto got = read_some(out, n);
        if (!got) return io_fail(got.error());
        // A zero-byte read before n is reached means end of file; asking 10 bytes of a 6-byte file
        // gives 6, then 0, then UnexpectedEof.
        if (*got == 0) return io_fail(IoError::unexpected_eof());
        out += *got;
        n -= *got;
    }
    return {};
}

IoResult<void> File::write_all(const std::uint8_t* data, std::size_t n) {
    while (n > 0) {
        ssize_t put = ::write(fd_, data, n);
        if (put < 0) {
            if (errno == EINTR) continue;
            return io_fail(IoError::from_errno(errno));
        }
        // A write that accepts nothing would make this loop spin forever, so it ends with
        // WriteZero instead.
        if (put == 0) return io_fail(IoError::write_zero());
        data += put;
        n -= static_cast<std::size_t>(put);
    }
    return {};
}

IoResult<std::uint64_t> File::seek(std::uint64_t offset) {
    // An offset beyond off_t's range turns negative here and the system
    // refuses it with EINVAL, as it should.
    off_t r = ::lseek(fd_, static_cast<off_t>(offset), SEEK_SET);
    if (r < 0) return io_fail(IoError::from_errno(errno));
    return static_cast<std::uint64_t>(r);
}

IoResult<std::uint64_t> File::position() {
    off_t r = ::lseek(fd_, 0, SEEK_CUR);
    if (r < 0) return io_fail(IoError::from_errno(errno));
    return static_cast<std::uint64_t>(r);
}

IoResult<std::optional<std::uint64_t>> File::remaining() {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return io_fail(IoError::from_errno(errno));
    // For pipes and devices st_size is not a length, so an empty optional is returned rather than
    // a number.
    if (!S_ISREG(st.st_mode)) return std::optional<std::uint64_t>{};
    auto pos = position();
    if (!pos) return io_fail(pos.error());
    auto size = static_cast<std::uint64_t>(st.st_size);
    // A position past the end, reached by seeking beyond the size, gives 0 rather than a
    // wrapped-around unsigned difference.
    return std::optional<std::uint64_t>{size > *pos ? size - *pos : 0};
}

IoResult<Bytes> read_whole_file(std::string_view path) {
    auto file = File::open_read(path);
    if (!file) return io_fail(file.error());
    struct stat st;
    if (::fstat(file->fd(), &st) != 0) return io_fail(IoError::from_errno(errno));
    // Non-regular files get a hint of 0, so reading starts on the probe path below.
    std::size_t hint = S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) : 0;

    Bytes out;
    out.resize(hint);
    std::size_t filled = 0;
    for (;;) {
        if (filled == out.size()) {
            // Sized from the length we were told; grow only if the file has
            // more to give (it grew, or its length was unknown).
            std::uint8_t probe[8192];
            auto got = file->read_some(probe, sizeof probe);
            if (!got) return io_fail(got.error());
            if (*got == 0) break;
            // Example: fstat said 100 bytes but the file holds 150; the probe gets 50, appended at
            // filled, then room grows by max(150, 1 MiB) and later reads fill it.
            out.insert(out.end(), probe, probe + *got);
            out.resize(out.size() + std::max<std::size_t>(out.size(), 1 << 20));
            filled += *got;
            continue;
        }
        auto got = file->read_some(out.data() + filled, out.size() - filled);
        if (!got) return io_fail(got.error());
        if (*got == 0) break;
        filled += *got;
    }
    // Trims the unused room left by the last growth step.
    out.resize(filled);
    return out;
}

}  // namespace weftpatch
