// Comparing two parsed checkpoints tensor by tensor, and the tensor hash.
#pragma once

#include <string>

#include "diff/engine_error.hpp"
#include "diff/tensor_diff.hpp"
#include "safetensors/checkpoint.hpp"

namespace weftpatch {

// Whether the TensorDelta values of a diff carry copies of the destination
// bytes. Callers that throw the diff away (the patch-writing Python
// functions) ask for none, so a multi-gigabyte diff costs no extra memory.
enum class DiffCopies { Keep, Discard };

// Every tensor whose name is in both checkpoints and whose bytes differ
// (length or any byte; element type and shape are not compared), and every
// tensor only in the destination, in its destination form. Tensors only in
// the origin are not recorded. Never fails.
EngineResult<TensorDiff> resolve_diff(const ParsedCheckpoint& origin, const ParsedCheckpoint& dest);

// SHA-256 over the raw bytes of all tensors, taken in ascending byte-wise
// order of their names, as 64 lowercase hexadecimal characters.
std::string calculate_tensor_hash(const ParsedCheckpoint& checkpoint);

// The `changes` map of a diff (no clock, no hashes). With DiffCopies::Discard
// every TensorDelta holds the shape and element type but no bytes.
std::unordered_map<std::string, TensorDelta> collect_changes(const ParsedCheckpoint& origin,
                                                             const ParsedCheckpoint& dest, DiffCopies copies);

}  // namespace weftpatch
