#include "safetensors/header_json.hpp"

#include <limits>
#include <string>
#include <utility>

#include "json/json_reader.hpp"

namespace weftpatch {

namespace {

// Every failure here becomes the same error, so the JSON reader's texts and
// positions are dropped on the spot.

// Whether the next value is of `kind`; nothing is consumed.
bool next_is(json::Reader& r, json::ValueKind kind) {
    auto found = r.peek();
    return found && *found == kind;
}

bool read_size(json::Reader& r, std::size_t& out) {
    if (!next_is(r, json::ValueKind::Number)) return false;
    auto n = r.read_number();
    // Negative numbers, fractions, exponents and integers beyond 64 bits do
    // not come back as Unsigned.
    if (!n || n->kind != json::Number::Kind::Unsigned) return false;
    if (n->u > std::numeric_limits<std::size_t>::max()) return false;
    out = static_cast<std::size_t>(n->u);
    return true;
}

bool read_dtype(json::Reader& r, Dtype& out) {
    if (!next_is(r, json::ValueKind::String)) return false;
    auto text = r.read_string();
    if (!text) return false;
    auto dtype = dtype_from_name(*text);
    if (!dtype) return false;
    out = *dtype;
    return true;
}

// The shape grows one dimension at a time as the text delivers it.
bool read_shape(json::Reader& r, std::vector<std::size_t>& shape) {
    if (!next_is(r, json::ValueKind::Array) || !r.begin_array()) return false;
    for (;;) {
        auto more = r.next_element();
        if (!more) return false;
        if (!*more) return true;
        std::size_t dim;
        if (!read_size(r, dim)) return false;
        shape.push_back(dim);
    }
}

bool read_offsets(json::Reader& r, std::size_t& begin, std::size_t& end) {
    if (!next_is(r, json::ValueKind::Array) || !r.begin_array()) return false;
    std::size_t* slots[2] = {&begin, &end};
    for (std::size_t* slot : slots) {
        auto more = r.next_element();
        if (!more || !*more || !read_size(r, *slot)) return false;
    }
    auto more = r.next_element();  // exactly two
    return more && !*more;
}

bool read_tensor(json::Reader& r, ParsedCheckpoint::Entry& e) {
    if (!next_is(r, json::ValueKind::Object) || !r.begin_object()) return false;
    bool have_dtype = false, have_shape = false, have_offsets = false;
    for (;;) {
        auto key = r.next_key();
        if (!key) return false;
        if (!*key) break;
        if (!r.read_colon()) return false;
        const std::string& k = **key;
        if (k == "dtype") {
            if (have_dtype || !read_dtype(r, e.dtype)) return false;
            have_dtype = true;
        } else if (k == "shape") {
            if (have_shape || !read_shape(r, e.shape)) return false;
            have_shape = true;
        } else if (k == "data_offsets") {
            if (have_offsets || !read_offsets(r, e.begin, e.end)) return false;
            have_offsets = true;
        } else if (!r.skip_value()) {  // further keys are ignored
            return false;
        }
    }
    return have_dtype && have_shape && have_offsets;
}

// An object whose values are all strings; checked, not kept.
bool read_metadata(json::Reader& r) {
    if (!next_is(r, json::ValueKind::Object) || !r.begin_object()) return false;
    for (;;) {
        auto key = r.next_key();
        if (!key) return false;
        if (!*key) return true;
        if (!r.read_colon()) return false;
        if (!next_is(r, json::ValueKind::String) || !r.skip_value()) return false;
    }
}

}  // namespace

bool parse_header_json(std::string_view header, std::vector<ParsedCheckpoint::Entry>& entries,
                       std::vector<char>& decoded_names) {
    json::Reader r(header);
    if (!next_is(r, json::ValueKind::Object) || !r.begin_object()) return false;
    // Names are copied into one buffer; their views are taken once it has
    // stopped growing.
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    bool have_metadata = false;
    for (;;) {
        auto key = r.next_key();
        if (!key) return false;
        if (!*key) break;
        if (!r.read_colon()) return false;
        const std::string& name = **key;
        if (name == "__metadata__") {
            if (have_metadata || !read_metadata(r)) return false;
            have_metadata = true;
            continue;
        }
        ParsedCheckpoint::Entry e{};
        if (!read_tensor(r, e)) return false;
        spans.emplace_back(decoded_names.size(), name.size());
        decoded_names.insert(decoded_names.end(), name.begin(), name.end());
        entries.push_back(std::move(e));
    }
    if (!r.finish()) return false;
    for (std::size_t i = 0; i < entries.size(); ++i)
        entries[i].name = std::string_view(decoded_names.data() + spans[i].first, spans[i].second);
    return true;
}

}  // namespace weftpatch
