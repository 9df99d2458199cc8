#pragma once
// Two pieces of socket state that Asio keeps to itself and offers no public
// way to set:
// - that a descriptor was made non-blocking when it was created
//   (SOCK_NONBLOCK): otherwise its first asynchronous operation sets the mode
//   again with a system call of its own (one per connection end);
// - how a listening socket shared by several reactors is registered with
//   each: with exclusive wake-ups, a new connection wakes one waiting
//   reactor instead of all of them.
// Both depend on the internals of the Boost release the build checks for.

#include <boost/asio/detail/epoll_reactor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/version.hpp>

#include <optional>

static_assert(BOOST_VERSION / 100 == 1081, "socket_state.hpp reaches into Boost 1.81's Asio; check it anew");
static_assert(std::is_same_v<boost::asio::detail::reactor, boost::asio::detail::epoll_reactor>,
              "connection workers expect Asio's epoll reactor");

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

// Private members reached through an explicit instantiation, which the
// language exempts from access checks.
template <typename Tag, typename Tag::type Member>
struct PrivateMember {
  friend typename Tag::type private_member(Tag) { return Member; }
};

struct AcceptorImplTag {
  using type = boost::asio::detail::io_object_impl<boost::asio::detail::reactive_socket_service<boost::asio::ip::tcp>,
                                                   boost::asio::any_io_executor>
      boost::asio::ip::tcp::acceptor::*;
  friend type private_member(AcceptorImplTag);
};

struct EpollFdTag {
  using type = int boost::asio::detail::epoll_reactor::*;
  friend type private_member(EpollFdTag);
};

// Registers `a`'s descriptor with its reactor for exclusive wake-ups
// (EPOLLEXCLUSIVE), keeping Asio's own record of it. `a` must be open and
// have no operation pending. False, with Asio's registration left as it was,
// where the kernel refuses; the socket then works as before, only with every
// waiting reactor woken. Asio's re-arming of a wait (EPOLL_CTL_MOD) is refused
// on such a registration and ignored by Asio: a wait then relies on the next
// connection's wake-up, so a caller must try to accept before each wait.
bool make_wakeups_exclusive(boost::asio::ip::tcp::acceptor& a) noexcept;

// A listening descriptor taken out of its reactor's wait set, to be put back.
struct LeftWakeups {
  int epoll_fd = -1;
  int fd = -1;
  void* state = nullptr;  // Asio's record of the descriptor
};

// Takes `a`'s descriptor out of its reactor's wait set, so that a reactor
// whose loop does not accept for a while (a back-off, a wait for a permit)
// takes no wake-up that another member of the set would act on. `a` must
// have no operation pending. Empty when it was not registered.
std::optional<LeftWakeups> leave_wakeups(boost::asio::ip::tcp::acceptor& a) noexcept;
// Puts it back, with exclusive wake-ups where the kernel takes them; the
// caller tries to accept before it waits again (a connection queued while
// it was out made no edge it will see).
void rejoin_wakeups(const LeftWakeups& left) noexcept;

}  // namespace corvane::core::detail
