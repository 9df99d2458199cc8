// The keyed hash behind the tables whose keys clients choose.

#include "core/keyed_hash.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace core = corvane::core;

TEST(KeyedHash, MatchesSipHash24ReferenceVectors) {
  // Key bytes 00 to 0f, read as two little-endian 64-bit words.
  const core::HashSeed key{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
  std::vector<std::uint8_t> msg;
  for (std::uint8_t i = 0; i < 15; ++i) msg.push_back(i);
  // Lengths 0, 8 and 15 cover no input, exactly one 8-byte word, and a word plus the longest tail,
  // 7 bytes.
  EXPECT_EQ(core::seeded_hash(key, std::span<const std::uint8_t>()), 0x726fdb47dd0e0e31ULL);
  EXPECT_EQ(core::seeded_hash(key, std::span(msg).first(8)), 0x93f5f5799a932462ULL);
  EXPECT_EQ(core::seeded_hash(key, msg), 0xa129ca6149be45e5ULL);
}

TEST(KeyedHash, SeedsAreDrawnAndTheProcessSeedStays) {
  const auto a = core::random_hash_seed();
  const auto b = core::random_hash_seed();
  EXPECT_FALSE(a.k0 == b.k0 && a.k1 == b.k1);
  const auto& p = core::process_hash_seed();
  // Comparing addresses demands the same object from both calls, where equal seeds in two objects
  // would fail.
  EXPECT_EQ(&p, &core::process_hash_seed());
  const std::uint8_t salt[] = {1, 2, 3};
  EXPECT_NE(core::seeded_hash(a, salt), core::seeded_hash(b, salt));
}
