// The two JSON records of a patch file and the index that maps tensor names
// to entries: the byte-exact compact writer and the reader.
//
// The writer emits no whitespace, keys in declaration order, null for an
// absent `compression`. The reader takes a record as an object (keys in any
// order, unknown keys skipped, a known key twice refused) or as an array of
// its six values in order. A reading failure is an IoError whose message is
// "<failure text> at line L column C"; its kind is UnexpectedEof for the
// "EOF while parsing ..." texts and InvalidData for every other one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/bytes.hpp"
#include "common/dtype.hpp"
#include "common/io_error.hpp"

namespace weftpatch {

struct PatchHeader {
    std::uint8_t version = 1;
    std::optional<std::string> compression;  // free text, never consulted
    std::string origin_hash;
    std::string dest_hash;
    std::uint64_t metadata_len = 0;  // byte length of the index JSON; 0: no index
    std::uint64_t data_offset = 0;   // absolute offset of the index JSON

    bool operator==(const PatchHeader&) const = default;
};

struct TensorPatch {
    Dtype dtype = Dtype::BOOL;
    std::vector<std::size_t> shape;
    std::uint64_t data_offset = 0;  // absolute offset of the stored payload
    std::uint64_t data_len = 0;     // stored length, after any zstd step
    bool is_delta = false;
    std::optional<std::string> compression;  // the payload method label

    bool operator==(const TensorPatch&) const = default;
};

using PatchIndex = std::unordered_map<std::string, TensorPatch>;

std::string write_header_json(const PatchHeader& header);
std::string write_index_json(const PatchIndex& index);
// The byte length of write_index_json(index), without building the text.
std::uint64_t index_json_length(const PatchIndex& index);
// One member of the index object as write_index_json writes it: the name as a
// JSON string, ':' and the entry; appended to `out`.
void append_index_member(std::string& out, std::string_view name, const TensorPatch& entry);
// Its byte length, without building the text.
std::uint64_t index_member_length(std::string_view name, const TensorPatch& entry);

// Each parses exactly the given bytes; only whitespace may follow the record.
IoResult<PatchHeader> read_header_json(ByteView bytes);
// A name that occurs twice keeps its later entry.
IoResult<PatchIndex> read_index_json(ByteView bytes);

}  // namespace weftpatch
