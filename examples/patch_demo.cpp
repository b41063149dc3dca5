// Writes a small patch with two entries to the path given, then opens it
// again from disk and from memory and prints what each sees.
//
//   patch_demo OUT.tpatch
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/file.hpp"
#include "tensor_patch/tensor_patch_file.hpp"

using namespace weftpatch;

namespace {

// Sizes the buffer once and copies each float in turn, so two values give 8 bytes.
Bytes f32_bytes(std::initializer_list<float> values) {
    Bytes out;
    out.resize(values.size() * sizeof(float));
    std::size_t at = 0;
    for (float v : values) {
        std::memcpy(out.data() + at, &v, sizeof v);  // little-endian targets only
        at += sizeof v;
    }
    return out;
}

std::string shape_text(const std::vector<std::size_t>& shape) {
    std::string s = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
    return s + "]";
}

std::string hex(const Bytes& b) {
    std::string s;
    // Four chars hold two hex digits plus the terminating NUL, so each byte prints as exactly two
    // lowercase digits.
    char buf[4];
    for (auto x : b) {
        std::snprintf(buf, sizeof buf, "%02x", x);
        s += buf;
    }
    return s;
}

// Generic over the patch type so the disk and memory readers share one printout; returns 1 at the
// first open or read failure, else 0.
template <class Patch>
int show(const char* source, IoResult<Patch> opened) {
    if (!opened) {
        std::fprintf(stderr, "open from %s failed: %s\n", source, opened.error().message.c_str());
        return 1;
    }
    const PatchHeader& h = opened->header();
    std::printf("opened from %s: version %u, origin %s, dest %s, index %llu bytes at %llu\n", source,
                static_cast<unsigned>(h.version), h.origin_hash.c_str(), h.dest_hash.c_str(),
                static_cast<unsigned long long>(h.metadata_len), static_cast<unsigned long long>(h.data_offset));
    std::vector<std::string> names = opened->available_patches();
    // Sorting makes the printed order independent of the order available_patches returns.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        auto read = opened->read_patch(name);
        if (!read) {
            std::fprintf(stderr, "read %s failed: %s\n", name.c_str(), read.error().message.c_str());
            return 1;
        }
        const TensorPatch& e = read->entry;
        std::printf("  %s: %s %s, %llu bytes at %llu, %s, label %s, payload %s\n", name.c_str(),
                    std::string(dtype_name(e.dtype)).c_str(), shape_text(e.shape).c_str(),
                    static_cast<unsigned long long>(e.data_len), static_cast<unsigned long long>(e.data_offset),
                    e.is_delta ? "delta" : "plain", e.compression ? e.compression->c_str() : "none",
                    hex(read->payload).c_str());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Exit status 2 marks a usage error, 1 an I/O failure.
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUT.tpatch\n", argv[0]);
        return 2;
    }
    const std::string path = argv[1];
    {
        // Writing happens in its own block, so the writer and its file are destroyed before the
        // file is read back below.
        auto file = File::create_truncate(path, true);
        if (!file) {
            std::fprintf(stderr, "create %s failed: %s\n", path.c_str(), file.error().message.c_str());
            return 1;
        }
        auto patch = FilePatchFile::create(FileStream(std::move(*file)), std::string(64, 'a'), std::string(64, 'b'));
        if (!patch) {
            std::fprintf(stderr, "create failed: %s\n", patch.error().message.c_str());
            return 1;
        }
        const Bytes w = f32_bytes({1.0f, 2.0f});
        const Bytes x = f32_bytes({0.5f, -0.25f, 0.125f});  // a residual: destination minus origin
        // Payloads are held by pointer, so building and copying the tuples does not copy the byte
        // buffers.
        for (auto [name, entry, payload] : {std::tuple{"w", TensorPatch{Dtype::F32, {2}, 0, 0, true, {}}, &w},
                                           std::tuple{"x", TensorPatch{Dtype::F32, {3}, 0, 0, true, "residual"}, &x}}) {
            // A failed write ends the program with status 1, leaving whatever was already written
            // on disk.
            if (auto r = patch->write_patch(name, entry, view_of(*payload)); !r) {
                std::fprintf(stderr, "write %s failed: %s\n", name, r.error().message.c_str());
                return 1;
            }
        }
    }
    // The whole file is read once both to report its size and to feed the in-memory open at the
    // end.
    auto bytes = read_whole_file(path);
    if (!bytes) {
        std::fprintf(stderr, "read %s failed: %s\n", path.c_str(), bytes.error().message.c_str());
        return 1;
    }
    std::printf("wrote %s: %zu bytes\n", path.c_str(), bytes->size());

    auto file = File::open_read(path);
    if (!file) {
        std::fprintf(stderr, "open %s failed: %s\n", path.c_str(), file.error().message.c_str());
        return 1;
    }
    // A nonzero status from the disk view is returned at once, so the memory view is printed only
    // after the disk view succeeded.
    if (int rc = show("disk", FilePatchFile::open(FileStream(std::move(*file)))); rc) return rc;
    // The bytes are moved into the stream since nothing uses them afterwards.
    return show("memory", MemoryPatchFile::open(MemoryStream(std::move(*bytes))));
}
