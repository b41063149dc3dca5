// Builds safetensors checkpoint bytes for tests: tensors laid end to end in
// the order given, header keys in the same order unless told otherwise. Also
// reads them back for tests that diff them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.hpp"
#include "common/dtype.hpp"
#include "diff/tensor_diff.hpp"
#include "safetensors/checkpoint.hpp"

namespace weftpatch::testing {

struct FixtureTensor {
    std::string name;  // written into the JSON as given: escapes are the caller's
    std::string dtype;
    std::vector<std::size_t> shape;
    Bytes data;
};

// Concatenation by appending (gcc 12 at -O3 reports false -Wrestrict
// overlaps for chains of operator+ on strings).
template <class... Parts>
std::string cat(const Parts&... parts) {
    std::string out;
    (out.append(std::string_view(parts)), ...);
    return out;
}

inline Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

template <class T>
Bytes bytes_of_values(std::initializer_list<T> values) {
    Bytes out(values.size() * sizeof(T));
    std::size_t i = 0;
    for (T v : values) std::memcpy(out.data() + sizeof(T) * i++, &v, sizeof(T));
    return out;
}

// The whole file for a header text and a data section.
inline Bytes checkpoint_from(std::string_view header, const Bytes& data = {}) {
    Bytes out;
    std::uint64_t n = header.size();
    for (int k = 0; k < 8; ++k) out.push_back(static_cast<std::uint8_t>(n >> (8 * k)));
    out.insert(out.end(), header.begin(), header.end());
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

inline std::string tensor_json(const FixtureTensor& t, std::size_t begin) {
    std::string json = cat("\"", t.name, "\":{\"dtype\":\"", t.dtype, "\",\"shape\":[");
    for (std::size_t i = 0; i < t.shape.size(); ++i) json += cat(i ? "," : "", std::to_string(t.shape[i]));
    json += cat("],\"data_offsets\":[", std::to_string(begin), ",", std::to_string(begin + t.data.size()), "]}");
    return json;
}

// Data in list order; `reverse_header` lists the header keys backwards.
inline Bytes make_checkpoint(const std::vector<FixtureTensor>& tensors, bool reverse_header = false) {
    std::vector<std::string> parts;
    Bytes data;
    for (const auto& t : tensors) {
        parts.push_back(tensor_json(t, data.size()));
        data.insert(data.end(), t.data.begin(), t.data.end());
    }
    if (reverse_header) std::reverse(parts.begin(), parts.end());
    std::string header = "{";
    for (std::size_t i = 0; i < parts.size(); ++i) header += cat(i ? "," : "", parts[i]);
    header += "}";
    return checkpoint_from(header, data);
}

// Parses bytes a test built to be valid; a failure throws with its text.
inline ParsedCheckpoint parse_or_die(const Bytes& file) {
    auto parsed = ParsedCheckpoint::parse(view_of(file));
    if (!parsed) throw std::runtime_error(parsed.error().text());
    return std::move(*parsed);
}

// The names of the tensors a diff records as changed or new.
inline std::set<std::string> names_of(const TensorDiff& diff) {
    std::set<std::string> names;
    for (const auto& [name, delta] : diff.changes) names.insert(name);
    return names;
}

}  // namespace weftpatch::testing
