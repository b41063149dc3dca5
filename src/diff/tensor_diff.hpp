// The diff result: plain values that own all their data and hold no reference
// into a checkpoint, so they outlive the buffers they were computed from.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/bytes.hpp"
#include "common/dtype.hpp"

namespace weftpatch {

// Wall-clock time since 1970-01-01 00:00:00 UTC; `seconds` is negative for a
// clock set before that instant, `nanoseconds` always lies in [0, 1e9).
struct Timestamp {
    std::int64_t seconds = 0;
    std::uint32_t nanoseconds = 0;

    friend bool operator==(const Timestamp&, const Timestamp&) = default;
    friend auto operator<=>(const Timestamp&, const Timestamp&) = default;
};

// One changed or new tensor in its destination form: `data` is the complete
// destination bytes, not a difference to the origin.
struct TensorDelta {
    std::vector<std::size_t> shape;
    Bytes data;
    bool compressed = false;
    Dtype dtype = Dtype::BOOL;

    friend bool operator==(const TensorDelta&, const TensorDelta&) = default;
};

struct TensorDiff {
    Timestamp timestamp;
    std::unordered_map<std::string, TensorDelta> changes;
    std::string origin_hash;
    std::string dest_hash;
    std::unordered_map<std::string, std::string> metadata;

    friend bool operator==(const TensorDiff&, const TensorDiff&) = default;
};

// The real-time clock at full resolution, whatever it is set to.
Timestamp wall_clock_now();

}  // namespace weftpatch
