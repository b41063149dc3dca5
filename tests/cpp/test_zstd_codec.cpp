/*
 * Tests the zstd wrapper. decompress_data must produce exactly the frame content within a byte
 * capacity, fail one byte short, and report library errors by the library's own error names. Its
 * memory must follow the content size, not the capacity. compress_payload must match ZSTD_compress
 * at the same level. The helpers build frames with and without a recorded content size, and
 * measure peak resident memory through /proc. The capacity-schedule test fixes the start and
 * maximum decompression sizes and how doubling saturates at SIZE_MAX.
 */
#include <gtest/gtest.h>

#include <zstd.h>

#include <cstdint>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "compression/zstd_codec.hpp"
#include "random_bytes.hpp"

using namespace weftpatch;
using weftpatch::testing::random_bytes;

namespace {

constexpr std::size_t kSizeMax = std::numeric_limits<std::size_t>::max();

// A frame made without going through compress_payload, so that frames whose
// header does not record the content size can be built too.
Bytes make_frame(ByteView content, bool record_size) {
    // Uses the advanced API directly, because only it can turn off recording the content size in
    // the frame header.
    ZSTD_CCtx* ctx = ZSTD_createCCtx();
    EXPECT_NE(ctx, nullptr);
    ZSTD_CCtx_setParameter(ctx, ZSTD_c_contentSizeFlag, record_size ? 1 : 0);
    Bytes out(ZSTD_compressBound(content.size()));
    const std::size_t n = ZSTD_compress2(ctx, out.data(), out.size(), content.data(), content.size());
    ZSTD_freeCCtx(ctx);
    EXPECT_FALSE(ZSTD_isError(n));
    out.resize(n);
    const unsigned long long recorded = ZSTD_getFrameContentSize(out.data(), out.size());
    // The frame header must hold the size when asked and ZSTD_CONTENTSIZE_UNKNOWN when not.
    EXPECT_EQ(recorded, record_size ? content.size() : ZSTD_CONTENTSIZE_UNKNOWN);
    return out;
}

Bytes concat(ByteView a, ByteView b) {
    Bytes out(a.begin(), a.end());
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

struct FrameCase {
    std::string name;
    Bytes content;  // what the frames decode to
    Bytes frames;
};

std::vector<FrameCase> frame_cases() {
    // Empty, repetitive, random, all-zero and two-frame contents, each sized and unsized, plus one
    // frame from compress_payload.
    std::vector<FrameCase> cases;
    const Bytes text = random_bytes(70000, 1, 4);
    const Bytes noise = random_bytes(5000, 2);
    const Bytes zeros(200000, 0);
    for (bool record : {true, false}) {
        const std::string tag = record ? "sized" : "unsized";
        cases.push_back({"empty-" + tag, {}, make_frame({}, record)});
        cases.push_back({"text-" + tag, text, make_frame(text, record)});
        cases.push_back({"noise-" + tag, noise, make_frame(noise, record)});
        cases.push_back({"zeros-" + tag, zeros, make_frame(zeros, record)});
        // Two frames back to back decode to both contents; the first header
        // alone understates the total.
        cases.push_back({"two-frames-" + tag, concat(text, noise),
                         concat(make_frame(text, record), make_frame(noise, record))});
    }
    const Bytes frame = compress_payload(text, 3).value();
    cases.push_back({"compress-payload", text, frame});
    return cases;
}

std::size_t peak_rss_kb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6));
    return 0;
}

bool reset_peak_rss() {
    std::ofstream clear("/proc/self/clear_refs");
    // On Linux, writing 5 to clear_refs resets VmHWM to the current resident size; the stream
    // state shows whether the kernel accepted it.
    clear << "5";
    clear.flush();
    return static_cast<bool>(clear);
}

}  // namespace

TEST(DecompressData, ContentFitsExactlyAtItsSizeAndNotOneByteLess) {
    for (const FrameCase& c : frame_cases()) {
        SCOPED_TRACE(c.name);
        // Capacities: exactly the content size, one more, and a generous margin; all must give the
        // same bytes.
        for (std::size_t capacity : {c.content.size(), c.content.size() + 1, c.content.size() * 3 + 4096}) {
            auto r = decompress_data(c.frames, capacity);
            ASSERT_TRUE(r) << capacity << ": " << r.error().message;
            EXPECT_EQ(*r, c.content);
        }
        if (c.content.empty()) continue;
        // One byte short must fail, whether or not the frame records its size.
        auto r = decompress_data(c.frames, c.content.size() - 1);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, IoErrorKind::Other);
        EXPECT_EQ(r.error().message, "Destination buffer is too small");
    }
}

TEST(DecompressData, LibraryFailuresCarryTheLibraryErrorName) {
    const Bytes text = random_bytes(70000, 3, 4);
    const Bytes frame = compress_payload(text, 1).value();
    Bytes flipped = frame;
    // Flipping one middle byte usually corrupts the frame; the XOR mask makes it differ from the
    // original.
    flipped[flipped.size() / 2] ^= 0x5a;
    const Bytes truncated(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(frame.size() / 2));
    const Bytes garbage = random_bytes(100, 4);
    const struct {
        const char* name;
        Bytes input;
    } cases[] = {{"empty input", {}}, {"garbage", garbage}, {"truncated", truncated}, {"flipped", flipped}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The library's own verdict at the same capacity is the reference.
        Bytes dst(text.size() * 2);
        const std::size_t code = ZSTD_decompress(dst.data(), dst.size(), c.input.data(), c.input.size());
        // If zstd itself accepts the altered input, there is no reference error to compare, so the
        // case is skipped.
        if (!ZSTD_isError(code)) continue;  // a flip the entropy decoder happens to accept
        auto r = decompress_data(c.input, text.size() * 2);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, IoErrorKind::Other);
        EXPECT_EQ(r.error().message, ZSTD_getErrorName(code));
    }
}

TEST(DecompressData, MemoryFollowsTheContentNotTheCapacity) {
    const Bytes content = random_bytes(1 << 20, 5, 16);
    // A 512 MiB capacity against 1 MiB of content.
    constexpr std::size_t kCapacity = std::size_t{1} << 29;
    for (bool record : {true, false}) {
        SCOPED_TRACE(record ? "sized" : "unsized");
        const Bytes frame = make_frame(content, record);
        if (!reset_peak_rss()) GTEST_SKIP() << "peak resident size cannot be reset here";
        const std::size_t before = peak_rss_kb();
        auto r = decompress_data(frame, kCapacity);
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, content);
        // The returned buffer's reserved capacity, not just its size, must stay under twice the
        // content.
        EXPECT_LT(r->capacity(), 2 * content.size());
        // A zero-filled or touched capacity would commit all of it; the bound
        // leaves room for an address sanitizer's shadow (an eighth).
        EXPECT_LT((peak_rss_kb() - before) * 1024, kCapacity / 4);
    }
}

TEST(CompressPayload, OneFrameRecordingTheSizeAtTheLevelGiven) {
    const Bytes content = random_bytes(300000, 6, 8);
    Bytes previous;
    for (int level : {1, 3, 19}) {
        SCOPED_TRACE(level);
        auto frame = compress_payload(content, level);
        ASSERT_TRUE(frame);
        // The first frame's compressed size equals the whole buffer, so the output is exactly one
        // frame.
        EXPECT_EQ(ZSTD_findFrameCompressedSize(frame->data(), frame->size()), frame->size());
        EXPECT_EQ(ZSTD_getFrameContentSize(frame->data(), frame->size()), content.size());
        // The reference: the library's own one-shot compression at that level.
        Bytes expected(ZSTD_compressBound(content.size()));
        expected.resize(ZSTD_compress(expected.data(), expected.size(), content.data(), content.size(), level));
        // Byte-for-byte equal to ZSTD_compress at the same level.
        EXPECT_EQ(*frame, expected);
        // Each level must give a different frame from the one before; the first comparison is
        // against an empty buffer.
        EXPECT_NE(*frame, previous);
        previous = *frame;
        auto back = decompress_data(*frame, content.size());
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, content);
    }
}

TEST(DecompressionSchedule, StartsAtFourTimesTheFrameAndDoublesSevenTimesSaturating) {
    // Start is 4 × stored but at least 1024; the maximum is start doubled seven times (× 128),
    // both saturating at SIZE_MAX. For 257: 1028 and 1028 × 128 = 131584.
    const struct {
        std::size_t stored, start, max;
    } cases[] = {
        {0, 1024, 131072},
        {256, 1024, 131072},
        {257, 1028, 131584},
        {1000, 4000, 512000},
        {kSizeMax / 4, kSizeMax / 4 * 4, kSizeMax},
        {kSizeMax / 4 + 1, kSizeMax, kSizeMax},
        {kSizeMax / 512, kSizeMax / 512 * 4, kSizeMax / 512 * 512},
        {kSizeMax / 512 + 1, (kSizeMax / 512 + 1) * 4, kSizeMax},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        EXPECT_EQ(decompression_start_capacity(c.stored), c.start);
        EXPECT_EQ(decompression_max_capacity(c.stored), c.max);
    }
    // Doubling saturates: kSizeMax/2 + 1 would overflow, so it gives SIZE_MAX, while kSizeMax/2
    // doubles exactly to SIZE_MAX - 1.
    EXPECT_EQ(decompression_next_capacity(kSizeMax / 2 + 1), kSizeMax);
    EXPECT_EQ(decompression_next_capacity(kSizeMax / 2), kSizeMax - 1);
}
