#pragma once
// A bounded memory of recently seen salts. A Shadowsocks first flight can
// be recorded and played again: the same salt then opens a second
// connection. Listeners refuse a salt they, or this process's own clients,
// have used recently.

#include "core/keyed_hash.hpp"
#include "protocol/shadowsocks/crypto.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <unordered_set>

namespace corvane::protocol::shadowsocks {

class SaltFilter {
public:
  // Remembers at least `generation` and at most twice that many salts: when
  // the current generation is full it becomes the previous one and the
  // oldest salts are forgotten.
  explicit SaltFilter(std::size_t generation = 32768) : generation_(generation ? generation : 1) {}

  bool contains(std::span<const std::uint8_t> salt) const;
  // True when the salt was not known (it is remembered now); false when it
  // was. One atomic step, so two connections racing with one salt cannot
  // both pass.
  bool insert_if_new(std::span<const std::uint8_t> salt);
  void insert(std::span<const std::uint8_t> salt) { insert_if_new(salt); }

  // The bucket a salt falls into in the current generation's table (tests).
  std::size_t bucket_of(std::span<const std::uint8_t> salt) const;
  std::size_t bucket_count() const;

private:
  struct Key {
    std::array<std::uint8_t, kMaxSaltLen> bytes{};
    std::uint8_t len = 0;
    friend bool operator==(const Key&, const Key&) = default;
  };
  // Clients choose their salts: keyed with the process's secret seed, so no
  // chosen set of salts piles into one bucket.
  struct KeyHash {
    KeyHash() : seed(core::process_hash_seed()) {}
    core::HashSeed seed;
    std::size_t operator()(const Key& k) const noexcept {
      return static_cast<std::size_t>(core::seeded_hash(seed, std::span(k.bytes).first(k.len)));
    }
  };
  static Key key_of(std::span<const std::uint8_t> salt) noexcept;

  std::size_t generation_;
  mutable std::mutex mutex_;
  std::unordered_set<Key, KeyHash> current_;
  std::unordered_set<Key, KeyHash> previous_;
};

}  // namespace corvane::protocol::shadowsocks
