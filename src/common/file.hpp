// An owned operating-system file descriptor with the few operations the
// system needs: exact reads and writes that retry interrupted calls, seeks,
// and reading a whole file in one piece. Every failure is an IoError.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/bytes.hpp"
#include "common/io_error.hpp"

namespace weftpatch {

class File {
public:
    File() = default;
    explicit File(int fd) noexcept : fd_(fd) {}
    File(File&& other) noexcept : fd_(other.release()) {}
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File() { close(); }

    // Open an existing file for reading only.
    static IoResult<File> open_read(std::string_view path);
    // Open for writing (and reading when `also_read`), creating it with mode
    // 0666 less the umask, or truncating it to length zero when it exists.
    static IoResult<File> create_truncate(std::string_view path, bool also_read);

    int fd() const noexcept { return fd_; }
    int release() noexcept {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void close() noexcept;

    // One read call (retried when interrupted); 0 means end of file.
    IoResult<std::size_t> read_some(std::uint8_t* out, std::size_t n);
    // Exactly n bytes, or UnexpectedEof "failed to fill whole buffer".
    IoResult<void> read_exact(std::uint8_t* out, std::size_t n);
    // All n bytes, or WriteZero "failed to write whole buffer" when a write
    // accepts nothing.
    IoResult<void> write_all(const std::uint8_t* data, std::size_t n);
    IoResult<void> write_all(ByteView data) { return write_all(data.data(), data.size()); }
    // Absolute positioning; offsets of 2^63 and more are refused by the system.
    IoResult<std::uint64_t> seek(std::uint64_t offset);
    IoResult<std::uint64_t> position();
    // Bytes from the current position to the end, when the file is a regular
    // file; none otherwise (pipes, devices: their length is unknown).
    IoResult<std::optional<std::uint64_t>> remaining();

private:
    int fd_ = -1;
};

// Reads the whole file at `path` into one buffer sized from its length,
// retrying short and interrupted reads (a file that grows meanwhile is read
// to its end).
IoResult<Bytes> read_whole_file(std::string_view path);

// Paths reach the system as C strings; one holding NUL is refused up front.
IoResult<std::string> path_to_c_string(std::string_view path);

}  // namespace weftpatch
