// Reproducible pseudo-random bytes for tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>

#include "common/bytes.hpp"

namespace weftpatch::testing {

// `n` bytes from a Mersenne Twister seeded with `seed`, each below
// `alphabet` (a small alphabet makes bytes that compress).
inline Bytes random_bytes(std::size_t n, std::uint32_t seed, unsigned alphabet = 256) {
    std::mt19937 rng(seed);
    Bytes out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(rng() % alphabet);
    return out;
}

}  // namespace weftpatch::testing
