// Docstrings of the module functions, stored exactly as Python shows them:
// the text signature line, "\n--\n\n", then the body (no final line feed).
// The interpreter turns the signature line into __text_signature__ and the
// body into __doc__. Repeated sentences are part of the published texts.
#pragma once

namespace weftpatch::py::doc {

// The signature line carries no defaults, so both parameters are positional as shown. The body
// follows the "\n--\n\n" separator and ends without a line feed.
inline constexpr char kResolveDiff[] =
    "resolve_diff(path_origin, path_dest)\n--\n\n"
    "Compute a tensor-level diff between two safetensors files.\n"
    "\n"
    "Parameters\n"
    "- path_origin: path to the origin safetensors file\n"
    "- path_dest: path to the destination safetensors file\n"
    "\n"
    "Returns\n"
    "- TensorDiff describing changed / new tensors between origin and dest\n"
    "Compute a tensor-level diff between two safetensors files.\n"
    "\n"
    "Parameters:\n"
    "- path_origin: path to the origin safetensors file\n"
    "- path_dest: path to the destination safetensors file\n"
    "\n"
    "Returns:\n"
    "- TensorDiff describing changed / new tensors between origin and dest";

// The signature line shows "..." for the three path defaults. The body's own "Signature:"
// paragraph spells out the default file names and the allow_lossy default.
inline constexpr char kResolveDiffAndWritePatch[] =
    "resolve_diff_and_write_patch(path_origin=..., path_dest=..., out_patch=..., allow_lossy=False)\n--\n\n"
    "Compute a patch file that transforms `path_origin` -> `path_dest` and write\n"
    "it to `out_patch` on disk.\n"
    "\n"
    "Signature: resolve_diff_and_write_patch(path_origin: str = \"origin.safetensor\",\n"
    "                                          path_dest: str = \"dest.safetensor\",\n"
    "                                          out_patch: str = \"diff.tpatch\",\n"
    "                                          allow_lossy: bool = False)\n"
    "\n"
    "When `allow_lossy` is False (default) quantized lossy candidates are\n"
    "disabled; set True to allow lossy quantization for higher compression.";

// Only two parameters appear in the signature line. The body's mention of allow_lossy=False is
// descriptive text, not a parameter.
inline constexpr char kCreatePatch[] =
    "create_patch(path_origin, path_dest)\n--\n\n"
    "Create a Patch by computing the diff between two safetensor files and\n"
    "returning the produced patch bytes as a `Patch` object. This is a thin\n"
    "helper around `resolve_diff_and_write_patch` which creates a temporary\n"
    "file on disk and reads it back into memory.\n"
    "Create an in-memory `Patch` by diffing two safetensors files.\n"
    "\n"
    "Equivalent to running resolve_diff_and_write_patch on disk and returning\n"
    "the produced patch bytes as a `Patch` object. Defaults to lossless\n"
    "compression choices (`allow_lossy=False`).\n"
    "Create an in-memory `Patch` by diffing two safetensors files. Equivalent to running "
    "resolve_diff_and_write_patch on disk and returning the produced patch bytes as a `Patch` object. "
    "Defaults to lossless compression choices (allow_lossy=False).";

// A single parameter, `path`; the body is one sentence given twice.
inline constexpr char kAvailablePatches[] =
    "available_patches(path)\n--\n\n"
    "List available patch names inside a patch file.\n"
    "List available patch names inside a patch file.";

// The body documents a five-element tuple: two hashes, metadata_len, data_offset and the list of
// patch names.
inline constexpr char kInspectPatchFile[] =
    "inspect_patch_file(path)\n--\n\n"
    "Inspect basic header information and available patch names for a patch file\n"
    "Inspect a patch file and return header info and available patch names.\n"
    "\n"
    "Returns (origin_hash, dest_hash, metadata_len, data_offset, [patch names])\n"
    "Inspect a patch file and return header info and available patch names. "
    "Returns (origin_hash, dest_hash, metadata_len, data_offset, [patch names])";

// Counterpart of kInspectPatchFile taking the patch as `data` (bytes) instead of a path.
inline constexpr char kInspectPatchBytes[] =
    "inspect_patch_bytes(data)\n--\n\n"
    "Inspect a patch stored in-memory as bytes\n"
    "Inspect patch bytes in-memory and return header info and available patch names.\n"
    "Inspect patch bytes in-memory and return header info and available patch names.";

// Takes the file path and a patch `name`. The body documents a four-element tuple ending with the
// is_delta flag.
inline constexpr char kReadPatch[] =
    "read_patch(path, name)\n--\n\n"
    "Read a single patch from a patch file.\n"
    "\n"
    "Returns a tuple: (dtype_str, shape, data_bytes, is_delta)\n"
    "Read a single patch from a patch file. Returns (dtype_str, shape, data_bytes, is_delta)";

// Each tuple described here is the kReadPatch tuple with the name put first.
inline constexpr char kReadAllPatches[] =
    "read_all_patches(path)\n--\n\n"
    "Read all patches and payloads from a patch file. Returns a list of tuples:\n"
    "(name, dtype_str, shape, data_bytes, is_delta)\n"
    "Read all patches from a patch file and return a list of tuples\n"
    "(name, dtype_str, shape, data_bytes, is_delta)\n"
    "Read all patches from a patch file and return a list of tuples (name, dtype_str, shape, data_bytes, is_delta)";

// In-memory counterpart of kReadAllPatches. Its parameter is `data`, and it describes the same
// five-element tuples.
inline constexpr char kReadAllPatchesBytes[] =
    "read_all_patches_bytes(data)\n--\n\n"
    "Read all patches and payloads from in-memory patch bytes\n"
    "Read all patch entries from in-memory patch bytes.\n"
    "\n"
    "Returns a list of tuples: (name, dtype_str, shape, data_bytes, is_delta)\n"
    "Read all patch entries from in-memory patch bytes. "
    "Returns a list of tuples: (name, dtype_str, shape, data_bytes, is_delta)";

// The origin is a safetensors path and the patch a file path. The documented tuples have four
// elements, without is_delta.
inline constexpr char kApplyPatchFromFiles[] =
    "apply_patch_from_files(origin_path, patch_path)\n--\n\n"
    "Apply a patch file to an origin safetensors file and return the resulting\n"
    "set of tensors as a list of tuples: (name, dtype_str, shape, data_bytes).\n"
    "Apply a patch file to an origin safetensors file and return reconstructed tensors.\n"
    "\n"
    "Auto-decodes residual/sparse/quant payloads where possible (origin bytes are\n"
    "used to reconstruct deltas). Returns a list of tuples: (name, dtype_str, shape, data_bytes).\n"
    "Apply a patch file to an origin safetensors file and return reconstructed tensors. "
    "Auto-decodes residual/sparse/quant payloads where possible (origin bytes are used to reconstruct "
    "deltas). Returns a list of tuples: (name, dtype_str, shape, data_bytes).";

// The origin is still a path on disk; only the patch arrives as bytes, in `patch_bytes`.
inline constexpr char kApplyPatchFromBytes[] =
    "apply_patch_from_bytes(origin_path, patch_bytes)\n--\n\n"
    "Apply a patch provided as bytes to an origin safetensors file and return\n"
    "the resulting tensors as a list of tuples (name, dtype_str, shape, data_bytes).\n"
    "Apply a patch (provided as bytes) to an origin safetensors file and return reconstructed tensors.\n"
    "\n"
    "Auto-decodes deltas where possible and returns a list of tuples (name, dtype_str, shape, data_bytes).\n"
    "Apply a patch (provided as bytes) to an origin safetensors file and return reconstructed tensors. "
    "Auto-decodes deltas where possible and returns a list of tuples (name, dtype_str, shape, data_bytes).";

// Patch methods: signature line only, so __doc__ is None.
inline constexpr char kPatchToBytes[] = "to_bytes($self)\n--\n\n";
// Unlike its neighbours this line has no $self marker, so the shown signature lists `data` as the
// only parameter.
inline constexpr char kPatchFromBytes[] = "from_bytes(data)\n--\n\n";
// The $self marker lets the interpreter drop the bound instance from the signature it shows,
// leaving an empty parameter list.
inline constexpr char kPatchInspect[] = "inspect($self)\n--\n\n";

}  // namespace weftpatch::py::doc
