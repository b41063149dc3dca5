/*
 * Tests reading tensor patch containers, with every typed test run once over a file stream and
 * once over an in-memory stream. Entries are prepared in one of two ways: write_patch_file uses
 * the real writer and returns the file's bytes, and patch_with_index hand-builds a header followed
 * directly by a hand-written index. open_as then turns those bytes into a container over the
 * chosen stream kind. The tests cover decoder choice by label, the decompression size limit,
 * stored ranges checked against the stream, name order in whole reads, and refusal of overlapping
 * stored ranges.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/file.hpp"
#include "compression/payload_codecs.hpp"
#include "compression/zstd_codec.hpp"
#include "tensor_patch/tensor_patch_file.hpp"

using namespace weftpatch;

namespace {

// Paths combine TMPDIR (or /tmp), the process id, the tag and a static counter that grows on each
// call, so repeated calls in one process get distinct names.
std::string temp_path(const std::string& tag) {
    const char* dir = std::getenv("TMPDIR");
    static int counter = 0;
    return std::string(dir ? dir : "/tmp") + "/weftpatch-read-" + std::to_string(::getpid()) + "-" + tag + "-" +
           std::to_string(counter++);
}

// One entry handed to the writer: its name, its index record and the payload bytes exactly as they
// are to be stored.
struct Written {
    std::string name;
    TensorPatch entry;
    Bytes payload;
};

// Writes the entries with the real writer and returns the file's bytes.
Bytes write_patch_file(const std::vector<Written>& entries) {
    // The writer lives in an inner scope, so its lifetime ends before the file is read back and
    // unlinked.
    std::string path = temp_path("w");
    {
        auto file = File::create_truncate(path, true);
        EXPECT_TRUE(file);
        auto patch = FilePatchFile::create(FileStream(std::move(*file)), "origin", "dest");
        EXPECT_TRUE(patch);
        for (const auto& w : entries) EXPECT_TRUE(patch->write_patch(w.name, w.entry, view_of(w.payload)));
    }
    auto bytes = read_whole_file(path);
    ::unlink(path.c_str());
    EXPECT_TRUE(bytes);
    return std::move(*bytes);
}

// A patch whose header is followed directly by the given index, so that
// entries can point anywhere.
Bytes patch_with_index(const std::string& index_json) {
    // Builds a container by hand: the 4-byte magic, an 8-byte header length, the header JSON, then
    // the index. metadata_len is set to the index size.
    PatchHeader h;
    h.origin_hash = "o";
    h.dest_hash = "d";
    h.metadata_len = index_json.size();
    std::string header;
    // data_offset is inside the header it describes, so it must equal 12 plus the header's own
    // length. Writing a new offset can change the digit count, and with it the length, so the
    // header is rewritten until the value it holds matches its own length.
    for (;;) {
        header = write_header_json(h);
        if (h.data_offset == 12 + header.size()) break;
        h.data_offset = 12 + header.size();
    }
    Bytes out = {'T', 'P', 'A', 'T'};
    // The header length is written least significant byte first.
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(header.size() >> (8 * i)));
    out.insert(out.end(), header.begin(), header.end());
    out.insert(out.end(), index_json.begin(), index_json.end());
    return out;
}

// For MemoryStream the bytes are wrapped directly. For any other stream they are written to a
// temporary file, which is reopened read-only.
template <class Stream>
IoResult<TensorPatchFile<Stream>> open_as(const Bytes& bytes) {
    if constexpr (std::is_same_v<Stream, MemoryStream>) {
        return MemoryPatchFile::open(MemoryStream(bytes));
    } else {
        std::string path = temp_path("o");
        {
            auto f = File::create_truncate(path, false);
            EXPECT_TRUE(f);
            EXPECT_TRUE(f->write_all(view_of(bytes)));
        }
        auto f = File::open_read(path);
        ::unlink(path.c_str());  // the open descriptor keeps it readable
        if (!f) return io_fail(f.error());
        return FilePatchFile::open(FileStream(std::move(*f)));
    }
}

// Packs the floats one after another, four bytes each, in host byte order.
Bytes f32s(std::initializer_list<float> values) {
    Bytes out;
    out.resize(values.size() * 4);
    std::size_t at = 0;
    for (float v : values) {
        std::memcpy(out.data() + at, &v, 4);
        at += 4;
    }
    return out;
}

// Compresses with the library's payload compressor and marks the test failed if that reports an
// error.
Bytes zstd(const Bytes& b) {
    auto c = compress_payload(view_of(b), 1);
    EXPECT_TRUE(c);
    return std::move(*c);
}

Bytes zeros(std::size_t n) { return Bytes(n, 0); }

// A one-dimensional entry of n elements. Offset and length are left 0 here, and the writer's
// values are what the tests later read back as data_len.
TensorPatch entry_of(Dtype dtype, std::size_t n, bool is_delta, std::optional<std::string> label) {
    return TensorPatch{dtype, {n}, 0, 0, is_delta, std::move(label)};
}

// An empty fixture. It exists only so that TYPED_TEST_SUITE can repeat each test for every stream
// kind listed below.
template <class Stream>
class Reading : public ::testing::Test {};

using StreamKinds = ::testing::Types<FileStream, MemoryStream>;
TYPED_TEST_SUITE(Reading, StreamKinds);

}  // namespace

// Each case stores bytes under a label and reads them back with or without origin bytes, checking
// either the result or the exact error kind and text.
TYPED_TEST(Reading, ApplyDispatchesOnTheBaseLabel) {
    const Bytes origin = f32s({1.0f, 2.0f, 3.0f});
    const Bytes dest = f32s({1.5f, 2.0f, -4.0f});
    const Bytes residual = *compute_residual_bytes(view_of(origin), view_of(dest), Dtype::F32);
    const Bytes sparse = *compute_sparse_bytes(view_of(origin), view_of(dest), Dtype::F32);
    const Bytes quant = *quantize_residual_int8(view_of(residual));
    // The quantized cases expect whatever apply_quant_res8 rebuilds from the origin, not dest,
    // because quantizing need not reproduce dest exactly.
    const Bytes quant_dest = *apply_quant_res8(view_of(origin), view_of(quant), Dtype::F32);
    const Bytes garbage = {1, 2, 3};

    struct Case {
        std::string label;  // empty: no label
        bool is_delta;
        Bytes stored;
        bool with_origin;
        std::optional<Bytes> result;  // nullopt: fails with kind and message below
        IoErrorKind kind = IoErrorKind::Other;
        std::string message = {};
    };
    // The table shows the rules. A known label picks a decoder, and a trailing _zstd means the
    // bytes are decompressed first. raw needs no origin. Unrecognised labels, labels beginning
    // with zstd_ and plain (non-delta) entries give the bytes without decoding, decompressed first
    // where the label calls for it. A missing origin is InvalidInput and is reported even when the
    // stored frame is garbage, so that check comes before decompressing. A payload that does not
    // match the origin is InvalidData.
    const std::vector<Case> cases = {
        {"residual", true, residual, true, dest},
        {"residual_zstd", true, zstd(residual), true, dest},
        {"sparse", true, sparse, true, dest},
        {"sparse_zstd", true, zstd(sparse), true, dest},
        {"quant_res8", true, quant, true, quant_dest},
        {"quant_res8_zstd", true, zstd(quant), true, quant_dest},
        {"raw_zstd", true, zstd(dest), false, dest},
        {"raw", true, dest, true, dest},
        {"", true, dest, true, dest},
        {"_zstd", true, zstd(dest), true, dest},
        // one suffix removed only: the rest names no decoder
        {"residual_zstd_zstd", true, zstd(residual), true, residual},
        {"zstd_residual", true, zstd(residual), true, residual},
        {"RESIDUAL", true, residual, true, residual},
        // "Zstd" is not "zstd": stored bytes as they are
        {"residual_Zstd", true, residual, true, residual},
        {"sparse", false, sparse, true, sparse},
        {"residual", true, residual, false, std::nullopt, IoErrorKind::InvalidInput,
         "origin bytes required for residual payload"},
        {"sparse_zstd", true, zstd(garbage), false, std::nullopt, IoErrorKind::InvalidInput,
         "origin bytes required for sparse payload"},
        {"quant_res8", true, quant, false, std::nullopt, IoErrorKind::InvalidInput,
         "origin bytes required for quantized payload"},
        {"residual", true, f32s({1.0f}), true, std::nullopt, IoErrorKind::InvalidData,
         "failed to apply residual payload"},
        {"sparse", true, garbage, true, std::nullopt, IoErrorKind::InvalidData, "failed to apply sparse payload"},
        {"quant_res8", true, garbage, true, std::nullopt, IoErrorKind::InvalidData,
         "failed to apply quantized payload"},
    };
    // Entry i is named t followed by i, so entries[i] always belongs to cases[i]. An empty label
    // becomes nullopt, meaning no label.
    std::vector<Written> entries;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        entries.push_back({"t" + std::to_string(i),
                           entry_of(Dtype::F32, 3, c.is_delta,
                                    c.label.empty() ? std::nullopt : std::optional<std::string>(c.label)),
                           c.stored});
    }
    auto patch = open_as<TypeParam>(write_patch_file(entries));
    ASSERT_TRUE(patch) << patch.error().message;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.label + (c.is_delta ? " delta" : " plain") + (c.with_origin ? " with origin" : " alone"));
        // The origin is passed only when the case asks for it; otherwise nullopt.
        auto got = patch->read_and_apply_patch(entries[i].name,
                                               c.with_origin ? std::optional<ByteView>(view_of(origin)) : std::nullopt);
        if (c.result) {
            ASSERT_TRUE(got) << got.error().message;
            EXPECT_EQ(got->payload, *c.result);
            // the entry exactly as stored: stored length and label
            EXPECT_EQ(got->entry, patch->index().at(entries[i].name));
            EXPECT_EQ(got->entry.data_len, c.stored.size());
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().kind, c.kind);
            EXPECT_EQ(got.error().message, c.message);
        }
    }
}

// Runs the limit from both sides: 131,072 zero bytes decompress, and one byte more must fail.
TYPED_TEST(Reading, DecompressionStopsAtItsLastCapacity) {
    // A frame of at most 256 bytes starts at 1,024 bytes and ends at 131,072.
    const Bytes fits = zeros(131072), too_big = zeros(131073);
    const Bytes fits_frame = zstd(fits), too_big_frame = zstd(too_big);
    // Both frames must stay within 256 bytes, or the rule in the comment above would not apply to
    // them.
    ASSERT_LE(fits_frame.size(), 256u);
    ASSERT_LE(too_big_frame.size(), 256u);
    auto patch = open_as<TypeParam>(write_patch_file({
        {"fits", entry_of(Dtype::U8, fits.size(), true, "raw_zstd"), fits_frame},
        {"too_big", entry_of(Dtype::U8, too_big.size(), true, "raw_zstd"), too_big_frame},
        {"corrupt", entry_of(Dtype::U8, 4, true, "sparse_zstd"), Bytes{1, 2, 3, 4}},
    }));
    ASSERT_TRUE(patch);
    auto ok = patch->read_patch("fits");
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(ok->payload, fits);
    // The entry reports the stored frame length, not the decompressed size.
    EXPECT_EQ(ok->entry.data_len, fits_frame.size());
    // A frame that grows past the limit and bytes that are not a frame at all fail with the same
    // text, which names the entry's label.
    for (const auto& [name, label] : std::vector<std::pair<std::string, std::string>>{{"too_big", "raw_zstd"},
                                                                                       {"corrupt", "sparse_zstd"}}) {
        for (bool apply : {false, true}) {
            // The apply path fails the same way, even with a valid origin, so decompression
            // happens before any decoding.
            auto bad = apply ? patch->read_and_apply_patch(name, view_of(fits)) : patch->read_patch(name);
            ASSERT_FALSE(bad);
            EXPECT_EQ(bad.error().kind, IoErrorKind::InvalidData);
            EXPECT_EQ(bad.error().message, "failed to decompress zstd payload for method " + label);
        }
    }
    // The container stays usable after a failure.
    EXPECT_TRUE(patch->read_patch("fits"));
}

// Entries are written in array form (dtype, shape, offset, length, delta flag, label), so offsets
// and lengths can hold any value, including ones no writer would produce.
TYPED_TEST(Reading, StoredRangesAreCheckedAgainstTheStream) {
    const std::string entry = R"(["U8",[1],OFF,LEN,false,null])";
    // Fills the OFF and LEN placeholders of the entry template with the given text.
    auto make = [&](const std::string& off, const std::string& len) {
        std::string e = entry;
        e.replace(e.find("OFF"), 3, off);
        e.replace(e.find("LEN"), 3, len);
        return e;
    };
    const std::string index = "{\"past_end\":" + make("0", "100000") + ",\"huge\":" + make("4", "18446744073709551615") +
                              ",\"empty_far\":" + make("999999999", "0") + ",\"magic\":" + make("0", "4") + "}";
    auto patch = open_as<TypeParam>(patch_with_index(index));
    ASSERT_TRUE(patch) << patch.error().message;
    // A range past the stream's end and a length of 2^64−1 at offset 4 both fail as UnexpectedEof
    // with the stream's short-read message.
    for (const char* name : {"past_end", "huge"}) {
        SCOPED_TRACE(name);
        auto r = patch->read_patch(name);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, IoErrorKind::UnexpectedEof);
        EXPECT_EQ(r.error().message, "failed to fill whole buffer");
    }
    // A zero-length range reads as empty even at an offset far beyond the stream.
    auto empty = patch->read_patch("empty_far");
    ASSERT_TRUE(empty) << empty.error().message;
    EXPECT_TRUE(empty->payload.empty());
    auto magic = patch->read_patch("magic");
    ASSERT_TRUE(magic);
    // Offset 0 yields the magic bytes, so stored offsets count from the start of the stream and
    // may point into the header.
    EXPECT_EQ(magic->payload, (Bytes{'T', 'P', 'A', 'T'}));

    // An unknown name is NotFound for both the plain read and the read-with-apply.
    auto missing = patch->read_patch("nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, IoErrorKind::NotFound);
    EXPECT_EQ(missing.error().message, "Patch not found");
    auto missing_apply = patch->read_and_apply_patch("nope", std::nullopt);
    ASSERT_FALSE(missing_apply);
    EXPECT_EQ(missing_apply.error().message, "Patch not found");
}

TYPED_TEST(Reading, ReadAllFollowsNameOrder) {
    // A container with no entries lists no names and reads all of them as an empty map rather than
    // failing.
    auto none = open_as<TypeParam>(write_patch_file({}));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->available_patches().empty());
    auto empty_all = none->read_all_patches();
    ASSERT_TRUE(empty_all);
    EXPECT_TRUE(empty_all->empty());

    const std::vector<Written> good = {
        {"b", entry_of(Dtype::U8, 2, false, std::nullopt), Bytes{1, 2}},
        {"a", entry_of(Dtype::U8, 3, true, "raw_zstd"), zstd(Bytes{3, 4, 5})},
        {"ab", entry_of(Dtype::F32, 1, true, "residual"), f32s({0.5f})},
    };
    auto patch = open_as<TypeParam>(write_patch_file(good));
    ASSERT_TRUE(patch);
    // available_patches has no promised order, so the names are sorted before comparing.
    auto names = patch->available_patches();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a", "ab", "b"}));
    auto all = patch->read_all_patches();
    ASSERT_TRUE(all) << all.error().message;
    ASSERT_EQ(all->size(), 3u);
    // Every entry from the whole read must match what a single read of that name gives, payload
    // and record alike.
    for (const auto& name : names) {
        auto one = patch->read_patch(name);
        ASSERT_TRUE(one);
        EXPECT_EQ(all->at(name).payload, one->payload);
        EXPECT_EQ(all->at(name).entry, one->entry);
    }
    // The raw_zstd entry comes back decompressed from the whole read as well.
    EXPECT_EQ(all->at("a").payload, (Bytes{3, 4, 5}));

    // Of two unreadable entries, the first by name is reported, whatever the
    // order in which they were written.
    auto broken = open_as<TypeParam>(write_patch_file({
        {"b", entry_of(Dtype::U8, 1, true, "zstd_b"), Bytes{9}},
        {"ok", entry_of(Dtype::U8, 1, true, std::nullopt), Bytes{9}},
        {"a", entry_of(Dtype::U8, 1, true, "zstd_a"), Bytes{9}},
    }));
    ASSERT_TRUE(broken);
    auto failed = broken->read_all_patches();
    ASSERT_FALSE(failed);
    // "a" was written last but sorts first, so the whole read visits entries in name order and
    // stops at the first failure.
    EXPECT_EQ(failed.error().message, "failed to decompress zstd payload for method zstd_a");
}

// Reading every entry refuses entries whose stored bytes overlap, before
// any payload is read: otherwise one small payload named many times would be
// held (and decompressed) once per name.
TYPED_TEST(Reading, ReadAllRefusesOverlappingStoredRanges) {
    // Builds one index member in array form with shape equal to the length and the delta flag set.
    // A null label becomes JSON null.
    auto member = [](const std::string& name, std::uint64_t offset, std::uint64_t len, const char* label) {
        return "\"" + name + "\":[\"U8\",[" + std::to_string(len) + "]," + std::to_string(offset) + "," +
               std::to_string(len) + ",true," + (label ? "\"" + std::string(label) + "\"" : "null") + "]";
    };
    struct Case {
        const char* what;
        std::vector<std::string> members;
        const char* refused;  // nullptr: every entry reads
    };
    // Ranges that only touch, and empty ranges anywhere (even inside another range or at a shared
    // offset), are allowed. The message names the entry with the lower offset first and, at equal
    // offsets, the lower name, and it reports only the first clashing pair. Ranges whose end runs
    // past 2^64 are still found to overlap.
    const std::vector<Case> cases = {
        {"touching ranges", {member("b", 0, 4, nullptr), member("a", 4, 8, nullptr)}, nullptr},
        {"empty ranges inside others and at one offset",
         {member("whole", 0, 12, nullptr), member("e1", 2, 0, nullptr), member("e2", 2, 0, nullptr)}, nullptr},
        {"one shared byte", {member("x", 0, 4, nullptr), member("y", 3, 2, nullptr)},
         R"(patch entries "x" and "y" share stored payload bytes)"},
        {"one range inside another", {member("small", 5, 1, nullptr), member("big", 0, 12, nullptr)},
         R"(patch entries "big" and "small" share stored payload bytes)"},
        {"the same frame named again, checked before decompressing",
         {member("b", 0, 4, "raw_zstd"), member("a", 0, 4, "raw_zstd"), member("c", 0, 4, "raw_zstd")},
         R"(patch entries "a" and "b" share stored payload bytes)"},
        {"ranges running past the last offset",
         {member("hi", 18446744073709551615u, 1, nullptr), member("lo", 18446744073709551614u, 9, nullptr)},
         R"(patch entries "lo" and "hi" share stored payload bytes)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string index = "{";
        // A comma goes before each member except the first, since the index then holds only its
        // opening brace.
        for (const auto& m : c.members) index += (index.size() > 1 ? "," : "") + m;
        index += "}";
        auto patch = open_as<TypeParam>(patch_with_index(index));
        ASSERT_TRUE(patch) << patch.error().message;
        auto all = patch->read_all_patches();
        // The name list for a whole read gives the same refusal as the read itself. When it
        // succeeds, it is sorted.
        auto names = patch->names_for_whole_read();
        if (c.refused == nullptr) {
            ASSERT_TRUE(all) << all.error().message;
            EXPECT_EQ(all->size(), c.members.size());
            ASSERT_TRUE(names);
            EXPECT_TRUE(std::is_sorted(names->begin(), names->end()));
            continue;
        }
        ASSERT_FALSE(all);
        EXPECT_EQ(all.error().kind, IoErrorKind::InvalidData);
        EXPECT_EQ(all.error().message, c.refused);
        ASSERT_FALSE(names);
        EXPECT_EQ(names.error().message, c.refused);
    }
}

// In memory every offset can be positioned at, also one beyond any address:
// an empty payload there reads as empty, and a non-empty one as too short.
TEST(ReadingFromMemory, OffsetsFarBeyondTheBytes) {
    // 9223372036854775808 is 2^63 and 18446744073709551615 is the largest 64-bit value, so both
    // offsets lie far past the bytes.
    const std::string index = R"({"empty":["U8",[0],9223372036854775808,0,false,null],)"
                              R"("short":["U8",[1],18446744073709551615,1,false,null]})";
    auto patch = MemoryPatchFile::open(MemoryStream(patch_with_index(index)));
    ASSERT_TRUE(patch) << patch.error().message;
    auto empty = patch->read_patch("empty");
    ASSERT_TRUE(empty) << empty.error().message;
    EXPECT_TRUE(empty->payload.empty());
    auto short_read = patch->read_patch("short");
    ASSERT_FALSE(short_read);
    EXPECT_EQ(short_read.error().message, "failed to fill whole buffer");
    EXPECT_EQ(short_read.error().kind, IoErrorKind::UnexpectedEof);
}
