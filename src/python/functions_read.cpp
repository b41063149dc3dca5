// available_patches, read_patch, read_all_patches, read_all_patches_bytes:
// entries of a patch, with payloads after the zstd step but still in their
// stored encoding.
#include <array>

#include "python/binding.hpp"
#include "python/errors.hpp"
#include "python/functions.hpp"
#include "python/patch_reading.hpp"

namespace weftpatch::py {

namespace {

// Each listed parameter is read positionally or by keyword through bind_fast, which fills `bound`
// in this order.
constexpr const char* kPathParams[] = {"path"};
constexpr const char* kPathNameParams[] = {"path", "name"};
constexpr const char* kDataParams[] = {"data"};
constexpr ArgSpec kAvailableSpec{"available_patches", nullptr, kPathParams, 1};
constexpr ArgSpec kReadPatchSpec{"read_patch", nullptr, kPathNameParams, 2};
constexpr ArgSpec kReadAllSpec{"read_all_patches", nullptr, kPathParams, 1};
constexpr ArgSpec kReadAllBytesSpec{"read_all_patches_bytes", nullptr, kDataParams, 1};

// Indexed by the numeric value of a Dtype, so the entries must follow the enumeration order shown
// in the trailing comments. Only U8, I32, F32, F64 and I64 get their own text; every other dtype
// reports "UNKNOWN".
constexpr std::array<std::string_view, kDtypeCount> kDtypeStr = {
    "UNKNOWN",  // BOOL
    "U8",       // U8
    "UNKNOWN",  // I8
    "UNKNOWN",  // I16
    "UNKNOWN",  // U16
    "UNKNOWN",  // F16
    "UNKNOWN",  // BF16
    "I32",      // I32
    "UNKNOWN",  // U32
    "F32",      // F32
    "F64",      // F64
    "I64",      // I64
    "UNKNOWN",  // U64
};

// (dtype_str, shape, data_bytes, is_delta), optionally preceded by the name.
// The payload is released as soon as its bytes object holds the copy, so
// reading every entry never holds two copies of all payloads.
PyRef entry_to_python(const std::string* name, EntryRead read) {
    // The dtype and shape objects are built before the payload copy. The payload buffer is then
    // dropped right after its bytes object exists.
    PyRef dtype = make_str(dtype_str(read.entry.dtype));
    PyRef shape = make_shape_list(read.entry.shape);
    PyRef data = make_bytes(view_of(read.payload));
    Bytes().swap(read.payload);
    PyRef is_delta = make_bool(read.entry.is_delta);
    // read_patch passes no name and gets a 4-tuple; the read-all path passes the name and gets a
    // 5-tuple with the name first.
    if (name)
        return make_tuple(make_str(*name), std::move(dtype), std::move(shape), std::move(data), std::move(is_delta));
    return make_tuple(std::move(dtype), std::move(shape), std::move(data), std::move(is_delta));
}

// The list follows the unordered_map's iteration order. It is neither file order nor sorted, so
// callers must not rely on position.
PyRef entries_to_python(std::unordered_map<std::string, EntryRead> all) {
    PyRef list = make_list(static_cast<Py_ssize_t>(all.size()));
    Py_ssize_t index = 0;
    for (auto& [name, read] : all) list_set(list.get(), index++, entry_to_python(&name, std::move(read)));
    return list;
}

// `patch` is a by-value parameter and would otherwise live until the return. Moving it into an
// object that dies at the end of its block closes the file, or frees the memory source, before any
// result object is made.
template <class Stream>
PyRef read_all(TensorPatchFile<Stream> patch) {
    auto all = patch.read_all_patches();
    if (!all) raise_step(ExceptionType::OSError, "read_all_patches error: ", cause_text(all.error()));
    { TensorPatchFile<Stream> closing = std::move(patch); }  // close the source before building results
    return entries_to_python(std::move(*all));
}

}  // namespace

// This is shared with functions_apply.cpp. It returns a view into the constant table, so the text
// stays valid for the whole program.
std::string_view dtype_str(Dtype dtype) noexcept { return kDtypeStr[static_cast<std::size_t>(dtype)]; }

namespace entry {

PyObject* available_patches(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return run_entry([&] {
        auto bound = bind_fast<1>(kAvailableSpec, args, nargsf, kwnames);
        const std::string path = text_arg("path", bound[0]);
        // The FilePatchFile is a temporary that dies at the end of this statement. So the file is
        // closed before the Python list is built.
        std::vector<std::string> names = open_patch_file(path).available_patches();
        PyRef list = make_list(static_cast<Py_ssize_t>(names.size()));
        for (std::size_t i = 0; i < names.size(); ++i)
            list_set(list.get(), static_cast<Py_ssize_t>(i), make_str(names[i]));
        return list;
    });
}

PyObject* read_patch(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return run_entry([&] {
        auto bound = bind_fast<2>(kReadPatchSpec, args, nargsf, kwnames);
        const std::string path = text_arg("path", bound[0]);
        const std::string name = text_arg("name", bound[1]);
        // The temporary patch file is destroyed at the end of this statement, after `read` holds
        // the entry. A name the patch lacks comes back as the error and is raised as OSError with
        // the "read patch error: " prefix.
        auto read = open_patch_file(path).read_patch(name);
        if (!read) raise_step(ExceptionType::OSError, "read patch error: ", cause_text(read.error()));
        return entry_to_python(nullptr, std::move(*read));
    });
}

PyObject* read_all_patches(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return run_entry([&] {
        auto bound = bind_fast<1>(kReadAllSpec, args, nargsf, kwnames);
        const std::string path = text_arg("path", bound[0]);
        return read_all(open_patch_file(path));
    });
}

PyObject* read_all_patches_bytes(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return run_entry([&] {
        auto bound = bind_fast<1>(kReadAllBytesSpec, args, nargsf, kwnames);
        Bytes data = bytes_arg("data", bound[0]);
        // A header that cannot be parsed raises OSError here, before any entry is read.
        auto patch = MemoryPatchFile::open(MemoryStream(std::move(data)));
        if (!patch) raise_step(ExceptionType::OSError, "open patch bytes error: ", cause_text(patch.error()));
        return read_all(std::move(*patch));
    });
}

}  // namespace entry

}  // namespace weftpatch::py
