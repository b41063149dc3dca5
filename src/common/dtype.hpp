// The thirteen checkpoint element types, in their fixed order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace weftpatch {

enum class Dtype : std::uint8_t { BOOL, U8, I8, I16, U16, F16, BF16, I32, U32, F32, F64, I64, U64 };

inline constexpr std::size_t kDtypeCount = 13;

inline constexpr std::array<std::string_view, kDtypeCount> kDtypeNames = {
    "BOOL", "U8", "I8", "I16", "U16", "F16", "BF16", "I32", "U32", "F32", "F64", "I64", "U64"};

inline constexpr std::array<std::size_t, kDtypeCount> kDtypeSizes = {1, 1, 1, 2, 2, 2, 2, 4, 4, 4, 8, 8, 8};

constexpr std::string_view dtype_name(Dtype d) { return kDtypeNames[static_cast<std::size_t>(d)]; }
constexpr std::size_t dtype_size(Dtype d) { return kDtypeSizes[static_cast<std::size_t>(d)]; }

// Exact, case-sensitive match of one of the thirteen names.
constexpr std::optional<Dtype> dtype_from_name(std::string_view name) {
    for (std::size_t i = 0; i < kDtypeCount; ++i)
        if (kDtypeNames[i] == name) return static_cast<Dtype>(i);
    return std::nullopt;
}

}  // namespace weftpatch
