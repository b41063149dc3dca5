#include "tensor_patch/tensor_patch_file.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "common/text.hpp"
#include "compression/payload_codecs.hpp"
#include "compression/zstd_codec.hpp"

namespace weftpatch {

namespace {

constexpr std::array<std::uint8_t, 4> kMagic = {'T', 'P', 'A', 'T'};
constexpr std::uint64_t kPreambleLen = kMagic.size() + 8;  // magic + H

ByteView view_of(const std::string& s) { return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

// "TPAT", the header length (u64 little-endian) and the header JSON, in one
// buffer so that they go out in one write.
Bytes preamble_with(const std::string& header_json) {
    Bytes out;
    out.resize(kPreambleLen + header_json.size());
    std::memcpy(out.data(), kMagic.data(), kMagic.size());
    const std::uint64_t len = header_json.size();
    for (std::size_t i = 0; i < 8; ++i) out[kMagic.size() + i] = static_cast<std::uint8_t>(len >> (8 * i));
    std::memcpy(out.data() + kPreambleLen, header_json.data(), header_json.size());
    return out;
}

std::uint64_t read_u64le(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// The zstd step of a stored payload: capacities start at the reader's start
// capacity and double (saturating) after each failed attempt, whatever the
// failure; the library's own text is not kept.
IoResult<Bytes> decompress_stored(ByteView stored, const std::string& label) {
    std::size_t capacity = decompression_start_capacity(stored.size());
    for (int attempt = 0; attempt < kDecompressionAttempts; ++attempt) {
        auto out = decompress_data(stored, capacity);
        if (out) return std::move(*out);
        capacity = decompression_next_capacity(capacity);
    }
    return io_fail(IoError::make(IoErrorKind::InvalidData, "failed to decompress zstd payload for method " + label));
}

// The label that picks the decoder: the stored label less one "_zstd" suffix.
std::string_view base_label(std::string_view label) {
    constexpr std::string_view kSuffix = "_zstd";
    if (label.ends_with(kSuffix)) label.remove_suffix(kSuffix.size());
    return label;
}

struct Decoder {
    std::string_view label;
    const char* origin_missing;
    const char* failed;
};

constexpr Decoder kDecoders[] = {
    {"sparse", "origin bytes required for sparse payload", "failed to apply sparse payload"},
    {"quant_res8", "origin bytes required for quantized payload", "failed to apply quantized payload"},
    {"residual", "origin bytes required for residual payload", "failed to apply residual payload"},
};

std::optional<Bytes> run_decoder(std::string_view label, ByteView origin, ByteView payload, Dtype dtype) {
    if (label == "sparse") return apply_sparse_bytes(origin, payload);
    if (label == "quant_res8") return apply_quant_res8(origin, payload, dtype);
    return apply_residual_bytes(origin, payload, dtype);
}

// Fails when two entries' stored ranges [data_offset, data_offset + data_len)
// share a byte. Sorted by start (then name, so that the pair reported does
// not depend on the index's order), disjoint ranges also end in that order,
// so only neighbours need comparing: O(n log n). The comparison subtracts
// starts rather than adding lengths, so ranges that run past 2^64 compare
// correctly too.
IoResult<void> refuse_overlapping_entries(const PatchIndex& index) {
    std::vector<const PatchIndex::value_type*> stored;
    stored.reserve(index.size());
    for (const auto& kv : index)
        if (kv.second.data_len != 0) stored.push_back(&kv);
    std::sort(stored.begin(), stored.end(), [](const auto* a, const auto* b) {
        if (a->second.data_offset != b->second.data_offset) return a->second.data_offset < b->second.data_offset;
        return a->first < b->first;
    });
    for (std::size_t i = 1; i < stored.size(); ++i) {
        const auto& [prev_name, prev] = *stored[i - 1];
        const auto& [name, entry] = *stored[i];
        if (entry.data_offset - prev.data_offset >= prev.data_len) continue;
        return io_fail(IoError::make(IoErrorKind::InvalidData,
                                     "patch entries " + quote_for_message(prev_name) + " and " +
                                         quote_for_message(name) + " share stored payload bytes"));
    }
    return {};
}

}  // namespace

template <class Stream>
IoResult<TensorPatchFile<Stream>> TensorPatchFile<Stream>::create(Stream stream, std::string origin_hash,
                                                                  std::string dest_hash)
    requires kWritable
{
    PatchHeader header;
    header.version = 1;
    header.origin_hash = std::move(origin_hash);
    header.dest_hash = std::move(dest_hash);
    // Written where the file stands, which for a fresh file is its start.
    Bytes preamble = preamble_with(write_header_json(header));
    if (auto r = stream.write_all(view_of(preamble)); !r) return io_fail(r.error());
    return TensorPatchFile(std::move(stream), std::move(header), PatchIndex{});
}

template <class Stream>
IoResult<TensorPatchFile<Stream>> TensorPatchFile<Stream>::open(Stream stream) {
    std::array<std::uint8_t, kPreambleLen> preamble;
    if (auto r = stream.read_exact(preamble.data(), kMagic.size()); !r) return io_fail(r.error());
    if (!std::equal(kMagic.begin(), kMagic.end(), preamble.begin()))
        return io_fail(IoError::make(IoErrorKind::InvalidData, "Invalid patch file format"));
    if (auto r = stream.read_exact(preamble.data() + kMagic.size(), 8); !r) return io_fail(r.error());
    std::uint64_t header_len = read_u64le(preamble.data() + kMagic.size());

    auto header_json = stream.read_exact_checked(header_len);
    if (!header_json) return io_fail(header_json.error());
    auto header = read_header_json(view_of(*header_json));
    if (!header) return io_fail(header.error());

    PatchIndex index;
    if (header->metadata_len != 0) {
        if (auto r = stream.seek(header->data_offset); !r) return io_fail(r.error());
        auto index_json = stream.read_exact_checked(header->metadata_len);
        if (!index_json) return io_fail(index_json.error());
        auto parsed = read_index_json(view_of(*index_json));
        if (!parsed) return io_fail(parsed.error());
        index = std::move(*parsed);
    }
    return TensorPatchFile(std::move(stream), std::move(*header), std::move(index));
}

template <class Stream>
IoResult<void> TensorPatchFile<Stream>::write_patch(std::string name, TensorPatch entry, ByteView payload)
    requires kWritable
{
    // The layout before the call; every stored payload keeps its place inside
    // the area.
    const std::uint64_t old_start = kPreambleLen + write_header_json(header_).size();
    const std::uint64_t old_area_len = header_.metadata_len == 0 ? 0 : header_.data_offset - old_start;
    if (header_.metadata_len != 0 && header_.data_offset < old_start)
        return io_fail(IoError::make(IoErrorKind::InvalidData, "Invalid patch file format"));
    if (!index_text_.kept_for(old_start)) index_text_.load(index_, old_start);

    entry.data_len = payload.size();
    entry.data_offset = 0;
    if (auto old = index_.find(name); old != index_.end()) index_text_.remove(*old);
    auto [slot, inserted] = index_.insert_or_assign(std::move(name), std::move(entry));
    (void)inserted;
    index_text_.stage(*slot, old_area_len);
    const std::uint64_t area_len = old_area_len + payload.size();

    // Settle the header length: the header holds the index length and offset,
    // which depend on the payload start, which depends on the header length.
    // The first pass measures the index with the offsets as they stand (the
    // new entry's still 0), each later one with those of the pass before.
    std::string header_json;
    std::uint64_t start = 0;
    std::uint64_t offsets_start = old_start, new_offset = 0;
    std::size_t previous_len = 0;
    bool settled = false;
    for (int pass = 0; pass < kHeaderSettlingPasses && !settled; ++pass) {
        header_.metadata_len = index_text_.length(offsets_start, new_offset);
        start = kPreambleLen + write_header_json(header_).size();
        offsets_start = start;
        new_offset = start + old_area_len;
        header_.metadata_len = index_text_.length(start, new_offset);
        header_.data_offset = start + area_len;
        header_json = write_header_json(header_);
        settled = header_json.size() == previous_len;
        previous_len = header_json.size();
    }
    // Every entry takes its offset from the last pass, settled or not.
    index_text_.commit(start);
    const std::string& index_json = index_text_.text();
    if (!settled || kPreambleLen + header_json.size() != start || index_json.size() != header_.metadata_len)
        return io_fail(IoError::make(IoErrorKind::Other, std::string(kHeaderUnsettledMessage)));

    // Move the stored payloads before the new header can overwrite them.
    if (start != old_start) {
        if (auto r = move_payload_area(old_start, start, old_area_len); !r) return r;
    }
    if (auto r = stream_.seek(0); !r) return r;
    if (auto r = stream_.write_all(view_of(preamble_with(header_json))); !r) return r;
    if (auto r = stream_.seek(start + old_area_len); !r) return r;
    if (auto r = stream_.write_all(payload); !r) return r;
    return stream_.write_all(view_of(index_json));
}

template <class Stream>
IoResult<void> TensorPatchFile<Stream>::move_payload_area(std::uint64_t from, std::uint64_t to, std::uint64_t length)
    requires kWritable
{
    if (length == 0) return {};
    Bytes chunk;
    chunk.resize(static_cast<std::size_t>(std::min<std::uint64_t>(length, kPayloadMoveChunk)));
    File& file = stream_.file();
    // Toward the end the source and target overlap behind the target, so copy
    // from the last chunk backwards; toward the start, from the first forwards.
    const bool backwards = to > from;
    for (std::uint64_t done = 0; done < length;) {
        auto n = static_cast<std::size_t>(std::min<std::uint64_t>(length - done, chunk.size()));
        std::uint64_t offset = backwards ? length - done - n : done;
        if (auto r = file.seek(from + offset); !r) return io_fail(r.error());
        if (auto r = file.read_exact(chunk.data(), n); !r) return r;
        if (auto r = file.seek(to + offset); !r) return io_fail(r.error());
        if (auto r = file.write_all(chunk.data(), n); !r) return r;
        done += n;
    }
    return {};
}

template <class Stream>
IoResult<EntryRead> TensorPatchFile<Stream>::read_patch(std::string_view name) {
    auto it = index_.find(std::string(name));
    if (it == index_.end()) return io_fail(IoError::make(IoErrorKind::NotFound, "Patch not found"));
    const TensorPatch& entry = it->second;
    if (auto r = stream_.seek(entry.data_offset); !r) return io_fail(r.error());
    auto stored = stream_.read_exact_checked(entry.data_len);
    if (!stored) return io_fail(stored.error());
    if (entry.compression && entry.compression->find("zstd") != std::string::npos) {
        auto plain = decompress_stored(view_of(*stored), *entry.compression);
        if (!plain) return io_fail(plain.error());
        return EntryRead{entry, std::move(*plain)};
    }
    return EntryRead{entry, std::move(*stored)};
}

template <class Stream>
IoResult<EntryRead> TensorPatchFile<Stream>::read_and_apply_patch(std::string_view name,
                                                                  std::optional<ByteView> origin) {
    auto read = read_patch(name);
    if (!read) return read;
    const TensorPatch& entry = read->entry;
    if (!entry.is_delta || !entry.compression) return read;
    const std::string_view base = base_label(*entry.compression);
    for (const Decoder& d : kDecoders) {
        if (d.label != base) continue;
        if (!origin) return io_fail(IoError::make(IoErrorKind::InvalidInput, d.origin_missing));
        // The patch's element type decides, not the origin tensor's.
        auto rebuilt = run_decoder(base, *origin, view_of(read->payload), entry.dtype);
        if (!rebuilt) return io_fail(IoError::make(IoErrorKind::InvalidData, d.failed));
        read->payload = std::move(*rebuilt);
        return read;
    }
    return read;  // "raw", an empty base, unknown labels: as read
}

template <class Stream>
std::vector<std::string> TensorPatchFile<Stream>::available_patches() const {
    std::vector<std::string> names;
    names.reserve(index_.size());
    for (const auto& kv : index_) names.push_back(kv.first);
    return names;
}

template <class Stream>
IoResult<std::vector<std::string>> TensorPatchFile<Stream>::names_for_whole_read() const {
    if (auto overlap = refuse_overlapping_entries(index_); !overlap) return io_fail(overlap.error());
    // Sorted so that, of several unreadable entries, the first by name fails.
    // std::string compares its chars as unsigned: byte-wise, a prefix first.
    std::vector<std::string> names = available_patches();
    std::sort(names.begin(), names.end());
    return names;
}

template <class Stream>
IoResult<std::unordered_map<std::string, EntryRead>> TensorPatchFile<Stream>::read_all_patches() {
    auto names = names_for_whole_read();
    if (!names) return io_fail(names.error());
    std::unordered_map<std::string, EntryRead> all;
    all.reserve(names->size());
    for (auto& name : *names) {
        auto read = read_patch(name);
        if (!read) return io_fail(read.error());
        all.emplace(std::move(name), std::move(*read));
    }
    return all;
}

template class TensorPatchFile<FileStream>;
template class TensorPatchFile<MemoryStream>;

}  // namespace weftpatch
