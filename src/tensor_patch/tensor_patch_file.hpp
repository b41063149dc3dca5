// The patch container: one value per open patch file, over a file or over the
// bytes of a whole patch file in memory.
//
// Layout: "TPAT", the header length H (u64, little-endian), H bytes of header
// JSON, the payload area (payloads back to back, in the order written), then
// the index JSON at the header's `data_offset`, `metadata_len` bytes long.
// Bytes after the index are never read, and a rewritten file is never
// truncated.
//
// Writing (files only): `create` writes the magic and a header without index;
// each `write_patch` rewrites the header, appends the payload to the area and
// rewrites the index after it. When the header JSON changes length (one of
// its numbers gains a digit), the whole payload area moves by that amount: the
// stored payloads are read back from the output file itself, so the file
// handed to `create` must be open for reading as well as writing
// (File::create_truncate(path, true)).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "common/bytes.hpp"
#include "common/io_error.hpp"
#include "tensor_patch/index_text.hpp"
#include "tensor_patch/records.hpp"
#include "tensor_patch/streams.hpp"

namespace weftpatch {

// One entry as read: the entry exactly as the index holds it (stored length,
// stored label) and its payload.
struct EntryRead {
    TensorPatch entry;
    Bytes payload;
};

// How many times `write_patch` serialises the header looking for a length
// that no longer changes. When the last pass still disagrees it fails, before
// writing anything, with kind Other and kHeaderUnsettledMessage.
inline constexpr int kHeaderSettlingPasses = 8;
inline constexpr std::string_view kHeaderUnsettledMessage = "patch header length did not settle";

// Stored payloads are moved through a buffer of at most this many bytes.
inline constexpr std::size_t kPayloadMoveChunk = std::size_t{4} << 20;

template <class Stream>
class TensorPatchFile {
public:
    static constexpr bool kWritable = std::is_same_v<Stream, FileStream>;

    // Writes "TPAT", H and a header (version 1, no compression text, the two
    // hashes, no index) at the file's current position. On failure the file
    // is closed and whatever was written stays.
    static IoResult<TensorPatchFile> create(Stream stream, std::string origin_hash, std::string dest_hash)
        requires kWritable;

    // Reads the magic, the header and (when `metadata_len` is not 0) the index
    // at `data_offset`. Checks nothing else. On failure the stream is
    // released.
    static IoResult<TensorPatchFile> open(Stream stream);

    // Stores `payload` as the entry `name` (replacing an entry of that name;
    // its old bytes stay in the area, unreferenced). The entry's
    // `data_offset` and `data_len` are set here. After a failure the
    // container describes the layout it attempted and is unfit for writing.
    IoResult<void> write_patch(std::string name, TensorPatch entry, ByteView payload)
        requires kWritable;

    const PatchHeader& header() const noexcept { return header_; }
    const PatchIndex& index() const noexcept { return index_; }

    // The stored payload of `name`, decompressed when its label contains
    // "zstd". Not found: NotFound "Patch not found".
    IoResult<EntryRead> read_patch(std::string_view name);
    // `read_patch`, then, for a delta entry whose label (less one trailing
    // "_zstd") is "sparse", "quant_res8" or "residual", the destination bytes
    // rebuilt from `origin` (the origin tensor's bytes; nullopt when the
    // origin has no such tensor: InvalidInput). Any other entry comes back as
    // read.
    IoResult<EntryRead> read_and_apply_patch(std::string_view name, std::optional<ByteView> origin);
    // The entry names, in the index's own order.
    std::vector<std::string> available_patches() const;
    // The entry names in ascending byte order, for a call that goes on to
    // read every entry. Refused (InvalidData, naming two of them) when two
    // entries' stored ranges share a byte: a small file could otherwise name
    // the same payload many times and make the whole read hold it, or its
    // decompressed form, once per entry. Empty ranges share nothing, and
    // ranges that only touch do not overlap. Reads no payload.
    IoResult<std::vector<std::string>> names_for_whole_read() const;
    // Every entry, read in ascending byte order of the names after the check
    // of `names_for_whole_read`; the first failure ends the call.
    IoResult<std::unordered_map<std::string, EntryRead>> read_all_patches();

    Stream& stream() noexcept { return stream_; }

private:
    TensorPatchFile(Stream stream, PatchHeader header, PatchIndex index)
        : stream_(std::move(stream)), header_(std::move(header)), index_(std::move(index)) {}

    IoResult<void> move_payload_area(std::uint64_t from, std::uint64_t to, std::uint64_t length)
        requires kWritable;

    Stream stream_;
    PatchHeader header_;
    PatchIndex index_;
    // The index JSON as last written, kept by `write_patch` (it points into
    // index_); loaded on first use.
    IndexText index_text_;
};

using FilePatchFile = TensorPatchFile<FileStream>;
using MemoryPatchFile = TensorPatchFile<MemoryStream>;

extern template class TensorPatchFile<FileStream>;
extern template class TensorPatchFile<MemoryStream>;

}  // namespace weftpatch
