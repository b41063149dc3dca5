// The choice of how one tensor is stored: every candidate payload competes
// in its plain form and as one zstd frame, and the smallest form wins.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/bytes.hpp"

namespace weftpatch {

struct PayloadCandidate {
    std::string label;  // "raw", "residual", "quant_res8", "sparse"
    Bytes payload;
};

struct ChosenPayload {
    std::optional<std::string> label;  // none for plain "raw"; "<label>_zstd" for a frame
    Bytes payload;
};

// Considers the candidates in order; a form replaces the best so far only
// when strictly shorter, so earlier candidates win ties and a plain form
// beats its own frame of equal length. Labels beginning "quant" are skipped
// unless `allow_lossy`. Payloads of 1 MiB and more are compressed at level 3
// with `fast` and 5 without; smaller ones at level 1. A frame whose content
// the entry reader's decompression capacities could not hold is never
// chosen. No candidate at all gives no label and an empty payload.
ChosenPayload evaluate_payload_candidates(std::vector<PayloadCandidate> candidates, bool fast, bool allow_lossy);

}  // namespace weftpatch
