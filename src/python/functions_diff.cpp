// resolve_diff, resolve_diff_and_write_patch and create_patch: read two
// checkpoint files whole, parse them in place and hand them to the diff
// engine. Each failed step raises exactly OSError or RuntimeError with its
// own prefix; the order of the steps decides which failure a caller sees when
// several inputs are bad, so it is kept exactly as below.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "common/bytes.hpp"
#include "common/file.hpp"
#include "diff/diff_engine.hpp"
#include "diff/engine_error.hpp"
#include "python/binding.hpp"
#include "python/classes.hpp"
#include "python/errors.hpp"
#include "python/functions.hpp"
#include "python/py_handle.hpp"
#include "safetensors/checkpoint.hpp"

namespace weftpatch::py {

namespace {

using Parsed = std::expected<ParsedCheckpoint, CheckpointError>;

std::unexpected<ExceptionValue> step_error(ExceptionType type, std::string_view prefix, std::string_view cause) {
    return std::unexpected<ExceptionValue>(step_failure(type, prefix, cause));
}

// The whole file, or OSError "read file error: <cause>".
EngineResult<Bytes> read_bytes_from_path(const std::string& path) {
    IoResult<Bytes> bytes = read_whole_file(path);
    if (!bytes) return step_error(ExceptionType::OSError, "read file error: ", cause_text(bytes.error()));
    return std::move(*bytes);
}

constexpr std::array<const char*, 2> kDiffParams = {"path_origin", "path_dest"};
const ArgSpec kResolveDiffSpec{"resolve_diff", nullptr, kDiffParams, 2};


}  // namespace

PyObject* entry::resolve_diff(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return run_entry([&]() -> PyRef {
        auto bound = bind_fast<2>(kResolveDiffSpec, args, nargsf, kwnames);
        const std::string path_origin = text_arg("path_origin", bound[0]);
        const std::string path_dest = text_arg("path_dest", bound[1]);

        // Both files are read before either is parsed.
        auto origin_bytes = read_bytes_from_path(path_origin);
        if (!origin_bytes) raise(origin_bytes.error());
        auto dest_bytes = read_bytes_from_path(path_dest);
        if (!dest_bytes) raise(dest_bytes.error());
        Parsed origin = ParsedCheckpoint::parse(view_of(*origin_bytes));
        if (!origin) raise_step(ExceptionType::RuntimeError, "origin deserialize: ", origin.error().text());
        Parsed dest = ParsedCheckpoint::parse(view_of(*dest_bytes));
        if (!dest) raise_step(ExceptionType::RuntimeError, "dest deserialize: ", dest.error().text());

        EngineResult<TensorDiff> diff = weftpatch::resolve_diff(*origin, *dest);
        if (!diff) raise_step(ExceptionType::RuntimeError, "diff error: ", cause_text(diff.error()));
        return create_tensor_diff_object(std::move(*diff));
    });
}

}  // namespace weftpatch::py
