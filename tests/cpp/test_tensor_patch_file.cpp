/*
 * Tests the tensor patch container and check its on-disk layout. The file holds "TPAT", an 8-byte
 * little-endian header length H, the header JSON at byte 12, the payload area, and then the index
 * JSON at header.data_offset, metadata_len bytes long. Each FilePatchFile::write_patch adds or
 * replaces one payload at the end of the area and rewrites the index and header. When the header's
 * length changes, the whole payload area shifts by that difference, and every entry's absolute
 * offset changes with it. The tests check exact byte counts, agreement with a brute-force
 * LayoutModel over 400 writes, and reopening through file, memory and pipe streams with identical
 * errors.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "common/file.hpp"
#include "random_bytes.hpp"
#include "tensor_patch/tensor_patch_file.hpp"

using namespace weftpatch;
using weftpatch::testing::random_bytes;

namespace {

const std::string kOrigin(64, 'a');
const std::string kDest(64, 'b');

class TempPath {
public:
    // Each path is unique per process and tag, and is unlinked on destruction whether or not a
    // file was made.
    explicit TempPath(const std::string& tag) {
        const char* dir = std::getenv("TMPDIR");
        path_ = std::string(dir ? dir : "/tmp") + "/weftpatch-tpf-" + std::to_string(::getpid()) + "-" + tag;
    }
    ~TempPath() { ::unlink(path_.c_str()); }
    const std::string& str() const { return path_; }

private:
    std::string path_;
};

std::uint64_t u64_at(const Bytes& file, std::size_t at) {
    std::uint64_t v = 0;
    // Little-endian: the byte at `at` is the lowest, so bytes e1 00 00 00 00 00 00 00 read as 225.
    for (int i = 7; i >= 0; --i) v = (v << 8) | file[at + static_cast<std::size_t>(i)];
    return v;
}

Bytes slice(const Bytes& b, std::uint64_t at, std::uint64_t n) {
    return Bytes(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + n));
}


FilePatchFile create_at(const std::string& path) {
    // The true flag, unlike the false used below for write-only output, leaves the file readable,
    // which moving the payload area needs.
    auto file = File::create_truncate(path, true);
    EXPECT_TRUE(file);
    auto patch = FilePatchFile::create(FileStream(std::move(*file)), kOrigin, kDest);
    EXPECT_TRUE(patch) << patch.error().message;
    return std::move(*patch);
}

IoResult<FilePatchFile> open_file(const std::string& path) {
    auto file = File::open_read(path);
    // Opening a missing file fails here, before any patch parsing.
    if (!file) return io_fail(file.error());
    return FilePatchFile::open(FileStream(std::move(*file)));
}

// Checks the on-disk layout by hand: H, the header at 12, the index where the
// header says, every payload where its entry says.
void expect_layout(const Bytes& file, const std::unordered_map<std::string, Bytes>& payloads) {
    // 12 is the 4-byte magic plus the 8-byte header length.
    ASSERT_GE(file.size(), 12u);
    EXPECT_EQ(std::string(file.begin(), file.begin() + 4), "TPAT");
    std::uint64_t h = u64_at(file, 4);
    auto header = read_header_json(view_of(slice(file, 12, h)));
    ASSERT_TRUE(header) << header.error().message;
    ASSERT_LE(header->data_offset + header->metadata_len, file.size());
    auto index = read_index_json(view_of(slice(file, header->data_offset, header->metadata_len)));
    ASSERT_TRUE(index) << index.error().message;
    // Compact: no longer than the same index written in the map's own order.
    EXPECT_EQ(header->metadata_len, index_json_length(*index));
    ASSERT_EQ(index->size(), payloads.size());
    for (const auto& [name, bytes] : payloads) {
        SCOPED_TRACE(name);
        const TensorPatch& e = index->at(name);
        // Every payload lies between the end of the header (12 + H) and the start of the index.
        EXPECT_GE(e.data_offset, 12 + h);
        EXPECT_LE(e.data_offset + e.data_len, header->data_offset);
        EXPECT_EQ(slice(file, e.data_offset, e.data_len), bytes);
    }
}

}  // namespace

TEST(TensorPatchFile, WorkedExampleHoldsByteForByte) {
    TempPath path("worked");
    FilePatchFile patch = create_at(path.str());
    auto fresh = read_whole_file(path.str());
    ASSERT_TRUE(fresh);
    // 237 = 12 + the 225-byte header; a fresh file has no payloads and no index.
    EXPECT_EQ(fresh->size(), 237u);
    EXPECT_EQ(u64_at(*fresh, 4), 225u);

    const Bytes w = random_bytes(8, 1), x = random_bytes(12, 2);
    // The 999 values and the offset fields passed in are ignored; data_offset and data_len are
    // recomputed from where the payload lands.
    ASSERT_TRUE(patch.write_patch("w", TensorPatch{Dtype::F32, {2}, 999, 999, true, std::nullopt}, view_of(w)));
    auto one = read_whole_file(path.str());
    ASSERT_TRUE(one);
    EXPECT_EQ(one->size(), 347u);
    // The header grows from 225 to 228 bytes, so w lands at 12 + 228 = 240, the index at 240 + 8 =
    // 248, and the file ends at 248 + 99 = 347.
    EXPECT_EQ(u64_at(*one, 4), 228u);
    EXPECT_EQ(patch.header().metadata_len, 99u);
    EXPECT_EQ(patch.header().data_offset, 248u);
    EXPECT_EQ(patch.index().at("w").data_offset, 240u);
    EXPECT_EQ(patch.index().at("w").data_len, 8u);
    EXPECT_EQ(slice(*one, 240, 8), w);
    expect_layout(*one, {{"w", w}});

    ASSERT_TRUE(patch.write_patch("x", TensorPatch{Dtype::F32, {3}, 0, 0, true, "residual"}, view_of(x)));
    auto two = read_whole_file(path.str());
    ASSERT_TRUE(two);
    EXPECT_EQ(two->size(), 465u);
    // The header gains one more byte (229), so the area shifts to 241: w at 241, x at 249, the
    // index at 261, and the end at 261 + 204 = 465.
    EXPECT_EQ(u64_at(*two, 4), 229u);
    EXPECT_EQ(patch.header().metadata_len, 204u);
    EXPECT_EQ(patch.header().data_offset, 261u);
    EXPECT_EQ(patch.index().at("w").data_offset, 241u);
    EXPECT_EQ(patch.index().at("x").data_offset, 249u);
    EXPECT_EQ(slice(*two, 241, 8), w);
    EXPECT_EQ(slice(*two, 249, 12), x);
    expect_layout(*two, {{"w", w}, {"x", x}});

    // Both stream kinds open it alike and read back each payload.
    auto from_disk = open_file(path.str());
    ASSERT_TRUE(from_disk) << from_disk.error().message;
    auto from_memory = MemoryPatchFile::open(MemoryStream(*two));
    ASSERT_TRUE(from_memory) << from_memory.error().message;
    EXPECT_EQ(from_disk->header(), patch.header());
    EXPECT_EQ(from_memory->header(), patch.header());
    // The index read back must match the writer's in every field, including the absolute offsets.
    EXPECT_EQ(from_disk->index(), patch.index());
    EXPECT_EQ(from_memory->index(), patch.index());
    for (const auto& [name, bytes] : std::vector<std::pair<std::string, Bytes>>{{"w", w}, {"x", x}}) {
        auto d = from_disk->read_patch(name);
        auto m = from_memory->read_patch(name);
        ASSERT_TRUE(d && m);
        EXPECT_EQ(d->payload, bytes);
        EXPECT_EQ(m->payload, bytes);
    }
}

TEST(TensorPatchFile, FreshFileOpensWithoutIndex) {
    TempPath path("fresh");
    create_at(path.str());
    auto patch = open_file(path.str());
    ASSERT_TRUE(patch) << patch.error().message;
    // Fresh values: version 1, no compression, and both lengths zero, which marks the file as
    // having no index at all.
    EXPECT_EQ(patch->header().version, 1);
    EXPECT_EQ(patch->header().compression, std::nullopt);
    EXPECT_EQ(patch->header().origin_hash, kOrigin);
    EXPECT_EQ(patch->header().dest_hash, kDest);
    EXPECT_EQ(patch->header().metadata_len, 0u);
    EXPECT_EQ(patch->header().data_offset, 0u);
    EXPECT_TRUE(patch->index().empty());
}

TEST(TensorPatchFile, PayloadAreaMovesBothWaysAndKeepsEveryPayload) {
    TempPath path("moves");
    FilePatchFile patch = create_at(path.str());
    std::unordered_map<std::string, Bytes> expected;
    // A payload larger than the move buffer, so a move takes several chunks.
    const Bytes big = random_bytes(kPayloadMoveChunk * 2 + 12345, 7);
    ASSERT_TRUE(patch.write_patch("big", TensorPatch{Dtype::U8, {big.size()}, 0, 0, false, std::nullopt}, view_of(big)));
    expected["big"] = big;

    // Enough entries that metadata_len and data_offset gain digits several
    // times, so the area moves toward the end repeatedly.
    std::uint64_t moves = 0;
    for (std::uint32_t i = 0; i < 40; ++i) {
        std::uint64_t start_before = patch.index().at("big").data_offset;
        std::string name = "layer." + std::to_string(i) + ".weight";
        // Sizes cycle through 0 to 49 bytes, so some payloads are empty.
        Bytes payload = random_bytes(i * 13 % 50, 100 + i);
        ASSERT_TRUE(patch.write_patch(name, TensorPatch{Dtype::F16, {i, 2}, 0, 0, true, "sparse"}, view_of(payload)));
        expected[name] = payload;
        // Counts only writes after which big's offset changed, meaning the header grew and the
        // whole area was shifted.
        if (patch.index().at("big").data_offset != start_before) ++moves;
    }
    EXPECT_GE(moves, 1u);
    auto file = read_whole_file(path.str());
    ASSERT_TRUE(file);
    expect_layout(*file, expected);

    // Replacing an entry with a shorter label shrinks the index by one digit
    // and the header with it: the area moves toward the start.
    TempPath small_path("shrink");
    FilePatchFile small = create_at(small_path.str());
    const Bytes first = random_bytes(8, 11), second = random_bytes(8, 12);
    ASSERT_TRUE(small.write_patch("w", TensorPatch{Dtype::F32, {2}, 0, 0, true, "abc"}, view_of(first)));
    // The "abc" label makes the index 100 bytes; with null it is 99, losing a digit of
    // metadata_len in the header.
    EXPECT_EQ(small.header().metadata_len, 100u);
    std::uint64_t start_before = small.index().at("w").data_offset;
    ASSERT_TRUE(small.write_patch("w", TensorPatch{Dtype::F32, {2}, 0, 0, true, std::nullopt}, view_of(second)));
    EXPECT_EQ(small.header().metadata_len, 99u);
    // The header shrank by one byte, so the area moved one byte toward the start, and the new
    // payload follows the old 8 bytes.
    EXPECT_EQ(small.index().at("w").data_offset, start_before - 1 + first.size());
    auto shrunk = read_whole_file(small_path.str());
    ASSERT_TRUE(shrunk);
    expect_layout(*shrunk, {{"w", second}});
    // The replaced payload stays, unreferenced, at the start of the area.
    EXPECT_EQ(slice(*shrunk, start_before - 1, first.size()), first);
}

TEST(TensorPatchFile, ReplacedAndEmptyPayloads) {
    TempPath path("replace");
    FilePatchFile patch = create_at(path.str());
    const Bytes a = random_bytes(5, 1), b = random_bytes(3, 2);
    ASSERT_TRUE(patch.write_patch("t", TensorPatch{Dtype::U8, {5}, 0, 0, false, std::nullopt}, view_of(a)));
    ASSERT_TRUE(patch.write_patch("t", TensorPatch{Dtype::U8, {3}, 0, 0, false, std::nullopt}, view_of(b)));
    // An empty payload still gets an index entry.
    ASSERT_TRUE(patch.write_patch("e", TensorPatch{Dtype::U8, {0}, 0, 0, false, std::nullopt}, ByteView{}));
    ASSERT_EQ(patch.index().size(), 2u);
    EXPECT_EQ(patch.index().at("e").data_len, 0u);
    // A zero-length payload sits at the end of the area, at the same offset as the index.
    EXPECT_EQ(patch.index().at("e").data_offset, patch.header().data_offset);
    // The second payload for t is appended last and ends exactly where the index begins.
    EXPECT_EQ(patch.index().at("t").data_offset + 3, patch.header().data_offset);
    auto file = read_whole_file(path.str());
    ASSERT_TRUE(file);
    expect_layout(*file, {{"t", b}, {"e", Bytes{}}});
    // The five replaced bytes stay in the file just before t's current payload.
    EXPECT_EQ(slice(*file, patch.index().at("t").data_offset - 5, 5), a);
}

namespace {

// The layout write_patch must reach, worked out the plain way: every settling
// pass serialises the whole index and the whole header.
struct LayoutModel {
    PatchHeader header;
    PatchIndex index;

    void write(const std::string& name, TensorPatch entry, std::uint64_t payload_len) {
        // old_start is where the area began before this write: 12 plus the current header's
        // serialised length.
        const std::uint64_t old_start = 12 + write_header_json(header).size();
        // A header with metadata_len 0 has no index yet, so the area is empty whatever data_offset
        // says.
        const std::uint64_t old_area = header.metadata_len == 0 ? 0 : header.data_offset - old_start;
        std::unordered_map<std::string, std::uint64_t> place;
        // Positions are kept relative to the area's start, so they hold when the area shifts.
        for (const auto& [n, e] : index) place[n] = e.data_offset - old_start;
        entry.data_len = payload_len;
        entry.data_offset = 0;
        index.insert_or_assign(name, entry);
        // New or replaced payloads go at the end of the existing area; a replaced one leaves its
        // old bytes unreferenced.
        place[name] = old_area;
        std::size_t previous = 0;
        // Lengths feed back into each other: offsets decide the index length, the index length
        // decides the header length, and the header length decides the offsets.
        for (int pass = 0; pass < kHeaderSettlingPasses; ++pass) {
            header.metadata_len = write_index_json(index).size();
            const std::uint64_t start = 12 + write_header_json(header).size();
            // Absolute offsets are rebuilt from the new start, and their digit counts can change
            // the index length again.
            for (auto& [n, e] : index) e.data_offset = start + place.at(n);
            header.metadata_len = write_index_json(index).size();
            // The index goes right after the new payload: start + old area + payload length.
            header.data_offset = start + old_area + payload_len;
            const std::size_t len = write_header_json(header).size();
            // previous starts at 0, so at least two passes run; the loop stops once the header
            // length repeats, meaning the start no longer moves.
            if (len == previous) return;
            previous = len;
        }
        ADD_FAILURE() << "model header did not settle";
    }
};

}  // namespace

TEST(TensorPatchFile, ManyWritesMatchTheWholeIndexModel) {
    TempPath path("model");
    std::optional<FilePatchFile> patch(create_at(path.str()));
    LayoutModel model{patch->header(), {}};
    std::unordered_map<std::string, Bytes> payloads;
    std::vector<std::string> names;
    const std::vector<std::optional<std::string>> labels = {std::nullopt, "raw", "residual_zstd", "sparse"};

    // Enough entries for metadata_len to gain digits twice and data_offset
    // three times; some names replaced (with labels of other lengths), some
    // payloads empty, one large; names that need escapes.
    for (std::uint32_t i = 0; i < 400; ++i) {
        SCOPED_TRACE(i);
        std::string name;
        // Every ninth write replaces an earlier name, chosen by i*7 modulo the names so far,
        // instead of adding one.
        if (i % 9 == 8) {
            name = names[i * 7 % names.size()];
        } else {
            // Every 25th name (i = 3, 28, …) carries a tab, a quote and a non-ASCII character,
            // forcing escapes in the index JSON.
            name = (i % 25 == 3 ? "tab\tq\"caf\xc3\xa9." : "model.layers.") + std::to_string(i) + ".weight";
            names.push_back(name);
        }
        // Write 200 is 120000 bytes, every eleventh write is empty, and the rest are i*37 mod 300
        // bytes.
        const std::size_t len = i == 200 ? 120000 : i % 11 == 0 ? 0 : i * 37 % 300;
        const Bytes payload = random_bytes(len, 1000 + i);
        // The label index i*5 mod 4 cycles through labels of different lengths, so replacements
        // change the index length.
        const TensorPatch entry{Dtype::F32, {len / 4, 1}, 7, 7, i % 2 == 0, labels[i * 5 % labels.size()]};
        model.write(name, entry, payload.size());
        ASSERT_TRUE(patch->write_patch(name, entry, view_of(payload)));
        payloads[name] = payload;
        ASSERT_EQ(patch->header(), model.header);
        ASSERT_EQ(patch->index(), model.index);

        auto file = read_whole_file(path.str());
        ASSERT_TRUE(file);
        ASSERT_NO_FATAL_FAILURE(expect_layout(*file, payloads));

        // Carry on writing into the same file through a container opened on it.
        if (i == 150) {
            // The writer is destroyed before the raw read-write descriptor is opened on the same
            // path, so only one writer is ever active.
            patch.reset();
            int fd = ::open(path.str().c_str(), O_RDWR | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            auto reopened = FilePatchFile::open(FileStream(File(fd)));
            ASSERT_TRUE(reopened) << reopened.error().message;
            patch.emplace(std::move(*reopened));
            ASSERT_EQ(patch->index(), model.index);
        }
    }
    // These lower bounds show the header fields really gained digits during the run, as the
    // comment above requires.
    EXPECT_GE(model.header.metadata_len, 10000u);
    EXPECT_GE(model.header.data_offset, 100000u);
}

TEST(TensorPatchFile, WritingNeedsAWritableFileAndMovingNeedsAReadableOne) {
    TempPath path("modes");
    create_at(path.str());
    auto read_only = File::open_read(path.str());
    ASSERT_TRUE(read_only);
    auto refused = FilePatchFile::create(FileStream(std::move(*read_only)), kOrigin, kDest);
    ASSERT_FALSE(refused);
    // Creating writes the header, so a read-only descriptor fails with the system's EBADF text.
    EXPECT_EQ(refused.error().message, "Bad file descriptor (os error 9)");

    // Write-only output: fine until the area has to move.
    auto write_only = File::create_truncate(path.str(), false);
    ASSERT_TRUE(write_only);
    auto patch = FilePatchFile::create(FileStream(std::move(*write_only)), kOrigin, kDest);
    ASSERT_TRUE(patch);
    const Bytes p = random_bytes(8, 3);
    // The first write can succeed write-only, because the area is still empty when the header
    // grows.
    ASSERT_TRUE(patch->write_patch("w", TensorPatch{Dtype::F32, {2}, 0, 0, true, std::nullopt}, view_of(p)));
    // The header grows again, so w's bytes must be read back to move them, which a write-only
    // descriptor refuses.
    auto moved = patch->write_patch("x", TensorPatch{Dtype::F32, {3}, 0, 0, true, "residual"}, view_of(p));
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().message, "Bad file descriptor (os error 9)");
}

namespace {

// A patch with the given header JSON and whatever follows it.
Bytes patch_bytes(const std::string& header_json, const std::string& rest = "", std::optional<std::uint64_t> h = {}) {
    // Builds the raw bytes by hand, so lengths that a real writer would never produce can be
    // tested.
    Bytes b = {'T', 'P', 'A', 'T'};
    std::uint64_t len = h.value_or(header_json.size());
    // Writes the stated length little-endian; h overrides the true header length to make it lie.
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(len >> (8 * i)));
    b.insert(b.end(), header_json.begin(), header_json.end());
    b.insert(b.end(), rest.begin(), rest.end());
    return b;
}

std::string header_json(std::uint64_t metadata_len, std::uint64_t data_offset) {
    PatchHeader h;
    h.origin_hash = "o";
    h.dest_hash = "d";
    h.metadata_len = metadata_len;
    // data_offset is the index position; it is stored as given, not checked.
    h.data_offset = data_offset;
    return write_header_json(h);
}

// A header whose index starts `gap` bytes after it, and that offset.
std::pair<std::string, std::uint64_t> header_before_index(std::uint64_t metadata_len, std::uint64_t gap = 0) {
    std::uint64_t at = 0;
    // Fixed point: the offset's digits change the header length, which changes the offset, so the
    // loop repeats until the two agree.
    for (;;) {
        std::string h = header_json(metadata_len, at);
        if (12 + h.size() + gap == at) return {h, at};
        at = 12 + h.size() + gap;
    }
}

// Opens the same bytes from a real file and from memory.
std::pair<IoResult<FilePatchFile>, IoResult<MemoryPatchFile>> open_both(const Bytes& bytes) {
    TempPath path("open");
    {
        // Write-only is enough here; the file is closed at the end of the scope, before anything
        // reads it.
        auto f = File::create_truncate(path.str(), false);
        EXPECT_TRUE(f);
        EXPECT_TRUE(f->write_all(view_of(bytes)));
    }
    // The path is unlinked only after both opens in the return have run; on POSIX the open
    // descriptor still reads an unlinked file.
    return {open_file(path.str()), MemoryPatchFile::open(MemoryStream(bytes))};
}

}  // namespace

TEST(TensorPatchFile, OpenFailuresAreTheSameOverFilesAndMemory) {
    // An index JSON with one entry, used as the bytes after a header.
    const std::string index = R"({"w":["F32",[2],0,0,true,null]})";
    struct Case {
        std::string what;
        Bytes bytes;
        IoErrorKind kind;
        std::string message;
    };
    // Each case fails at a different stage: the magic, the length field, the header JSON, and the
    // index's position, length or JSON.
    const std::vector<Case> cases = {
        {"empty", {}, IoErrorKind::UnexpectedEof, "failed to fill whole buffer"},
        {"short magic", {'T', 'P', 'A'}, IoErrorKind::UnexpectedEof, "failed to fill whole buffer"},
        {"wrong magic", {'T', 'P', 'A', 'X', 0, 0, 0, 0, 0, 0, 0, 0}, IoErrorKind::InvalidData,
         "Invalid patch file format"},
        {"short length", {'T', 'P', 'A', 'T', 1, 0, 0}, IoErrorKind::UnexpectedEof, "failed to fill whole buffer"},
        {"empty header", patch_bytes(""), IoErrorKind::UnexpectedEof, "EOF while parsing a value at line 1 column 0"},
        {"huge header length", patch_bytes("{}", "", UINT64_MAX), IoErrorKind::UnexpectedEof,
         "failed to fill whole buffer"},
        {"header length one past the end", patch_bytes("{}", "", 3), IoErrorKind::UnexpectedEof,
         "failed to fill whole buffer"},
        {"bad header", patch_bytes("{\"version\":256}"), IoErrorKind::InvalidData,
         "invalid value: integer `256`, expected u8 at line 1 column 14"},
        {"index at the end", patch_bytes(header_before_index(5).first), IoErrorKind::UnexpectedEof,
         "failed to fill whole buffer"},
        {"index beyond the end", patch_bytes(header_json(5, 1000)), IoErrorKind::UnexpectedEof,
         "failed to fill whole buffer"},
        {"huge index length", patch_bytes(header_before_index(UINT64_MAX).first, index), IoErrorKind::UnexpectedEof,
         "failed to fill whole buffer"},
        {"index read from the magic", patch_bytes(header_json(index.size(), 0), index), IoErrorKind::InvalidData,
         "expected value at line 1 column 1"},
        {"bad index", patch_bytes(header_before_index(4).first, "[1] "), IoErrorKind::InvalidData,
         "invalid type: sequence, expected a map at line 1 column 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A file stream and a memory stream over the same bytes must fail with the same kind and
        // message.
        auto [file, memory] = open_both(c.bytes);
        ASSERT_FALSE(file);
        ASSERT_FALSE(memory);
        EXPECT_EQ(file.error().kind, c.kind);
        EXPECT_EQ(file.error().message, c.message);
        EXPECT_EQ(memory.error().kind, c.kind);
        EXPECT_EQ(memory.error().message, c.message);
    }

    // An offset the system refuses to seek to fails over a file only; in
    // memory it is merely past the end.
    auto [file, memory] = open_both(patch_bytes(header_json(5, std::uint64_t{1} << 63)));
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().message, "Invalid argument (os error 22)");
    ASSERT_FALSE(memory);
    EXPECT_EQ(memory.error().message, "failed to fill whole buffer");
}

TEST(TensorPatchFile, OpenIgnoresWhatNoFieldPointsTo) {
    // The same one-entry index as above.
    const std::string index = R"({"w":["F32",[2],0,0,true,null]})";
    const std::vector<Bytes> inputs = {
        patch_bytes(header_before_index(index.size(), 3).first, "xyz" + index + "trailing junk \xff{"),
        patch_bytes(header_json(0, 123456789), "anything"),
    };
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        SCOPED_TRACE(i);
        auto [file, memory] = open_both(inputs[i]);
        ASSERT_TRUE(file) << file.error().message;
        ASSERT_TRUE(memory) << memory.error().message;
        EXPECT_EQ(file->index(), memory->index());
        EXPECT_EQ(file->index().size(), i == 0 ? 1u : 0u);
    }
}

TEST(TensorPatchFile, StreamsOfUnknownLengthAreReadInBoundedChunks) {
    // A pipe: its length is unknown, so the stated lengths cannot be checked
    // up front; reading stops at the end of what was sent.
    auto through_pipe = [](const Bytes& bytes) {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        EXPECT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ::close(fds[1]);
        return FilePatchFile::open(FileStream(File(fds[0])));
    };
    const std::string index = R"({"w":["F32",[2],0,0,true,null]})";
    // With an unknown total length, the huge stated H must fail with end-of-file when the pipe
    // runs dry rather than being used as one up-front size.
    auto huge = through_pipe(patch_bytes("{}", "", UINT64_MAX));
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error().message, "failed to fill whole buffer");
    EXPECT_EQ(huge.error().kind, IoErrorKind::UnexpectedEof);

    PatchHeader h;
    h.origin_hash = "o";
    h.dest_hash = "d";
    // A correct header with no index also opens over a stream of unknown length.
    auto fine = through_pipe(patch_bytes(write_header_json(h)));
    ASSERT_TRUE(fine) << fine.error().message;
    EXPECT_EQ(fine->header(), h);
}
