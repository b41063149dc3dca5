// A safetensors checkpoint parsed in place from bytes held wholly in memory.
//
// Parsing validates the whole header and the placement of every tensor but
// never reads tensor contents and copies no tensor byte: a ParsedCheckpoint
// holds views into the caller's buffer, which must outlive it (and every
// TensorView taken from it). Lookups by name go through a hash index.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/bytes.hpp"
#include "common/dtype.hpp"

namespace weftpatch {

// In the order the parser checks them; TensorNotFound only comes from a
// fetch by name.
enum class CheckpointErrorKind {
    HeaderTooSmall,
    HeaderTooLarge,
    InvalidHeaderLength,
    InvalidHeader,
    InvalidHeaderStart,
    InvalidHeaderDeserialization,
    InvalidOffset,
    ValidationOverflow,
    TensorInvalidInfo,
    MetadataIncompleteBuffer,
    TensorNotFound,
};

struct CheckpointError {
    CheckpointErrorKind kind;
    std::string name;  // the tensor concerned, for InvalidOffset and TensorNotFound

    // The error's name, e.g. "HeaderTooSmall", or with a tensor name quoted
    // and escaped: InvalidOffset("w.1").
    std::string text() const;
};

struct TensorView {
    Dtype dtype;
    std::vector<std::size_t> shape;
    ByteView data;  // inside the checkpoint's buffer
};

// Largest header the parser accepts: one hundred million bytes.
inline constexpr std::uint64_t kMaxHeaderLength = 100'000'000;

class ParsedCheckpoint {
public:
    static std::expected<ParsedCheckpoint, CheckpointError> parse(ByteView whole_file);

    // Every tensor name once, in the header's order ("__metadata__" is never
    // one). Callers that need an order sort.
    const std::vector<std::string_view>& names() const { return names_; }
    std::size_t size() const { return names_.size(); }

    // The tensor's element type, a copy of its shape and a view of its bytes;
    // TensorNotFound carrying the name for a name the checkpoint lacks.
    std::expected<TensorView, CheckpointError> tensor(std::string_view name) const;
    struct Entry;
    // The same lookup without copying the shape; null when the name is missing.
    const Entry* find(std::string_view name) const;

    ParsedCheckpoint(ParsedCheckpoint&&) noexcept = default;
    ParsedCheckpoint& operator=(ParsedCheckpoint&&) noexcept = default;
    ParsedCheckpoint(const ParsedCheckpoint&) = delete;
    ParsedCheckpoint& operator=(const ParsedCheckpoint&) = delete;

    struct Entry {
        std::string_view name;
        Dtype dtype;
        std::vector<std::size_t> shape;
        std::size_t begin;  // offsets into the data section, end exclusive
        std::size_t end;
        ByteView data;      // set once the placement has been validated
    };

private:
    ParsedCheckpoint() = default;

    // The decoded names, end to end; names_ and index_ view them. A vector
    // keeps its heap buffer when moved, so the views survive moving the
    // checkpoint.
    std::vector<char> decoded_names_;
    std::vector<Entry> entries_;
    std::vector<std::string_view> names_;
    std::unordered_map<std::string_view, std::size_t> index_;
};

}  // namespace weftpatch
