#pragma once
// Receiving many datagrams with one system call (recvmmsg). The datagrams
// land in buffers of the calling thread and stay valid until that thread's
// next batch receive, so a caller hands them on or copies them before it
// suspends.

#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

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

}  // namespace corvane::udp
