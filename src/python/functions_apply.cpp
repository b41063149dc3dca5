// apply_patch_from_files and apply_patch_from_bytes: rebuild the tensors of a
// destination checkpoint from the origin checkpoint and a patch, returned as
// a list of (name, dtype_str, shape, data_bytes) tuples. Nothing is written.
//
// Memory: the origin file is read whole, its tensors are copied into the
// working map and the file buffer is released right away; the patch is read
// one payload at a time, each rebuilt tensor replacing its origin copy; while
// the result list is built every tensor's buffer is freed as soon as its bytes
// object exists. So at most about twice the origin is held at any moment.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/bytes.hpp"
#include "common/dtype.hpp"
#include "common/file.hpp"
#include "python/binding.hpp"
#include "python/errors.hpp"
#include "python/functions.hpp"
#include "python/patch_reading.hpp"
#include "python/py_handle.hpp"
#include "safetensors/checkpoint.hpp"
#include "tensor_patch/streams.hpp"
#include "tensor_patch/tensor_patch_file.hpp"

namespace weftpatch::py {

namespace {

struct WorkingTensor {
    Dtype dtype;
    std::vector<std::size_t> shape;
    Bytes data;
};

using WorkingMap = std::unordered_map<std::string, WorkingTensor>;

// Reads and parses the origin checkpoint and copies every tensor out of it.
WorkingMap load_origin(const std::string& origin_path) {
    IoResult<Bytes> file = read_whole_file(origin_path);
    if (!file) raise_step(ExceptionType::OSError, "read origin error: ", cause_text(file.error()));
    auto parsed = ParsedCheckpoint::parse(view_of(*file));
    if (!parsed) raise_step(ExceptionType::RuntimeError, "origin deserialize: ", parsed.error().text());

    WorkingMap map;
    map.reserve(parsed->names().size());
    for (std::string_view name : parsed->names()) {
        auto tensor = parsed->tensor(name);
        if (!tensor) continue;  // a name it cannot fetch is left out
        map.emplace(std::string(name), WorkingTensor{tensor->dtype, std::move(tensor->shape), to_bytes(tensor->data)});
    }
    return map;
}

// Applies every entry, in ascending byte order of the names, onto the map.
// Each entry gets the origin tensor of its own name: names are unique and
// each pass writes only its own, so no earlier result is ever fed back.
template <class Stream>
void apply_entries(TensorPatchFile<Stream>& patch, WorkingMap& map) {
    auto names = patch.names_for_whole_read();
    if (!names) raise_step(ExceptionType::RuntimeError, "apply patch error: ", cause_text(names.error()));
    for (const std::string& name : *names) {
        auto found = map.find(name);
        std::optional<ByteView> origin;
        if (found != map.end()) origin = view_of(found->second.data);
        auto rebuilt = patch.read_and_apply_patch(name, origin);
        if (!rebuilt) raise_step(ExceptionType::RuntimeError, "apply patch error: ", cause_text(rebuilt.error()));
        WorkingTensor tensor{rebuilt->entry.dtype, std::move(rebuilt->entry.shape), std::move(rebuilt->payload)};
        if (found != map.end()) {
            found->second = std::move(tensor);
        } else {
            map.emplace(name, std::move(tensor));
        }
    }
}

// One tuple per tensor, in the map's order. Each tensor's buffer goes as soon
// as its bytes object holds the copy. The interpreter's own failures pass on
// unchanged: a rebuilt tensor too large to copy raises MemoryError, which
// callers can catch, rather than an internal failure.
PyRef result_list(WorkingMap& map) {
    constexpr OnBuildFailure kPassOn = OnBuildFailure::PassOn;
    PyRef list = make_list(static_cast<Py_ssize_t>(map.size()), kPassOn);
    Py_ssize_t index = 0;
    for (auto& [name, tensor] : map) {
        PyRef data = make_bytes(view_of(tensor.data), kPassOn);
        Bytes().swap(tensor.data);
        list_set(list.get(), index++,
                 make_tuple_or(kPassOn, make_str(name, kPassOn), make_str(dtype_str(tensor.dtype), kPassOn),
                               make_shape_list(tensor.shape, kPassOn), std::move(data)));
    }
    return list;
}

constexpr std::array<const char*, 2> kFilesParams = {"origin_path", "patch_path"};
constexpr std::array<const char*, 2> kBytesParams = {"origin_path", "patch_bytes"};
const ArgSpec kApplyFilesSpec{"apply_patch_from_files", nullptr, kFilesParams, 2};
const ArgSpec kApplyBytesSpec{"apply_patch_from_bytes", nullptr, kBytesParams, 2};

}  // namespace

PyObject* entry::apply_patch_from_files(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return run_entry([&]() -> PyRef {
        auto bound = bind_fast<2>(kApplyFilesSpec, args, nargsf, kwnames);
        const std::string origin_path = text_arg("origin_path", bound[0]);
        const std::string patch_path = text_arg("patch_path", bound[1]);

        WorkingMap map = load_origin(origin_path);
        {  // the patch file is closed before the result is built
            IoResult<File> file = File::open_read(patch_path);
            if (!file) raise_step(ExceptionType::OSError, "open patch file error: ", cause_text(file.error()));
            auto patch = FilePatchFile::open(FileStream(std::move(*file)));
            if (!patch) raise_step(ExceptionType::OSError, "open patch file error: ", cause_text(patch.error()));
            apply_entries(*patch, map);
        }
        return result_list(map);
    });
}

PyObject* entry::apply_patch_from_bytes(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return run_entry([&]() -> PyRef {
        auto bound = bind_fast<2>(kApplyBytesSpec, args, nargsf, kwnames);
        const std::string origin_path = text_arg("origin_path", bound[0]);
        Bytes patch_bytes = bytes_arg("patch_bytes", bound[1]);

        WorkingMap map = load_origin(origin_path);
        {  // the patch bytes are released before the result is built
            auto patch = MemoryPatchFile::open(MemoryStream(std::move(patch_bytes)));
            if (!patch) raise_step(ExceptionType::OSError, "open patch bytes error: ", cause_text(patch.error()));
            apply_entries(*patch, map);
        }
        return result_list(map);
    });
}

}  // namespace weftpatch::py
