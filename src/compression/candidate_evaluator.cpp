#include "compression/candidate_evaluator.hpp"

#include <cstddef>
#include <string_view>
#include <utility>

#include "compression/zstd_codec.hpp"

namespace weftpatch {
namespace {

constexpr std::size_t kLargePayload = std::size_t{1} << 20;

int compression_level(std::size_t plain_len, bool fast) {
    if (plain_len < kLargePayload) return 1;
    return fast ? 3 : 5;
}

bool is_lossy(std::string_view label) { return label.starts_with("quant"); }

// The entry reader gives a frame of n bytes at most
// decompression_max_capacity(n) bytes of room, whatever the frame header
// says. zstd shrinks long runs of zeros far beyond that ratio (128 KiB of
// zeros fit in a few dozen bytes), so such a frame would be written but
// could never be read back: it does not compete.
bool readable_frame(std::size_t plain_len, std::size_t frame_len) {
    return plain_len <= decompression_max_capacity(frame_len);
}

void release(Bytes& bytes) { Bytes().swap(bytes); }

}  // namespace

ChosenPayload evaluate_payload_candidates(std::vector<PayloadCandidate> candidates, bool fast, bool allow_lossy) {
    ChosenPayload best;
    bool have_best = false;
    std::size_t best_len = 0;
    for (PayloadCandidate& candidate : candidates) {
        if (!allow_lossy && is_lossy(candidate.label)) {
            release(candidate.payload);
            continue;
        }
        const std::size_t plain_len = candidate.payload.size();
        const bool plain_wins = !have_best || plain_len < best_len;
        if (plain_wins) best_len = plain_len;

        // Every candidate that is not skipped is compressed, also when its
        // plain form lost; a failed compression leaves the plain form alone.
        auto frame = compress_payload(candidate.payload, compression_level(plain_len, fast));
        const bool frame_wins = frame && frame->size() < best_len && readable_frame(plain_len, frame->size());

        if (frame_wins) {
            best.label = candidate.label + "_zstd";
            best.payload = std::move(*frame);
            best_len = best.payload.size();
            have_best = true;
            release(candidate.payload);
        } else if (plain_wins) {
            if (candidate.label == "raw")
                best.label.reset();
            else
                best.label = candidate.label;
            best.payload = std::move(candidate.payload);
            have_best = true;
        } else {
            release(candidate.payload);
        }
    }
    return best;
}

}  // namespace weftpatch
