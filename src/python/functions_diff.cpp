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
#include "common/temp_file.hpp"
#include "common/text.hpp"
#include "diff/diff_engine.hpp"
#include "diff/engine_error.hpp"
#include "diff/patch_writer.hpp"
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

// Reads one side into `storage`, which the parsed checkpoint borrows, and
// parses it; each failure with that side's prefix.
EngineResult<ParsedCheckpoint> load_checkpoint(const std::string& path, Bytes& storage, std::string_view read_prefix,
                                               std::string_view parse_prefix) {
    IoResult<Bytes> bytes = read_whole_file(path);
    if (!bytes) return step_error(ExceptionType::OSError, read_prefix, cause_text(bytes.error()));
    storage = std::move(*bytes);
    Parsed parsed = ParsedCheckpoint::parse(view_of(storage));
    if (!parsed) return step_error(ExceptionType::RuntimeError, parse_prefix, parsed.error().text());
    return std::move(*parsed);
}

// The steps shared by resolve_diff_and_write_patch and create_patch: read and
// parse the origin, then the destination (each parsed before the next is
// read), then let the engine write the patch. The diff it returns is thrown
// away, so it is asked to keep no copies of the tensors.
EngineResult<void> write_patch_from_paths(const std::string& path_origin, const std::string& path_dest,
                                          std::string_view out_patch, bool allow_lossy) {
    Bytes origin_bytes;
    Bytes dest_bytes;
    auto origin = load_checkpoint(path_origin, origin_bytes, "read origin error: ", "origin deserialize: ");
    if (!origin) return std::unexpected(std::move(origin.error()));
    auto dest = load_checkpoint(path_dest, dest_bytes, "read dest error: ", "dest deserialize: ");
    if (!dest) return std::unexpected(std::move(dest.error()));
    auto diff = weftpatch::resolve_diff_and_write_patch(*origin, *dest, out_patch, allow_lossy, DiffCopies::Discard);
    if (!diff) return step_error(ExceptionType::RuntimeError, "resolve/write patch failed: ", cause_text(diff.error()));
    return {};
}

constexpr std::array<const char*, 2> kDiffParams = {"path_origin", "path_dest"};
constexpr std::array<const char*, 4> kWriteParams = {"path_origin", "path_dest", "out_patch", "allow_lossy"};
const ArgSpec kResolveDiffSpec{"resolve_diff", nullptr, kDiffParams, 2};
const ArgSpec kWritePatchSpec{"resolve_diff_and_write_patch", nullptr, kWriteParams, 0};
const ArgSpec kCreatePatchSpec{"create_patch", nullptr, kDiffParams, 2};

constexpr const char* kDefaultOrigin = "origin.safetensor";
constexpr const char* kDefaultDest = "dest.safetensor";
constexpr const char* kDefaultPatch = "diff.tpatch";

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

PyObject* entry::resolve_diff_and_write_patch(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return run_entry([&]() -> PyRef {
        auto bound = bind_fast<4>(kWritePatchSpec, args, nargsf, kwnames);
        const std::string path_origin = bound[0] ? text_arg("path_origin", bound[0]) : kDefaultOrigin;
        const std::string path_dest = bound[1] ? text_arg("path_dest", bound[1]) : kDefaultDest;
        const std::string out_patch = bound[2] ? text_arg("out_patch", bound[2]) : kDefaultPatch;
        // None counts as the default, unlike for the paths.
        const bool allow_lossy = bound[3] && bound[3] != Py_None && bool_arg("allow_lossy", bound[3]);

        auto written = write_patch_from_paths(path_origin, path_dest, out_patch, allow_lossy);
        if (!written) raise(written.error());
        return PyRef::borrow(Py_None);
    });
}

PyObject* entry::create_patch(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return run_entry([&]() -> PyRef {
        auto bound = bind_fast<2>(kCreatePatchSpec, args, nargsf, kwnames);
        const std::string path_origin = text_arg("path_origin", bound[0]);
        const std::string path_dest = text_arg("path_dest", bound[1]);

        // From here on every way out, exceptions included, removes the file.
        IoResult<TempFile> temp = TempFile::create();
        if (!temp) raise_step(ExceptionType::OSError, "create temp file failed: ", cause_text(temp.error()));
        // The engine takes its output path as text.
        if (!is_valid_utf8(temp->path())) {
            const std::string where = quote_for_message(temp->path());
            temp->remove();
            raise_step(ExceptionType::OSError, "create temp file failed: ",
                       "temporary file path is not valid UTF-8 at path " + where);
        }

        auto written = write_patch_from_paths(path_origin, path_dest, temp->path(), false);
        if (!written) raise_step(ExceptionType::RuntimeError, "resolve/write failed: ", cause_text(written.error()));
        IoResult<Bytes> patch = read_whole_file(temp->path());
        if (!patch) raise_step(ExceptionType::OSError, "read temp patch failed: ", cause_text(patch.error()));
        temp->remove();
        return create_patch_object(std::move(*patch));
    });
}

}  // namespace weftpatch::py
