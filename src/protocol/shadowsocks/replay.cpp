/*
 * Salts become fixed-size keys in two hash sets under one mutex: inserts go to the current set,
 * lookups ask both, and a full current set replaces the previous one.
 */
#include "protocol/shadowsocks/replay.hpp"

#include "protocol/shadowsocks/stream.hpp"

#include <algorithm>

namespace corvane::protocol::shadowsocks {

SaltFilter::Key SaltFilter::key_of(std::span<const std::uint8_t> salt) noexcept {
  Key k;
  const std::size_t n = std::min(salt.size(), k.bytes.size());
  std::copy_n(salt.begin(), n, k.bytes.begin());
  // The length is part of the key, so a short salt and the same bytes padded with zeros stay
  // distinct.
  k.len = static_cast<std::uint8_t>(n);
  return k;
}

bool SaltFilter::contains(std::span<const std::uint8_t> salt) const {
  const Key k = key_of(salt);
  std::lock_guard lock(mutex_);
  return current_.contains(k) || previous_.contains(k);
}

bool SaltFilter::insert_if_new(std::span<const std::uint8_t> salt) {
  const Key k = key_of(salt);
  std::lock_guard lock(mutex_);
  if (current_.contains(k) || previous_.contains(k)) return false;
  // With a generation of 2, the third new salt moves the first two to the previous set, and the
  // fifth drops them.
  if (current_.size() >= generation_) {
    previous_ = std::move(current_);
    current_ = {};
    current_.reserve(generation_);
  }
  current_.insert(k);
  return true;
}

std::size_t SaltFilter::bucket_of(std::span<const std::uint8_t> salt) const {
  const Key k = key_of(salt);
  std::lock_guard lock(mutex_);
  return current_.bucket(k);
}

std::size_t SaltFilter::bucket_count() const {
  std::lock_guard lock(mutex_);
  return current_.bucket_count();
}

SaltFilter& own_salts() {
  static SaltFilter filter(65536);
  return filter;
}

}  // namespace corvane::protocol::shadowsocks
