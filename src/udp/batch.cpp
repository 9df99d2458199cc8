#include "udp/batch.hpp"

#include <netinet/udp.h>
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

void SendBatch::clear() { datagrams_.clear(); }

SendBatch::Outcome SendBatch::send(int fd, std::size_t from, const boost::asio::ip::udp::endpoint* to) {
  // The kernel's limits for one segmented send.
  constexpr std::size_t kMaxSegments = 64;
  constexpr std::size_t kMaxSegmentedBytes = 60000;
  Outcome out;
  for (;;) {
    messages_.clear();
    counts_.clear();
    iov_.resize(datagrams_.size());
    controls_.resize(datagrams_.size());
    for (std::size_t i = from; i < datagrams_.size();) {
      const std::size_t size = datagrams_[i].size();
      std::size_t run = 1;
      if (segmenting_ && size > 0)
        while (i + run < datagrams_.size() && run < kMaxSegments && datagrams_[i + run].size() == size &&
               (run + 1) * size <= kMaxSegmentedBytes)
          ++run;
      mmsghdr m{};
      for (std::size_t k = 0; k < run; ++k)
        iov_[i + k] = iovec{const_cast<std::uint8_t*>(datagrams_[i + k].data()), datagrams_[i + k].size()};
      m.msg_hdr.msg_iov = &iov_[i];
      m.msg_hdr.msg_iovlen = run;
      if (to) {
        m.msg_hdr.msg_name = const_cast<sockaddr*>(to->data());
        m.msg_hdr.msg_namelen = static_cast<socklen_t>(to->size());
      }
      if (run > 1) {
        auto& control = controls_[messages_.size()];
        m.msg_hdr.msg_control = control.data();
        m.msg_hdr.msg_controllen = control.size();
        cmsghdr* c = CMSG_FIRSTHDR(&m.msg_hdr);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        const auto segment = static_cast<std::uint16_t>(size);
        std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
      }
      messages_.push_back(m);
      counts_.push_back(run);
      i += run;
    }
    if (messages_.empty()) return out;
    const int n = ::sendmmsg(fd, messages_.data(), static_cast<unsigned>(messages_.size()), 0);
    if (n > 0) {
      for (int k = 0; k < n; ++k) out.sent += counts_[static_cast<std::size_t>(k)];
      return out;
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      out.error = boost::asio::error::would_block;
      return out;
    }
    // A path that cannot segment: send them one by one from now on.
    if (counts_[0] > 1 && (err == EIO || err == EINVAL || err == EMSGSIZE || err == EOPNOTSUPP || err == ENOPROTOOPT)) {
      segmenting_ = false;
      continue;
    }
    out.failed = counts_[0];
    out.error = boost::system::error_code(err, boost::system::system_category());
    return out;
  }
}

}  // namespace corvane::udp
