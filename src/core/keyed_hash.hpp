#pragma once
// Hashing for tables whose keys outsiders choose (client addresses, salts,
// names): keyed with a secret drawn at random, so nobody can aim many keys
// at one bucket and make every lookup scan them all.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace corvane::core {

struct HashSeed {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
};

// A fresh seed from the operating system's random source.
HashSeed random_hash_seed();
// One seed drawn the first time it is asked for and kept for the process.
const HashSeed& process_hash_seed();

// SipHash-2-4 of `bytes` under `seed`: without the seed, outputs (and so
// collisions) cannot be predicted.
std::uint64_t seeded_hash(const HashSeed& seed, std::span<const std::uint8_t> bytes) noexcept;
inline std::uint64_t seeded_hash(const HashSeed& seed, std::string_view bytes) noexcept {
  return seeded_hash(seed, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace corvane::core
