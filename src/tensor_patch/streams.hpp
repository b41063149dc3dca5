// The two streams a patch container works over: an operating-system file and
// the bytes of a whole patch file held in memory. Both offer the same reading
// operations, so the container is written once over either.
//
// Lengths read from a patch (header length, index length, payload length) are
// untrusted: `read_exact_checked` compares a length with what the stream can
// still deliver before it reserves a buffer of that size, so a header claiming
// 2^64 - 1 bytes fails with "failed to fill whole buffer" and allocates
// nothing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/bytes.hpp"
#include "common/file.hpp"
#include "common/io_error.hpp"

namespace weftpatch {

class FileStream {
public:
    explicit FileStream(File file) noexcept : file_(std::move(file)) {}

    // Exactly n bytes into `out`, retrying interrupted and short reads.
    IoResult<void> read_exact(std::uint8_t* out, std::size_t n) { return file_.read_exact(out, n); }
    // Exactly n bytes into a new buffer. For a regular file n is checked
    // against the bytes left before anything is reserved; any other file
    // (a pipe, a device) is read in bounded chunks, so memory grows only with
    // bytes that actually arrived.
    IoResult<Bytes> read_exact_checked(std::uint64_t n);
    // Absolute positioning; the system refuses offsets of 2^63 and more.
    IoResult<void> seek(std::uint64_t offset);
    IoResult<void> write_all(ByteView data) { return file_.write_all(data); }

    File& file() noexcept { return file_; }

private:
    File file_;
};

class MemoryStream {
public:
    explicit MemoryStream(Bytes bytes) noexcept : bytes_(std::move(bytes)) {}

    // A read that asks for more than is left fails with "failed to fill whole
    // buffer" and leaves the position at the end of the bytes.
    IoResult<void> read_exact(std::uint8_t* out, std::size_t n);
    IoResult<Bytes> read_exact_checked(std::uint64_t n);
    // Always succeeds; a position beyond the end makes the next read fail.
    IoResult<void> seek(std::uint64_t offset) {
        pos_ = offset;
        return {};
    }

    const Bytes& bytes() const noexcept { return bytes_; }
    std::uint64_t position() const noexcept { return pos_; }

private:
    std::uint64_t remaining() const noexcept { return pos_ < bytes_.size() ? bytes_.size() - pos_ : 0; }

    Bytes bytes_;
    std::uint64_t pos_ = 0;
};

}  // namespace weftpatch
