// Reading patches for Python: opening a patch file or patch bytes with the
// container, and turning what it reports into Python values.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.hpp"
#include "common/dtype.hpp"
#include "diff/engine_error.hpp"
#include "python/py_handle.hpp"
#include "tensor_patch/tensor_patch_file.hpp"

namespace weftpatch::py {

// Header values and entry names of a patch, as the inspection reports them.
struct PatchSummary {
    std::string origin_hash;
    std::string dest_hash;
    std::uint64_t metadata_len = 0;
    std::uint64_t data_offset = 0;
    std::vector<std::string> names;  // the index's own order
};

// The inspection of in-memory patch bytes (consumed): OSError
// "open patch bytes error: <cause>" when the container cannot open them.
std::expected<PatchSummary, ExceptionValue> inspect_patch_bytes_native(Bytes data);

// (origin_hash, dest_hash, metadata_len, data_offset, [names]).
PyRef summary_to_python(PatchSummary summary);

// The element-type text handed to Python: five types by name, every other
// one "UNKNOWN".
std::string_view dtype_str(Dtype dtype) noexcept;

// Opens the file at `path` read-only and the container over it; raises
// OSError "open file error: " or "open patch file error: " + cause.
FilePatchFile open_patch_file(const std::string& path);

}  // namespace weftpatch::py
