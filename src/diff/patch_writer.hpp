// Writing a patch file from two parsed checkpoints: one entry per changed or
// new tensor, each in the smallest of its candidate encodings.
#pragma once

#include <string_view>

#include "common/bytes.hpp"
#include "common/dtype.hpp"
#include "diff/diff_engine.hpp"

namespace weftpatch {

// Compares the checkpoints as resolve_diff does, creates or truncates
// `out_path` (mode 0666 less the umask) and writes the patch. Failures are
// OSError values: "failed to create patch file: ", "failed to create
// TensorPatchFile: " or "failed to write patch for <name>: ", then the cause.
// With DiffCopies::Discard the returned diff holds no tensor bytes.
EngineResult<TensorDiff> resolve_diff_and_write_patch(const ParsedCheckpoint& origin, const ParsedCheckpoint& dest,
                                                      std::string_view out_path, bool allow_lossy,
                                                      DiffCopies copies = DiffCopies::Keep);

// Whether adding `residual` to `origin` element by element, in the element
// type's own precision, gives back `dest` bit for bit. Subtraction and
// addition do not undo each other in floating point (rounding, inf - inf,
// -0.0), so a residual is only worth storing when this holds. An origin NaN
// fails the test: the NaN an addition of two NaNs yields depends on operand
// order, so the decoder could not be relied on to reproduce it.
bool residual_restores(ByteView origin, ByteView residual, ByteView dest, Dtype dtype);

}  // namespace weftpatch
