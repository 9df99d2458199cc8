#include "protocol/http/h2_receive.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>
#include <set>
#include <vector>

namespace {

using corvane::protocol::http::H2InSlice;
using corvane::protocol::http::H2ReceiveAccount;
using Queue = std::deque<H2InSlice>;

std::shared_ptr<Queue> queue() { return std::make_shared<Queue>(); }

// One read: `frames` (stream queue, payload bytes) laid out one after the
// other in the read buffer, as nghttp2 hands them over in place.
struct Frame {
  std::shared_ptr<Queue> in;
  std::vector<std::byte> payload;
};

std::vector<bool> read_once(H2ReceiveAccount& acc, const std::vector<Frame>& frames) {
  auto buf = acc.next_read();
  std::size_t at = 0;
  for (const auto& f : frames) {
    std::memcpy(buf.data() + at, f.payload.data(), f.payload.size());
    at += f.payload.size();
  }
  std::vector<bool> now;
  at = 0;
  for (const auto& f : frames) {
    now.push_back(acc.keep(f.in, buf.data() + at, f.payload.size(), true));
    at += f.payload.size();
  }
  acc.end_read();
  acc.read_done(at);
  return now;
}

std::vector<std::byte> bytes(std::size_t n, unsigned seed) {
  std::vector<std::byte> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = std::byte((i * 31 + seed) & 0xff);
  return v;
}

std::vector<std::byte> contents(const Queue& in) {
  std::vector<std::byte> out;
  for (const auto& s : in) out.insert(out.end(), s.data, s.data + s.size);
  return out;
}

// Takes n bytes from the front, as a reader does.
std::size_t take(H2ReceiveAccount& acc, Queue& in, std::size_t n) {
  std::size_t left = n;
  while (left > 0 && !in.empty()) {
    auto& s = in.front();
    const std::size_t k = std::min(left, s.size);
    s.data += k;
    s.size -= k;
    left -= k;
    if (s.size == 0) in.pop_front();
  }
  return acc.taken(n - left);
}

// Distinct memory blocks a queue keeps alive, and their bytes.
std::set<const std::byte*> owners(const Queue& in) {
  std::set<const std::byte*> out;
  for (const auto& s : in) out.insert(s.owner.get());
  return out;
}

TEST(H2ReceiveAccount, SmallSharesAreCopiedOutLargeOnesStayViews) {
  H2ReceiveAccount acc(1 << 20);
  auto big = queue();
  auto small = queue();
  const auto big_bytes = bytes(20'000, 1);
  const auto small_bytes = bytes(100, 2);
  read_once(acc, {{big, big_bytes}, {small, small_bytes}});
  const auto read_buffer = acc.read_buffer();
  ASSERT_EQ(big->size(), 1u);
  EXPECT_EQ(big->front().owner, read_buffer);
  ASSERT_FALSE(small->empty());
  EXPECT_NE(small->front().owner, read_buffer);
  EXPECT_EQ(contents(*big), big_bytes);
  EXPECT_EQ(contents(*small), small_bytes);
  EXPECT_EQ(acc.held(), big_bytes.size() + small_bytes.size());

  // Once the large share is read, nothing holds the read buffer.
  take(acc, *big, big_bytes.size());
  EXPECT_EQ(read_buffer.use_count(), 3);  // here, the account's current, its small buffer
  EXPECT_EQ(contents(*small), small_bytes);
}

TEST(H2ReceiveAccount, OneByteReadsHoldBytesNotBuffers) {
  // The drip: every read carries one byte of DATA (and a PING).
  H2ReceiveAccount acc(1 << 20);
  auto in = queue();
  std::vector<std::byte> all;
  std::set<const std::byte*> read_buffers;
  for (unsigned i = 0; i < 50'000; ++i) {
    auto one = bytes(1, i);
    all.push_back(one.front());
    read_once(acc, {{in, one}});
    read_buffers.insert(acc.read_buffer().get());
  }
  EXPECT_EQ(acc.held(), all.size());
  EXPECT_EQ(contents(*in), all);
  // The same read buffer serves every read; the bytes sit in a few chunks.
  EXPECT_EQ(read_buffers.size(), 1u);
  EXPECT_LE(owners(*in).size(), all.size() / H2ReceiveAccount::kCopyChunk + 1);
  EXPECT_LE(in->size(), all.size() / H2ReceiveAccount::kCopyChunk + 1);
}

TEST(H2ReceiveAccount, ConnectionWindowIsWithheldBeyondTheBudgetAndReturnedAsBytesGo) {
  const std::size_t budget = 100'000;
  H2ReceiveAccount acc(budget);
  auto in = queue();
  std::size_t returned_now = 0;
  std::size_t sent = 0;
  for (unsigned i = 0; i < 10; ++i) {
    const auto frame = bytes(30'000, i);
    sent += frame.size();
    if (read_once(acc, {{in, frame}}).front()) returned_now += frame.size();
  }
  EXPECT_EQ(acc.held(), sent);
  EXPECT_EQ(returned_now, 90'000u);  // up to the budget
  EXPECT_EQ(acc.withheld(), sent - returned_now);
  EXPECT_LE(acc.held(), budget + acc.withheld());

  // Taken bytes give the withheld window back, never more than was held.
  EXPECT_EQ(take(acc, *in, 50'000), 50'000u);
  EXPECT_EQ(acc.withheld(), sent - returned_now - 50'000);
  EXPECT_EQ(acc.drop(*in), sent - returned_now - 50'000);
  EXPECT_EQ(acc.withheld(), 0u);
  EXPECT_EQ(acc.held(), 0u);
  EXPECT_TRUE(in->empty());
}

// Readers that never take their bytes: each read's shares are large enough
// to be viewed, so every read buffer would stay pinned. Once the pool is,
// reads go into one spare buffer and are copied out of it.
TEST(H2ReceiveAccount, StalledReadersPinAtMostThePool) {
  for (const bool bulk : {true, false}) {
    SCOPED_TRACE(bulk ? "large reads" : "small reads");
    H2ReceiveAccount acc(1 << 30);
    std::vector<std::shared_ptr<Queue>> queues{queue(), queue()};
    if (bulk) read_once(acc, {{queues[0], bytes(H2ReceiveAccount::kSmallRead, 9)}});
    const std::size_t share = (bulk ? H2ReceiveAccount::kLargeRead : H2ReceiveAccount::kSmallRead / 4) / 2;
    std::vector<std::byte> sent;
    std::set<const std::byte*> read_buffers;
    for (unsigned i = 0; i < 64; ++i) {
      const auto a = bytes(share, i);
      const auto b = bytes(share, i + 100);
      read_once(acc, {{queues[0], a}, {queues[1], b}});
      read_buffers.insert(acc.read_buffer().get());
    }
    const std::size_t pinnable = bulk ? H2ReceiveAccount::kPoolBuffers : 1;
    EXPECT_LE(read_buffers.size(), pinnable + 1);  // and the spare
    for (const auto& q : queues) {
      std::size_t viewed = 0;
      for (const auto* owner : owners(*q)) viewed += read_buffers.contains(owner) ? 1 : 0;
      EXPECT_LE(viewed, pinnable);
    }
    // Nothing lost or reordered on the way.
    std::vector<std::byte> first;
    if (bulk) first = bytes(H2ReceiveAccount::kSmallRead, 9);
    for (unsigned i = 0; i < 64; ++i) {
      const auto a = bytes(share, i);
      first.insert(first.end(), a.begin(), a.end());
    }
    EXPECT_EQ(contents(*queues[0]), first);
    EXPECT_EQ(acc.peak_held(), acc.held());
    take(acc, *queues[0], acc.held());
    take(acc, *queues[1], acc.held());
    EXPECT_EQ(acc.held(), 0u);
  }
}

TEST(H2ReceiveAccount, PinnedBuffersAreNotReusedAndIdleTrimGivesThePoolBack) {
  H2ReceiveAccount acc(64 << 20);
  // Full small reads switch to large ones.
  auto in = queue();
  read_once(acc, {{in, bytes(H2ReceiveAccount::kSmallRead, 0)}});
  EXPECT_TRUE(acc.bulk());
  std::set<const std::byte*> used;
  for (unsigned i = 0; i < 4; ++i) {
    read_once(acc, {{in, bytes(H2ReceiveAccount::kLargeRead, i)}});
    used.insert(acc.read_buffer().get());
  }
  // Each read's buffer is still viewed by the queue: four distinct ones.
  EXPECT_EQ(used.size(), 4u);
  EXPECT_EQ(acc.pooled(), 4u + 1u);
  take(acc, *in, acc.held());
  // Free again: the next read reuses one of them.
  acc.next_read();
  EXPECT_TRUE(used.contains(acc.read_buffer().get()));

  acc.trim();
  EXPECT_FALSE(acc.bulk());
  EXPECT_LE(acc.pooled(), 1u + 1u);
  // The read after an idle trim is a small one.
  acc.next_read();
  EXPECT_EQ(acc.read_size(), H2ReceiveAccount::kSmallRead);
}

}  // namespace
