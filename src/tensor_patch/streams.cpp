/*
 * Implements the reading operations of both streams. A file read of an untrusted length checks it
 * against the bytes left when the file's length is known, and otherwise grows its buffer in 4 MiB
 * chunks as data arrives. A memory read compares the request with the bytes past the position; a
 * short read moves the position to the end.
 */
#include "tensor_patch/streams.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace weftpatch {

namespace {
// Growth step when the length of a file is unknown.
constexpr std::size_t kUnknownLengthChunk = std::size_t{4} << 20;
}  // namespace

IoResult<Bytes> FileStream::read_exact_checked(std::uint64_t n) {
    auto left = file_.remaining();
    if (!left) return io_fail(left.error());
    // Where size_t is narrower than 64 bits, a length no buffer can hold fails as end of file.
    if (n > std::numeric_limits<std::size_t>::max()) return io_fail(IoError::unexpected_eof());
    Bytes out;
    // Set only when the file's remaining length is known.
    if (*left) {
        if (n > **left) return io_fail(IoError::unexpected_eof());
        out.resize(static_cast<std::size_t>(n));
        if (auto r = file_.read_exact(out.data(), out.size()); !r) return io_fail(r.error());
        return out;
    }
    auto want = static_cast<std::size_t>(n);
    while (out.size() < want) {
        std::size_t filled = out.size();
        // Example: n of 10 MiB reads 4, 4, then 2 MiB.
        out.resize(filled + std::min(want - filled, kUnknownLengthChunk));
        if (auto r = file_.read_exact(out.data() + filled, out.size() - filled); !r) return io_fail(r.error());
    }
    return out;
}

IoResult<void> FileStream::seek(std::uint64_t offset) {
    auto r = file_.seek(offset);
    if (!r) return io_fail(r.error());
    return {};
}

IoResult<void> MemoryStream::read_exact(std::uint8_t* out, std::size_t n) {
    if (remaining() < n) {
        // The max keeps a position already past the end where it is.
        pos_ = std::max<std::uint64_t>(pos_, bytes_.size());
        return io_fail(IoError::unexpected_eof());
    }
    if (n) std::memcpy(out, bytes_.data() + pos_, n);
    pos_ += n;
    return {};
}

IoResult<Bytes> MemoryStream::read_exact_checked(std::uint64_t n) {
    if (remaining() < n) {
        pos_ = std::max<std::uint64_t>(pos_, bytes_.size());
        return io_fail(IoError::unexpected_eof());
    }
    // An empty read succeeds wherever the position lies, even past the end,
    // where no pointer into the bytes may be formed.
    if (n == 0) return Bytes{};
    Bytes out(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_),
              bytes_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
    pos_ += n;
    return out;
}

}  // namespace weftpatch
