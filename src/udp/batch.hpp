#pragma once
// Receiving many datagrams with one system call (recvmmsg). The datagrams
// land in buffers of the calling thread and stay valid until that thread's
// next batch receive, so a caller hands them on or copies them before it
// suspends.

#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <utility>
#include <vector>

namespace corvane::udp {

inline constexpr std::size_t kReceiveBatch = 16;

// Takes what is waiting on the non-blocking socket `fd`, up to
// kReceiveBatch datagrams of up to `max_size` bytes each (at most 65536):
// the number taken, 0 when nothing waited, or the socket's error.
std::expected<std::size_t, boost::system::error_code> receive_batch(int fd, std::size_t max_size);
std::span<const std::uint8_t> batch_datagram(std::size_t i);
boost::asio::ip::udp::endpoint batch_source(std::size_t i);

// A batch copied out of the thread's buffers, for a caller that may
// suspend while it handles the datagrams. Its storage is reused.
class BatchCopy {
public:
  std::expected<std::size_t, boost::system::error_code> receive(int fd, std::size_t max_size);
  std::span<const std::uint8_t> datagram(std::size_t i) const {
    return {bytes_.data() + spans_[i].first, spans_[i].second};
  }
  const boost::asio::ip::udp::endpoint& source(std::size_t i) const { return sources_[i]; }

private:
  std::vector<std::uint8_t> bytes_;
  std::vector<std::pair<std::size_t, std::size_t>> spans_;
  std::vector<boost::asio::ip::udp::endpoint> sources_;
};

// Datagrams to one destination sent with as few system calls as the kernel
// allows: each run of equal-sized datagrams leaves as one segmented send
// (UDP GSO), and all of them with one sendmmsg. The datagrams are only
// referenced: they must stay in place until send() is done with them.
class SendBatch {
public:
  void clear();
  void add(std::span<const std::uint8_t> datagram) { datagrams_.push_back(datagram); }
  std::size_t size() const { return datagrams_.size(); }
  std::span<const std::uint8_t> datagram(std::size_t i) const { return datagrams_[i]; }

  struct Outcome {
    std::size_t sent = 0;             // datagrams handed to the kernel, from the first unsent one on
    std::size_t failed = 0;           // then datagrams refused with `error`
    boost::system::error_code error;  // would_block: nothing sent, wait for room
  };
  // Sends from datagram `from` on, to `to` (nullptr: the connected peer).
  Outcome send(int fd, std::size_t from, const boost::asio::ip::udp::endpoint* to);

private:
  std::vector<std::span<const std::uint8_t>> datagrams_;
  std::vector<mmsghdr> messages_;
  std::vector<iovec> iov_;
  std::vector<std::size_t> counts_;  // datagrams per message
  std::vector<std::array<char, CMSG_SPACE(sizeof(std::uint16_t))>> controls_;
  bool segmenting_ = true;  // off once the kernel refuses segmented sends
};

}  // namespace corvane::udp
