/*
 * Tests evaluate_payload_candidates, which takes labelled payloads and returns one of them, either
 * as given or as a zstd frame labelled with "_zstd" appended. The cases pin down the rules: the
 * shortest form wins, and the earlier candidate wins a tie. A plain payload beats its own frame
 * when the two are the same length. A plain "raw" payload comes back with no label. Labels
 * beginning with "quant" are skipped unless lossy forms are allowed. The compression level depends
 * on payload size and the fast flag, and a frame is used only if the reader's capacity schedule
 * can decompress it, which read_back reproduces.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "compression/candidate_evaluator.hpp"
#include "compression/zstd_codec.hpp"
#include "random_bytes.hpp"

using namespace weftpatch;
using weftpatch::testing::random_bytes;

namespace {

// Text-like bytes: compressible, and differently so at different levels.
Bytes words(std::size_t n, std::uint32_t seed) {
    // Common words with an occasional number give text that compresses, but not perfectly, so
    // levels 1, 3 and 5 yield different frames; LevelFollowsPayloadSizeAndFastFlag asserts this
    // before relying on it.
    static const char* const kWords[] = {"tensor ", "weight ", "bias ",  "layer ", "attention ", "norm ",
                                         "embed ",  "proj ",   "query ", "key ",   "value ",     "mlp "};
    std::mt19937 rng(seed);
    Bytes out;
    out.reserve(n);
    while (out.size() < n) {
        std::string w = kWords[rng() % std::size(kWords)];
        if (rng() % 3 == 0) w += std::to_string(rng() % 1000);
        // The per-character check cuts the last word short, so the result is exactly n bytes long.
        for (char c : w)
            if (out.size() < n) out.push_back(static_cast<std::uint8_t>(c));
    }
    return out;
}

// value() throws if compression fails, which fails the calling test instead of comparing against
// an empty frame.
Bytes frame_of(const Bytes& plain, int level) { return compress_payload(plain, level).value(); }

// The entry reader's decompression schedule.
std::optional<Bytes> read_back(const Bytes& frame) {
    // The capacity starts from the frame size and grows after each failed attempt, up to
    // kDecompressionAttempts tries; std::nullopt means a reader would give up on this frame too.
    std::size_t capacity = decompression_start_capacity(frame.size());
    for (int attempt = 0; attempt < kDecompressionAttempts; ++attempt) {
        if (auto r = decompress_data(frame, capacity)) return std::move(*r);
        capacity = decompression_next_capacity(capacity);
    }
    return std::nullopt;
}

// An empty label stands for an unlabelled choice: a plain "raw" payload, or nothing at all when no
// candidate is usable.
struct Expected {
    std::optional<std::string> label;
    Bytes payload;
};

}  // namespace

TEST(CandidateEvaluator, SmallestFormWinsEarlierOnTies) {
    const Bytes random100 = random_bytes(100, 1), other100 = random_bytes(100, 2), random1000 = random_bytes(1000, 3);
    const Bytes text = words(5000, 4), zeros(100000, 0), random50 = random_bytes(50, 5);
    // These asserts make sure 100 random bytes do not shrink at level 1, so the tie case really
    // compares two plain payloads of 100 bytes each; the earlier one, "raw", wins and is
    // unlabelled.
    ASSERT_GE(frame_of(random100, 1).size(), 100u);
    ASSERT_GE(frame_of(other100, 1).size(), 100u);
    const struct {
        const char* name;
        std::vector<PayloadCandidate> candidates;
        Expected expected;
    } cases[] = {
        {"tie keeps the earlier", {{"raw", random100}, {"residual", other100}}, {std::nullopt, random100}},
        {"smaller plain", {{"raw", random1000}, {"residual", random100}}, {"residual", random100}},
        {"raw frame", {{"raw", text}}, {"raw_zstd", frame_of(text, 1)}},
        {"raw plain", {{"raw", random1000}}, {std::nullopt, random1000}},
        {"only exactly raw goes unlabelled", {{"raws", random1000}}, {"raws", random1000}},
        {"later frame beats earlier plain", {{"residual", random50}, {"raw", zeros}}, {"raw_zstd", frame_of(zeros, 1)}},
        {"frame then smaller plain", {{"raw", text}, {"sparse", random50}}, {"sparse", random50}},
        {"empty payload cannot be beaten", {{"residual", {}}, {"raw", zeros}}, {"residual", {}}},
        {"unknown labels compete", {{"raw", random1000}, {"other", zeros}}, {"other_zstd", frame_of(zeros, 1)}},
        {"nothing", {}, {std::nullopt, {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The two false arguments are the fast flag and the lossy permission. In "empty payload
        // cannot be beaten", the zero-length residual ties with nothing shorter and comes first,
        // so even the frame of 100,000 zeros loses to it.
        ChosenPayload chosen = evaluate_payload_candidates(c.candidates, false, false);
        EXPECT_EQ(chosen.label, c.expected.label);
        EXPECT_EQ(chosen.payload, c.expected.payload);
    }
}

TEST(CandidateEvaluator, PlainBeatsItsOwnFrameOfEqualLength) {
    // Random bytes behind a run of zeros: the frame length crosses the plain
    // length as the run grows; find where they meet (payloads this short
    // have a small enough frame overhead for the lengths to be equal).
    for (std::size_t run = 0; run < 100; ++run) {
        Bytes plain = random_bytes(150, 6);
        for (std::size_t i = 0; i < run; ++i) plain[i] = 0;
        // Only a run where the frame length exactly equals the plain length tests the tie rule, so
        // every other run is skipped.
        if (frame_of(plain, 1).size() != plain.size()) continue;
        ChosenPayload chosen = evaluate_payload_candidates({{"sparse", plain}}, false, false);
        EXPECT_EQ(chosen.label, std::optional<std::string>("sparse"));
        EXPECT_EQ(chosen.payload, plain);
        // Returns at the first run that ties; FAIL below is reached only if no run length from 0
        // to 99 makes the lengths meet.
        return;
    }
    FAIL() << "no payload whose frame has exactly its length";
}

// The cases show that the skip is a case-sensitive prefix test on "quant": "quant" and "quantum"
// are skipped, while "qua", "Quant_res8" and "xquant" compete normally.
TEST(CandidateEvaluator, LossyLabelsSkippedUnlessAllowed) {
    const Bytes big = random_bytes(1000, 7), small = random_bytes(10, 8);
    const struct {
        const char* label;
        bool allow_lossy;
        bool chosen;
    } cases[] = {
        {"quant_res8", false, false}, {"quant_res8", true, true}, {"quant", false, false},
        {"quantum", false, false},    {"qua", false, true},       {"Quant_res8", false, true},
        {"xquant", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.label) + (c.allow_lossy ? " lossy" : ""));
        // The 10-byte candidate always beats the 1,000 random bytes when it is allowed, so a
        // skipped label shows up as the raw payload coming back unlabelled.
        ChosenPayload chosen = evaluate_payload_candidates({{"raw", big}, {c.label, small}}, false, c.allow_lossy);
        if (c.chosen) {
            EXPECT_EQ(chosen.label, std::optional<std::string>(c.label));
            EXPECT_EQ(chosen.payload, small);
        } else {
            EXPECT_EQ(chosen.label, std::nullopt);
            EXPECT_EQ(chosen.payload, big);
        }
    }
    // Everything skipped: no label, empty payload.
    ChosenPayload none = evaluate_payload_candidates({{"quant_res8", small}}, true, false);
    EXPECT_EQ(none.label, std::nullopt);
    EXPECT_TRUE(none.payload.empty());
}

TEST(CandidateEvaluator, LevelFollowsPayloadSizeAndFastFlag) {
    const struct {
        std::size_t size;
        bool fast;
        int level;
    } cases[] = {{1048575, false, 1}, {1048575, true, 1}, {1048576, true, 3}, {1048576, false, 5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + (c.fast ? " fast" : ""));
        const Bytes plain = words(c.size, 9);
        const Bytes expected = frame_of(plain, c.level);
        // This guard fails early if two levels ever produce the same frame, since the level check
        // below could not tell them apart.
        for (int other : {1, 3, 5})
            if (other != c.level) {
                ASSERT_NE(frame_of(plain, other), expected) << "levels " << other << " and " << c.level;
            }
        ChosenPayload chosen = evaluate_payload_candidates({{"residual", plain}}, c.fast, false);
        EXPECT_EQ(chosen.label, std::optional<std::string>("residual_zstd"));
        EXPECT_EQ(chosen.payload, expected);
    }
}

TEST(CandidateEvaluator, FrameTooDenseForTheReaderIsNotChosen) {
    // The reader gives a frame of at most 256 bytes no more than 131,072
    // bytes of room.
    const struct {
        std::size_t zeros;
        bool compressed;
    } cases[] = {{131072, true}, {131073, false}, {1 << 20, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.zeros);
        const Bytes plain(c.zeros, 0);
        // This keeps every case in the reader's bracket of frames of at most 256 bytes, which the
        // limit above refers to.
        ASSERT_LE(frame_of(plain, 1).size(), 256u);
        for (const char* label : {"raw", "residual"}) {
            ChosenPayload chosen = evaluate_payload_candidates({{label, plain}}, false, false);
            if (c.compressed) {
                EXPECT_EQ(chosen.label, std::string(label) + "_zstd");
                EXPECT_EQ(read_back(chosen.payload), plain);
            } else {
                EXPECT_EQ(chosen.label, std::string(label) == "raw" ? std::nullopt : std::optional<std::string>(label));
                EXPECT_EQ(chosen.payload, plain);
            }
        }
    }
}

TEST(CandidateEvaluator, EveryChosenFrameReadsBackThroughTheReaderSchedule) {
    std::vector<Bytes> payloads;
    // The sizes sit on both sides of the 131,072-byte limit and reach 1 MiB and 2 MiB, so frames
    // from levels 1, 3 and 5 are all read back.
    for (std::size_t n : {0, 1, 1000, 131071, 131072, 131073, 600000, 1 << 21}) payloads.push_back(Bytes(n, 0));
    payloads.push_back(words(300000, 10));
    payloads.push_back(random_bytes(5000, 11));
    Bytes mostly_zero(3 << 20, 0);
    // With a 1 byte every 65,536 bytes, the 3 MiB buffer holds 48 nonzero bytes: it still
    // compresses very well, but it is not one single run.
    for (std::size_t i = 0; i < mostly_zero.size(); i += 65536) mostly_zero[i] = 1;
    payloads.push_back(mostly_zero);
    for (const Bytes& plain : payloads) {
        SCOPED_TRACE(plain.size());
        for (bool fast : {false, true}) {
            ChosenPayload chosen = evaluate_payload_candidates({{"raw", plain}}, fast, false);
            // No label means the plain "raw" payload was kept, so there is no frame to read back.
            if (!chosen.label) {
                EXPECT_EQ(chosen.payload, plain);
                continue;
            }
            ASSERT_EQ(chosen.label, std::optional<std::string>("raw_zstd"));
            EXPECT_EQ(read_back(chosen.payload), plain);
        }
    }
}
