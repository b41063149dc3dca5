// The zstd step of a stored payload: one-shot compression of a whole payload
// into one frame, one-shot decompression into a bounded buffer, and the
// schedule of capacities the entry reader tries when it decompresses.
#pragma once

#include <cstddef>

#include "common/bytes.hpp"
#include "common/io_error.hpp"

namespace weftpatch {

// Decompresses every frame of `data` into at most `capacity` bytes. A library
// failure (including "Destination buffer is too small" when the content does
// not fit) is an IoError of kind Other carrying the library's error name.
// Memory actually used follows the content, not the capacity.
IoResult<Bytes> decompress_data(ByteView data, std::size_t capacity);

// Compresses `data` into one frame at compression level `level`, with every
// other parameter at the library's one-shot defaults.
IoResult<Bytes> compress_payload(ByteView data, int level);

// The entry reader makes at most this many decompression attempts, doubling
// the capacity after each failure.
inline constexpr int kDecompressionAttempts = 8;

// Capacity of the first attempt for a stored frame of `stored_len` bytes:
// max(1024, 4 * stored_len), saturating at SIZE_MAX.
std::size_t decompression_start_capacity(std::size_t stored_len);

// Capacity of the attempt after one of `capacity` bytes: twice as much,
// saturating at SIZE_MAX.
std::size_t decompression_next_capacity(std::size_t capacity);

// Capacity of the last attempt: the start capacity doubled
// kDecompressionAttempts - 1 times, saturating. Content larger than this can
// never be read back from a frame of `stored_len` bytes.
std::size_t decompression_max_capacity(std::size_t stored_len);

}  // namespace weftpatch
