#include "udp/batch.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

namespace corvane::udp {

namespace {

constexpr std::size_t kSlot = 65536;

struct Batch {
  std::unique_ptr<std::uint8_t[]> storage{new std::uint8_t[kReceiveBatch * kSlot]};
  std::array<mmsghdr, kReceiveBatch> messages{};
  std::array<iovec, kReceiveBatch> iov{};
  std::array<sockaddr_storage, kReceiveBatch> names{};
};

Batch& batch() {
  thread_local Batch b;
  return b;
}

}  // namespace

std::expected<std::size_t, boost::system::error_code> receive_batch(int fd, std::size_t max_size) {
  auto& b = batch();
  const std::size_t size = std::min(max_size, kSlot);
  for (std::size_t i = 0; i < kReceiveBatch; ++i) {
    b.iov[i] = iovec{b.storage.get() + i * kSlot, size};
    b.messages[i] = mmsghdr{};
    b.messages[i].msg_hdr.msg_name = &b.names[i];
    b.messages[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    b.messages[i].msg_hdr.msg_iov = &b.iov[i];
    b.messages[i].msg_hdr.msg_iovlen = 1;
  }
  for (;;) {
    const int n = ::recvmmsg(fd, b.messages.data(), static_cast<unsigned>(kReceiveBatch), MSG_DONTWAIT, nullptr);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return std::unexpected(boost::system::error_code(errno, boost::system::system_category()));
  }
}

std::span<const std::uint8_t> batch_datagram(std::size_t i) {
  auto& b = batch();
  return {b.storage.get() + i * kSlot, b.messages[i].msg_len};
}

boost::asio::ip::udp::endpoint batch_source(std::size_t i) {
  auto& b = batch();
  boost::asio::ip::udp::endpoint ep;
  const auto len = std::min<std::size_t>(b.messages[i].msg_hdr.msg_namelen, ep.capacity());
  std::memcpy(ep.data(), &b.names[i], len);
  ep.resize(len);
  return ep;
}

std::expected<std::size_t, boost::system::error_code> BatchCopy::receive(int fd, std::size_t max_size) {
  auto got = receive_batch(fd, max_size);
  if (!got) return got;
  bytes_.clear();
  spans_.clear();
  sources_.clear();
  for (std::size_t i = 0; i < *got; ++i) {
    const auto d = batch_datagram(i);
    spans_.emplace_back(bytes_.size(), d.size());
    bytes_.insert(bytes_.end(), d.begin(), d.end());
    sources_.push_back(batch_source(i));
  }
  return got;
}

}  // namespace corvane::udp
