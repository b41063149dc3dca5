#include "safetensors/checkpoint.hpp"

#include <algorithm>
#include <utility>

#include "common/text.hpp"
#include "safetensors/header_json.hpp"

namespace weftpatch {

namespace {

std::string_view kind_name(CheckpointErrorKind kind) {
    switch (kind) {
        case CheckpointErrorKind::HeaderTooSmall: return "HeaderTooSmall";
        case CheckpointErrorKind::HeaderTooLarge: return "HeaderTooLarge";
        case CheckpointErrorKind::InvalidHeaderLength: return "InvalidHeaderLength";
        case CheckpointErrorKind::InvalidHeader: return "InvalidHeader";
        case CheckpointErrorKind::InvalidHeaderStart: return "InvalidHeaderStart";
        case CheckpointErrorKind::InvalidHeaderDeserialization: return "InvalidHeaderDeserialization";
        case CheckpointErrorKind::InvalidOffset: return "InvalidOffset";
        case CheckpointErrorKind::ValidationOverflow: return "ValidationOverflow";
        case CheckpointErrorKind::TensorInvalidInfo: return "TensorInvalidInfo";
        case CheckpointErrorKind::MetadataIncompleteBuffer: return "MetadataIncompleteBuffer";
        case CheckpointErrorKind::TensorNotFound: return "TensorNotFound";
    }
    return "Unknown";
}

std::unexpected<CheckpointError> fail(CheckpointErrorKind kind, std::string_view name = {}) {
    return std::unexpected<CheckpointError>(CheckpointError{kind, std::string(name)});
}

}  // namespace

std::string CheckpointError::text() const {
    std::string out(kind_name(kind));
    if (kind == CheckpointErrorKind::InvalidOffset || kind == CheckpointErrorKind::TensorNotFound) {
        out.push_back('(');
        out += quote_for_message(name);
        out.push_back(')');
    }
    return out;
}

std::expected<ParsedCheckpoint, CheckpointError> ParsedCheckpoint::parse(ByteView whole_file) {
    // 1. The length prefix must be there.
    if (whole_file.size() < 8) return fail(CheckpointErrorKind::HeaderTooSmall);
    std::uint64_t n = 0;
    for (int k = 7; k >= 0; --k) n = (n << 8) | whole_file[static_cast<std::size_t>(k)];
    // 2. A bound on the header before anything is sized from it.
    if (n > kMaxHeaderLength) return fail(CheckpointErrorKind::HeaderTooLarge);
    // 3. The buffer must hold the header it announces (n is small, no overflow).
    if (8 + n > whole_file.size()) return fail(CheckpointErrorKind::InvalidHeaderLength);
    std::string_view header(reinterpret_cast<const char*>(whole_file.data()) + 8, static_cast<std::size_t>(n));
    // 4.
    if (!is_valid_utf8(header)) return fail(CheckpointErrorKind::InvalidHeader);
    // 5. No leading whitespace either.
    if (header.empty() || header.front() != '{') return fail(CheckpointErrorKind::InvalidHeaderStart);

    // 6. The header JSON; every failure here has the one text.
    ParsedCheckpoint cp;
    if (!parse_header_json(header, cp.entries_, cp.decoded_names_))
        return fail(CheckpointErrorKind::InvalidHeaderDeserialization);

    // A name given twice would leave one of the two tensors unreachable.
    cp.index_.reserve(cp.entries_.size());
    for (std::size_t i = 0; i < cp.entries_.size(); ++i)
        if (!cp.index_.emplace(cp.entries_[i].name, i).second)
            return fail(CheckpointErrorKind::InvalidHeaderDeserialization);

    // 7-9, one tensor at a time in the order of its byte range; equal ranges
    // keep their header order so the tensor blamed does not vary.
    std::vector<std::size_t> order(cp.entries_.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const Entry& x = cp.entries_[a];
        const Entry& y = cp.entries_[b];
        return x.begin != y.begin ? x.begin < y.begin : x.end < y.end;
    });
    const std::size_t data_start = 8 + static_cast<std::size_t>(n);
    std::size_t expected_begin = 0;
    for (std::size_t i : order) {
        Entry& e = cp.entries_[i];
        if (e.begin != expected_begin || e.end < e.begin) return fail(CheckpointErrorKind::InvalidOffset, e.name);
        std::size_t elements = 1;
        for (std::size_t dim : e.shape)
            if (__builtin_mul_overflow(elements, dim, &elements)) return fail(CheckpointErrorKind::ValidationOverflow);
        std::size_t byte_count = 0;
        if (__builtin_mul_overflow(elements, dtype_size(e.dtype), &byte_count))
            return fail(CheckpointErrorKind::ValidationOverflow);
        if (e.end - e.begin != byte_count) return fail(CheckpointErrorKind::TensorInvalidInfo);
        expected_begin = e.end;
    }
    // 10. The tensors tile the rest of the buffer exactly.
    if (expected_begin != whole_file.size() - data_start) return fail(CheckpointErrorKind::MetadataIncompleteBuffer);

    // Placement is valid: the views cannot leave the buffer.
    for (Entry& e : cp.entries_) e.data = whole_file.subspan(data_start + e.begin, e.end - e.begin);
    cp.names_.reserve(cp.entries_.size());
    for (const Entry& e : cp.entries_) cp.names_.push_back(e.name);
    return cp;
}

const ParsedCheckpoint::Entry* ParsedCheckpoint::find(std::string_view name) const {
    auto it = index_.find(name);
    return it == index_.end() ? nullptr : &entries_[it->second];
}

std::expected<TensorView, CheckpointError> ParsedCheckpoint::tensor(std::string_view name) const {
    const Entry* e = find(name);
    if (e == nullptr) return fail(CheckpointErrorKind::TensorNotFound, name);
    return TensorView{e->dtype, e->shape, e->data};
}

}  // namespace weftpatch
