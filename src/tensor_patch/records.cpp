/*
 * Writes and reads the JSON of a patch header and of its index. The writing templates take either
 * a std::string or a json::CountingSink, so the lengths from index_json_length and
 * index_member_length match byte for byte what the string versions write. Reading uses one
 * json::Reader per call. read_record accepts a record either as an object keyed by field name or
 * as an array of six values in key order, and hands each field to its table's read. read_whole
 * maps any JSON error to an IoError.
 */
#include "tensor_patch/records.hpp"

#include <array>
#include <limits>
#include <string_view>

#include "json/json_reader.hpp"
#include "json/json_writer.hpp"

namespace weftpatch {

namespace {

using json::Reader;
using json::ValueKind;

// ---- writing ----

template <class Out>
void append_entry(Out& out, const TensorPatch& e) {
    // Fields go out in EntryFields::kKeys order. data_offset is the one value that IndexText
    // treats as varying with the payload start.
    json::append_raw(out, "{\"dtype\":");
    json::append_string(out, dtype_name(e.dtype));
    json::append_raw(out, ",\"shape\":[");
    for (std::size_t i = 0; i < e.shape.size(); ++i) {
        if (i) out.push_back(',');
        json::append_u64(out, e.shape[i]);
    }
    json::append_raw(out, "],\"data_offset\":");
    json::append_u64(out, e.data_offset);
    json::append_raw(out, ",\"data_len\":");
    json::append_u64(out, e.data_len);
    json::append_raw(out, e.is_delta ? ",\"is_delta\":true" : ",\"is_delta\":false");
    json::append_raw(out, ",\"compression\":");
    // An absent compression is written as null, which read_optional_text reads back as absent.
    if (e.compression)
        json::append_string(out, *e.compression);
    else
        json::append_raw(out, "null");
    out.push_back('}');
}

template <class Out>
void append_member(Out& out, std::string_view name, const TensorPatch& entry) {
    json::append_string(out, name);
    out.push_back(':');
    append_entry(out, entry);
}

template <class Out>
void append_index(Out& out, const PatchIndex& index) {
    // Members follow the map's iteration order, with commas only between members, so an empty
    // index is written as {}.
    out.push_back('{');
    bool first = true;
    for (const auto& [name, entry] : index) {
        if (!first) out.push_back(',');
        first = false;
        append_member(out, name, entry);
    }
    out.push_back('}');
}

// ---- reading ----

using Fail = std::unexpected<json::Error>;

json::Result<void> invalid_type(Reader& r, std::string_view expected) {
    // The message combines the reader's description of the value found with the expected type's
    // name.
    auto found = r.describe_value();
    if (!found) return Fail(found.error());
    return Fail(r.error_here("invalid type: " + *found + ", expected " + std::string(expected)));
}

// Peeks at the next value and fails with "invalid type" unless it is of
// `kind`; nothing is consumed when it is.
json::Result<void> expect_kind(Reader& r, ValueKind kind, std::string_view expected) {
    auto found = r.peek();
    if (!found) return Fail(found.error());
    if (*found != kind) return invalid_type(r, expected);
    return {};
}

// An unsigned integer no larger than `max`; `expected` names the type.
json::Result<std::uint64_t> read_unsigned(Reader& r, std::uint64_t max, std::string_view expected) {
    // Unsigned values above `max` and negative numbers are reported as invalid values, floats as
    // invalid types. For example, version 300 read with max 255 fails with an invalid-value
    // message ending in ", expected u8".
    if (auto v = expect_kind(r, ValueKind::Number, expected); !v) return Fail(v.error());
    auto n = r.read_number();
    if (!n) return Fail(n.error());
    const std::string tail = ", expected " + std::string(expected);
    switch (n->kind) {
        case json::Number::Kind::Unsigned:
            if (n->u <= max) return n->u;
            // A number above `max` falls through to the same message a negative number gets.
            [[fallthrough]];
        case json::Number::Kind::Negative:
            return Fail(r.error_here("invalid value: " + json::describe_number(*n) + tail));
        // A float leaves the switch and is reported as a wrong type rather than a wrong value.
        case json::Number::Kind::Float: break;
    }
    return Fail(r.error_here("invalid type: " + json::describe_number(*n) + tail));
}

json::Result<std::string> read_text(Reader& r) {
    if (auto v = expect_kind(r, ValueKind::String, "a string"); !v) return Fail(v.error());
    return r.read_string();
}

json::Result<std::optional<std::string>> read_optional_text(Reader& r) {
    // Null means absent. Any other kind must be a string, or it fails with "invalid type".
    auto kind = r.peek();
    if (!kind) return Fail(kind.error());
    if (*kind == ValueKind::Null) {
        if (auto v = r.read_null(); !v) return Fail(v.error());
        return std::optional<std::string>{};
    }
    auto text = read_text(r);
    if (!text) return Fail(text.error());
    return std::optional<std::string>(std::move(*text));
}

json::Result<bool> read_flag(Reader& r) {
    if (auto v = expect_kind(r, ValueKind::Bool, "a boolean"); !v) return Fail(v.error());
    return r.read_bool();
}

json::Result<std::vector<std::size_t>> read_shape(Reader& r) {
    if (auto v = expect_kind(r, ValueKind::Array, "a sequence"); !v) return Fail(v.error());
    if (auto v = r.begin_array(); !v) return Fail(v.error());
    std::vector<std::size_t> shape;
    for (;;) {
        auto more = r.next_element();
        if (!more) return Fail(more.error());
        if (!*more) return shape;
        // Each dimension must fit size_t, which also keeps the cast below exact.
        auto dim = read_unsigned(r, std::numeric_limits<std::size_t>::max(), "size_t");
        if (!dim) return Fail(dim.error());
        shape.push_back(static_cast<std::size_t>(*dim));
    }
}

json::Result<Dtype> dtype_named(Reader& r, const std::string& name) {
    if (auto d = dtype_from_name(name)) return *d;
    // An unknown name fails with a message listing every name in kDtypeNames, in table order.
    std::string text = "unknown variant `" + name + "`, expected one of ";
    for (std::size_t i = 0; i < kDtypeCount; ++i) {
        if (i) text += ", ";
        text += "`";
        text += kDtypeNames[i];
        text += "`";
    }
    return Fail(r.error_here(std::move(text)));
}

// A name as a string, or an object whose one key is the name and whose value
// is null.
json::Result<Dtype> read_dtype(Reader& r) {
    // A string is read as the name directly; any other kind except an object is rejected below.
    auto kind = r.peek();
    if (!kind) return Fail(kind.error());
    if (*kind == ValueKind::String) {
        auto name = r.read_string();
        if (!name) return Fail(name.error());
        return dtype_named(r, *name);
    }
    // A value that is neither a string nor an object is reported at the next value, with no type
    // description.
    if (*kind != ValueKind::Object) return Fail(r.error_at_next("expected value"));

    if (auto v = r.begin_object(); !v) return Fail(v.error());
    // The key is taken as a string value, so an unknown name fails before the colon is read.
    if (auto v = expect_kind(r, ValueKind::String, "variant identifier"); !v) return Fail(v.error());
    auto name = r.read_string();
    if (!name) return Fail(name.error());
    auto dtype = dtype_named(r, *name);
    if (!dtype) return dtype;
    if (auto v = r.read_colon(); !v) return Fail(v.error());
    if (auto v = expect_kind(r, ValueKind::Null, "unit"); !v) return Fail(v.error());
    if (auto v = r.read_null(); !v) return Fail(v.error());
    // Only one key is allowed: after the null the next byte must close the object. A comma or any
    // other byte fails with "expected value", and running out of input fails as end of file.
    auto close = r.peek_byte();
    if (!close) return Fail(r.error_at_end("EOF while parsing an object"));
    if (*close != '}') return Fail(r.error_here("expected value"));
    if (auto v = r.end_object(); !v) return Fail(v.error());
    return *dtype;
}

// ---- the two records, as tables of fields ----

constexpr std::size_t kFieldCount = 6;

// Field numbers are positions in kKeys. read stores field `field` into the header, and fields 4
// and 5 share the default branch.
struct HeaderFields {
    static constexpr std::string_view kName = "PatchHeader";
    static constexpr std::array<std::string_view, kFieldCount> kKeys = {
        "version", "compression", "origin_hash", "dest_hash", "metadata_len", "data_offset"};
    static constexpr std::size_t kOptional = 1;  // `compression` may be absent

    static json::Result<void> read(Reader& r, std::size_t field, PatchHeader& h) {
        switch (field) {
            case 0: {
                // version must fit a byte, so 256 fails as an invalid value.
                auto v = read_unsigned(r, 255, "u8");
                if (!v) return Fail(v.error());
                h.version = static_cast<std::uint8_t>(*v);
                return {};
            }
            case 1: {
                auto v = read_optional_text(r);
                if (!v) return Fail(v.error());
                h.compression = std::move(*v);
                return {};
            }
            case 2:
            case 3: {
                auto v = read_text(r);
                if (!v) return Fail(v.error());
                (field == 2 ? h.origin_hash : h.dest_hash) = std::move(*v);
                return {};
            }
            default: {
                auto v = read_unsigned(r, std::numeric_limits<std::uint64_t>::max(), "u64");
                if (!v) return Fail(v.error());
                (field == 4 ? h.metadata_len : h.data_offset) = *v;
                return {};
            }
        }
    }
};

// Field numbers follow kKeys. The default branch reads field 5, compression, which is the only
// field that may be left out.
struct EntryFields {
    static constexpr std::string_view kName = "TensorPatch";
    static constexpr std::array<std::string_view, kFieldCount> kKeys = {
        "dtype", "shape", "data_offset", "data_len", "is_delta", "compression"};
    static constexpr std::size_t kOptional = 5;

    static json::Result<void> read(Reader& r, std::size_t field, TensorPatch& e) {
        switch (field) {
            case 0: {
                auto v = read_dtype(r);
                if (!v) return Fail(v.error());
                e.dtype = *v;
                return {};
            }
            case 1: {
                auto v = read_shape(r);
                if (!v) return Fail(v.error());
                e.shape = std::move(*v);
                return {};
            }
            case 2:
            case 3: {
                auto v = read_unsigned(r, std::numeric_limits<std::uint64_t>::max(), "u64");
                if (!v) return Fail(v.error());
                (field == 2 ? e.data_offset : e.data_len) = *v;
                return {};
            }
            case 4: {
                auto v = read_flag(r);
                if (!v) return Fail(v.error());
                e.is_delta = *v;
                return {};
            }
            default: {
                auto v = read_optional_text(r);
                if (!v) return Fail(v.error());
                e.compression = std::move(*v);
                return {};
            }
        }
    }
};

template <class Fields, class Record>
json::Result<Record> read_record(Reader& r) {
    // The struct name, e.g. "struct PatchHeader", appears in type and length errors.
    const std::string expected = "struct " + std::string(Fields::kName);
    auto kind = r.peek();
    if (!kind) return Fail(kind.error());
    Record record;

    // Array form is positional: all six values are required in kKeys order, including the optional
    // one, which may be null.
    if (*kind == ValueKind::Array) {
        if (auto v = r.begin_array(); !v) return Fail(v.error());
        for (std::size_t i = 0; i < kFieldCount; ++i) {
            auto more = r.next_element();
            if (!more) return Fail(more.error());
            // Too few elements fail here. For example, three values give "invalid length 3,
            // expected struct TensorPatch with 6 elements".
            if (!*more)
                return Fail(r.error_here("invalid length " + std::to_string(i) + ", expected " + expected +
                                         " with 6 elements"));
            if (auto v = Fields::read(r, i, record); !v) return Fail(v.error());
        }
        // end_array closes the array after the sixth value.
        if (auto v = r.end_array(); !v) return Fail(v.error());
        return record;
    }

    if (*kind != ValueKind::Object) {
        auto fail = invalid_type(r, expected);
        return Fail(fail.error());
    }
    if (auto v = r.begin_object(); !v) return Fail(v.error());
    // This records which known keys were read, for the duplicate and missing-field checks.
    std::array<bool, kFieldCount> seen{};
    for (;;) {
        auto key = r.next_key();
        if (!key) return Fail(key.error());
        if (!*key) break;
        std::size_t field = 0;
        while (field < kFieldCount && Fields::kKeys[field] != **key) ++field;
        // This is checked before the colon is read, so a repeated known key fails even if its
        // value would be valid.
        if (field < kFieldCount && seen[field])
            return Fail(r.error_here("duplicate field `" + std::string(Fields::kKeys[field]) + "`"));
        if (auto v = r.read_colon(); !v) return Fail(v.error());
        // Unknown keys are skipped together with their values, and may repeat.
        if (field == kFieldCount) {
            if (auto v = r.skip_value(); !v) return Fail(v.error());
            continue;
        }
        seen[field] = true;
        if (auto v = Fields::read(r, field, record); !v) return Fail(v.error());
    }
    // Every field but Fields::kOptional must have appeared. A missing optional field keeps the
    // value that Record's default construction gave it.
    for (std::size_t i = 0; i < kFieldCount; ++i) {
        if (!seen[i] && i != Fields::kOptional)
            return Fail(r.error_here("missing field `" + std::string(Fields::kKeys[i]) + "`"));
    }
    return record;
}

json::Result<PatchIndex> read_index(Reader& r) {
    // The index is an object from tensor name to entry record.
    if (auto v = expect_kind(r, ValueKind::Object, "a map"); !v) return Fail(v.error());
    if (auto v = r.begin_object(); !v) return Fail(v.error());
    PatchIndex index;
    for (;;) {
        auto key = r.next_key();
        if (!key) return Fail(key.error());
        if (!*key) return index;
        if (auto v = r.read_colon(); !v) return Fail(v.error());
        auto entry = read_record<EntryFields, TensorPatch>(r);
        if (!entry) return Fail(entry.error());
        // A name given twice keeps the later entry, because insert_or_assign replaces the earlier
        // one.
        index.insert_or_assign(std::move(**key), std::move(*entry));
    }
}

IoError to_io_error(const json::Error& e) {
    // Errors marked as running into the end of input become UnexpectedEof, all others InvalidData,
    // keeping the reader's message.
    return IoError::make(e.eof ? IoErrorKind::UnexpectedEof : IoErrorKind::InvalidData, e.message());
}

template <class T, class Parse>
IoResult<T> read_whole(ByteView bytes, Parse parse) {
    Reader r(bytes);
    auto value = parse(r);
    if (!value) return io_fail(to_io_error(value.error()));
    // After the value, the reader's finish must also succeed; its error is mapped the same way.
    if (auto end = r.finish(); !end) return io_fail(to_io_error(end.error()));
    return std::move(*value);
}

}  // namespace

std::string write_header_json(const PatchHeader& h) {
    std::string out;
    // The reserve is only an estimate, fixed text plus the two hashes; longer output just grows
    // the string.
    out.reserve(96 + h.origin_hash.size() + h.dest_hash.size());
    // Keys are written in HeaderFields::kKeys order, with an absent compression written as null.
    out += "{\"version\":";
    json::append_u64(out, h.version);
    out += ",\"compression\":";
    if (h.compression)
        json::append_string(out, *h.compression);
    else
        out += "null";
    out += ",\"origin_hash\":";
    json::append_string(out, h.origin_hash);
    out += ",\"dest_hash\":";
    json::append_string(out, h.dest_hash);
    out += ",\"metadata_len\":";
    json::append_u64(out, h.metadata_len);
    out += ",\"data_offset\":";
    json::append_u64(out, h.data_offset);
    out.push_back('}');
    return out;
}

std::string write_index_json(const PatchIndex& index) {
    std::string out;
    // An estimate of 128 bytes per entry; the string grows past it as needed.
    out.reserve(2 + index.size() * 128);
    append_index(out, index);
    return out;
}

std::uint64_t index_json_length(const PatchIndex& index) {
    // This counts the bytes append_index would write without building the text.
    json::CountingSink sink;
    append_index(sink, index);
    return sink.size;
}

void append_index_member(std::string& out, std::string_view name, const TensorPatch& entry) {
    append_member(out, name, entry);
}

std::uint64_t index_member_length(std::string_view name, const TensorPatch& entry) {
    // The length of one name:entry member without any comma, the quantity IndexText derives its
    // fixed lengths from.
    json::CountingSink sink;
    append_member(sink, name, entry);
    return sink.size;
}

IoResult<PatchHeader> read_header_json(ByteView bytes) {
    // A header is one record, in object form or six-element array form.
    return read_whole<PatchHeader>(bytes, [](Reader& r) { return read_record<HeaderFields, PatchHeader>(r); });
}

IoResult<PatchIndex> read_index_json(ByteView bytes) {
    return read_whole<PatchIndex>(bytes, read_index);
}

}  // namespace weftpatch
