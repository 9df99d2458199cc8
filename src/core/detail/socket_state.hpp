#pragma once
// Lets Asio know that a socket's descriptor was made non-blocking when it
// was created (SOCK_NONBLOCK): otherwise its first asynchronous operation
// sets the mode again with a system call of its own (one per connection
// end). Asio keeps that knowledge in its socket state, which it offers no
// public way to set.

#include <boost/asio/ip/tcp.hpp>

namespace corvane::core::detail {

class SocketStateAccess : public boost::asio::ip::tcp::socket {
public:
  SocketStateAccess() = delete;
  static void mark_non_blocking(boost::asio::ip::tcp::socket& s) noexcept {
    auto& impl = (s.*(&SocketStateAccess::impl_)).get_implementation();
    impl.state_ |= boost::asio::detail::socket_ops::internal_non_blocking;
  }
};

// `s` must hold a descriptor that is already in non-blocking mode.
inline void note_non_blocking(boost::asio::ip::tcp::socket& s) noexcept { SocketStateAccess::mark_non_blocking(s); }

}  // namespace corvane::core::detail
