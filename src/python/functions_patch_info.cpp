// inspect_patch_file and inspect_patch_bytes: header values and entry names
// of a patch, without reading any payload.
#include "python/binding.hpp"
#include "python/errors.hpp"
#include "python/functions.hpp"
#include "python/patch_reading.hpp"

namespace weftpatch::py {

namespace {

// Each spec names the entry point for argument errors and lists its one parameter. No class name
// is given, because these are module functions rather than methods of Patch.
constexpr const char* kPathParams[] = {"path"};
constexpr const char* kDataParams[] = {"data"};
constexpr ArgSpec kInspectFileSpec{"inspect_patch_file", nullptr, kPathParams, 1};
constexpr ArgSpec kInspectBytesSpec{"inspect_patch_bytes", nullptr, kDataParams, 1};

// Works for both the file-backed and the memory-backed patch. It copies the header values and the
// entry names into a value that outlives `patch`, and reads no payload.
template <class Stream>
PatchSummary summarise(const TensorPatchFile<Stream>& patch) {
    const PatchHeader& header = patch.header();
    return PatchSummary{header.origin_hash, header.dest_hash, header.metadata_len, header.data_offset,
                        patch.available_patches()};
}

}  // namespace

// Opening the file and parsing the patch header fail with different prefixes, so a caller can tell
// a missing file from a malformed one; both raise OSError. The returned object owns the open file,
// so the file stays open until that object is destroyed. functions_read.cpp also calls this.
FilePatchFile open_patch_file(const std::string& path) {
    auto file = File::open_read(path);
    if (!file) raise_step(ExceptionType::OSError, "open file error: ", cause_text(file.error()));
    auto patch = FilePatchFile::open(FileStream(std::move(*file)));
    if (!patch) raise_step(ExceptionType::OSError, "open patch file error: ", cause_text(patch.error()));
    return std::move(*patch);
}

// Reports failure as a value instead of raising. This lets Patch.inspect end its borrow of the
// stored bytes before any exception is raised. The bytes are consumed by the stream.
std::expected<PatchSummary, ExceptionValue> inspect_patch_bytes_native(Bytes data) {
    auto patch = MemoryPatchFile::open(MemoryStream(std::move(data)));
    if (!patch)
        return std::unexpected(
            step_failure(ExceptionType::OSError, "open patch bytes error: ", cause_text(patch.error())));
    return summarise(*patch);
}

// Builds a five-item tuple: (origin_hash, dest_hash, metadata_len, data_offset, names). The names
// keep the order in which available_patches returned them.
PyRef summary_to_python(PatchSummary summary) {
    PyRef names = make_list(static_cast<Py_ssize_t>(summary.names.size()));
    for (std::size_t i = 0; i < summary.names.size(); ++i)
        list_set(names.get(), static_cast<Py_ssize_t>(i), make_str(summary.names[i]));
    return make_tuple(make_str(summary.origin_hash), make_str(summary.dest_hash), make_uint(summary.metadata_len),
                      make_uint(summary.data_offset), std::move(names));
}

namespace entry {

PyObject* inspect_patch_file(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return run_entry([&] {
        auto bound = bind_fast<1>(kInspectFileSpec, args, nargsf, kwnames);
        const std::string path = text_arg("path", bound[0]);
        PatchSummary summary;
        {
            FilePatchFile patch = open_patch_file(path);
            summary = summarise(patch);
        }  // the file is closed before any Python object is built
        return summary_to_python(std::move(summary));
    });
}

// The error from the native inspection is raised only here, after the patch object and its bytes
// are gone.
PyObject* inspect_patch_bytes(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return run_entry([&] {
        auto bound = bind_fast<1>(kInspectBytesSpec, args, nargsf, kwnames);
        Bytes data = bytes_arg("data", bound[0]);
        auto summary = inspect_patch_bytes_native(std::move(data));
        if (!summary) raise(summary.error());
        return summary_to_python(std::move(*summary));
    });
}

}  // namespace entry

}  // namespace weftpatch::py
