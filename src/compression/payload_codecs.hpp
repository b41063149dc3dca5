// Payload encodings of a changed tensor relative to its origin version, and
// their decoders. Every function takes read-only byte views and returns a new
// buffer; no result (an empty optional) means the input cannot be handled
// (wrong element type, unequal or wrongly sized lengths, malformed payload),
// which is not an error: the writer drops the candidate, the reader reports
// its own message.
//
// Layouts (all values little-endian):
//   "residual":   n elements of dest_i - origin_i in the tensor's own type
//                 (F32 or F64; a signed zero where the element is unchanged);
//                 as long as the tensor.
//   "quant_res8": scale (binary32), then one int8 q_i per binary32 residual;
//                 element i decodes as q_i * scale + origin_i.
//   "sparse":     s (u8 element size), N (u32 record count), then N records
//                 of (u32 element index, the s destination bytes).
//
// Floating-point work is one IEEE operation per element in the element's own
// precision, rounded on its own: no wider intermediates, no fused
// multiply-add. The build must keep -ffp-contract=off and never use
// fast-math.
#pragma once

#include <optional>

#include "common/bytes.hpp"
#include "common/dtype.hpp"

namespace weftpatch {

// dest - origin element by element, for F32 and F64 tensors of equal length
// made of whole elements; an element whose bits did not change gets a zero
// of the origin element's sign instead, so that origin + residual gives it
// back (-0.0 and infinities included).
std::optional<Bytes> compute_residual_bytes(ByteView origin, ByteView dest, Dtype dtype);

// origin + payload element by element, under the same conditions.
std::optional<Bytes> apply_residual_bytes(ByteView origin, ByteView payload, Dtype dtype);

// Quantises binary32 residual values to int8 with one shared scale
// (largest magnitude / 127, or 1 when every value is zero or NaN). Values
// round half away from zero, then clamp to [-128, 127]; NaN becomes 0.
std::optional<Bytes> quantize_residual_int8(ByteView residual);

// Rebuilds an F32 tensor from its origin and a quantised residual.
std::optional<Bytes> apply_quant_res8(ByteView origin, ByteView payload, Dtype dtype);

// Records every element whose bytes differ, in ascending index order. No
// result for BOOL and BF16, unequal lengths, or tensors of more than
// 4,294,967,295 elements (the index and count fields are 32 bits wide).
// A trailing remainder shorter than one element is ignored.
std::optional<Bytes> compute_sparse_bytes(ByteView origin, ByteView dest, Dtype dtype);

// Copies the origin and overwrites the recorded elements; records may come
// in any order and a later record for the same index wins. Any record that
// does not fit the origin makes the whole call give no result.
std::optional<Bytes> apply_sparse_bytes(ByteView origin, ByteView payload);

}  // namespace weftpatch
