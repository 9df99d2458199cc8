#include "core/listener.hpp"

#include "core/context_life.hpp"
#include "core/detail/socket_state.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

namespace corvane::core {

namespace {

using namespace asio::experimental::awaitable_operators;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr int kBacklog = 1024;

std::unexpected<IoError> os_error(int err) {
  return io_fail(boost::system::error_code(err, boost::system::system_category()));
}

std::unexpected<IoError> cancelled() {
  return std::unexpected(IoError(IoErrorKind::Other, std::make_shared<const ListenerCancelled>()));
}

std::unexpected<IoError> semaphore_closed() { return io_fail(IoErrorKind::Other, "semaphore closed"); }

// An accepted connection: the socket, and the listener permit it holds
// until it is destroyed (after the socket is closed).
class AcceptedTcpStream final : public ProxyStream {
public:
  AcceptedTcpStream(tcp::socket socket, SemaphorePermit permit) : permit_(std::move(permit)), tcp_(std::move(socket)) {}

  awaitable<IoResult<std::size_t>> read_some(ByteSpan buf) override { return tcp_.read_some(buf); }
  awaitable<IoResult<std::size_t>> write_some(ConstByteSpan buf) override { return tcp_.write_some(buf); }
  awaitable<IoResult<void>> flush() override { return tcp_.flush(); }
  awaitable<IoResult<void>> shutdown() override { return tcp_.shutdown(); }
  awaitable<IoResult<std::size_t>> write_vectored(std::span<const ConstByteSpan> bufs) override {
    return tcp_.write_vectored(bufs);
  }
  bool is_write_vectored() const noexcept override { return tcp_.is_write_vectored(); }
  tcp::socket* raw_tcp_socket() noexcept override { return tcp_.raw_tcp_socket(); }
  tcp::socket* transport_socket() noexcept override { return tcp_.transport_socket(); }
  std::optional<std::size_t> unsent_bytes() noexcept override { return tcp_.unsent_bytes(); }
  bool readable_now() noexcept override { return tcp_.readable_now(); }
  awaitable<IoResult<void>> wait_readable() override { return tcp_.wait_readable(); }
  asio::any_io_executor get_executor() override { return tcp_.get_executor(); }

private:
  SemaphorePermit permit_;  // declared first: released last
  TcpStream tcp_;
};

}  // namespace

IoResult<tcp::acceptor> bind_tcp_listener(asio::any_io_executor ex, const tcp::endpoint& address, bool reuse_port,
                                          bool transparent) {
  int fd = ::socket(address.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  if (fd < 0) return os_error(errno);
  auto fail = [fd](int err) {
    ::close(fd);
    return os_error(err);
  };
  const int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return fail(errno);
  if (reuse_port) {
#if defined(SO_REUSEPORT)
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) return fail(errno);
#else
    ::close(fd);
    return io_fail(IoErrorKind::Unsupported, "SO_REUSEPORT is not supported on this platform");
#endif
  }
  if (transparent) {
#if defined(IP_TRANSPARENT) && defined(IPV6_TRANSPARENT)
    const bool v6 = address.address().is_v6();
    if (::setsockopt(fd, v6 ? SOL_IPV6 : SOL_IP, v6 ? IPV6_TRANSPARENT : IP_TRANSPARENT, &one, sizeof one) != 0)
      return fail(errno);
#else
    ::close(fd);
    return io_fail(IoErrorKind::Unsupported, "transparent proxy is not supported on this platform");
#endif
  }
  if (::bind(fd, address.data(), static_cast<socklen_t>(address.size())) != 0) return fail(errno);
  if (::listen(fd, kBacklog) != 0) return fail(errno);

  tcp::acceptor acceptor(std::move(ex));
  boost::system::error_code ec;
  acceptor.assign(address.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return io_fail(ec);
  }
  return acceptor;
}

namespace detail {

template struct PrivateMember<AcceptorImplTag, &tcp::acceptor::impl_>;
template struct PrivateMember<EpollFdTag, &asio::detail::epoll_reactor::epoll_fd_>;

namespace {

// What Asio registers a descriptor with, and the same with exclusive wake-ups.
constexpr std::uint32_t kUsualEvents = EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLPRI | EPOLLET;
constexpr std::uint32_t kExclusiveEvents = EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLET | EPOLLEXCLUSIVE;

std::optional<LeftWakeups> registration_of(tcp::acceptor& a) noexcept {
  auto& impl = (a.*private_member(AcceptorImplTag{})).get_implementation();
  auto* state = impl.reactor_data_;
  if (state == nullptr || !a.is_open()) return std::nullopt;
  auto& reactor =
      asio::use_service<asio::detail::epoll_reactor>(asio::query(a.get_executor(), asio::execution::context));
  return LeftWakeups{reactor.*private_member(EpollFdTag{}), a.native_handle(), state};
}

bool add(const LeftWakeups& r, std::uint32_t events) noexcept {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = r.state;
  return ::epoll_ctl(r.epoll_fd, EPOLL_CTL_ADD, r.fd, &ev) == 0;
}

}  // namespace

bool make_wakeups_exclusive(tcp::acceptor& a) noexcept {
  // Exclusive wake-ups are only set when the descriptor is added, so it is
  // taken out and added again, under the same record Asio keeps for it.
  auto left = leave_wakeups(a);
  if (!left) return false;
  if (add(*left, kExclusiveEvents)) return true;
  (void)add(*left, kUsualEvents);
  return false;
}

std::optional<LeftWakeups> leave_wakeups(tcp::acceptor& a) noexcept {
  auto r = registration_of(a);
  if (!r || ::epoll_ctl(r->epoll_fd, EPOLL_CTL_DEL, r->fd, nullptr) != 0) return std::nullopt;
  return r;
}

void rejoin_wakeups(const LeftWakeups& left) noexcept {
  if (!add(left, kExclusiveEvents)) (void)add(left, kUsualEvents);
}

}  // namespace detail

IoResult<std::vector<tcp::acceptor>> bind_tcp_listener_set(std::span<const asio::any_io_executor> executors,
                                                           const tcp::endpoint& address, bool reuse_port) {
  std::vector<tcp::acceptor> set;
  if (executors.empty()) return set;
  auto first = bind_tcp_listener(executors.front(), address, reuse_port);
  if (!first) return std::unexpected(std::move(first.error()));
  set.reserve(executors.size());
  set.push_back(std::move(*first));
  if (executors.size() == 1) return set;
  // Every other reactor watches the same socket through a descriptor of its
  // own. A new connection then wakes the first reactor in line that is
  // waiting, so a connection that comes while a worker is idle goes to one
  // that has just been running rather than to one picked by the address's
  // hash, and a worker that is busy does not hold it back.
  const int shared = set.front().native_handle();
  for (std::size_t i = 1; i < executors.size(); ++i) {
    const int fd = ::fcntl(shared, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return os_error(errno);
    tcp::acceptor acceptor(executors[i]);
    boost::system::error_code ec;
    acceptor.assign(address.protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      return io_fail(ec);
    }
    set.push_back(std::move(acceptor));
  }
  for (auto& a : set) (void)detail::make_wakeups_exclusive(a);
  return set;
}

AcceptBackOff::Window AcceptBackOff::enter(Clock::time_point now, Clock::duration length) noexcept {
  auto until = until_.load(std::memory_order_acquire);
  for (;;) {
    if (until > now.time_since_epoch().count()) return {Clock::time_point(Clock::duration(until)), false};
    const auto end = (now + length).time_since_epoch().count();
    if (until_.compare_exchange_weak(until, end, std::memory_order_acq_rel)) return {now + length, true};
  }
}

// Out of the set's wake-ups while it lives; nothing for a listener alone.
class BoundTcpListener::Parked {
public:
  explicit Parked(BoundTcpListener& l) noexcept {
    if (l.in_set_) left_ = detail::leave_wakeups(l.acceptor_);
  }
  ~Parked() {
    if (left_) detail::rejoin_wakeups(*left_);
  }
  Parked(const Parked&) = delete;
  Parked& operator=(const Parked&) = delete;

private:
  std::optional<detail::LeftWakeups> left_;
};

awaitable<IoResult<SemaphorePermit>> BoundTcpListener::wait_for_permit(const CancellationToken& token) {
  Parked parked(*this);
  auto admitted = co_await (token.cancelled() || limit_->acquire());
  if (admitted.index() == 0) co_return cancelled();
  auto& got = std::get<1>(admitted);
  if (got) co_return std::move(*got);
  if (got.error() == AcquireError::Closed) co_return semaphore_closed();
  co_return cancelled();
}

struct BoundTcpListener::CancelWatch {
  tcp::acceptor* acceptor = nullptr;  // null once the listener is gone
  const void* token = nullptr;        // the token watched
  // A registration, not a task waiting on the token: nothing of it is left
  // suspended on the context once the listener is gone.
  CancellationToken::Registration registration;
};

BoundTcpListener::~BoundTcpListener() {
  if (watch_) watch_->acceptor = nullptr;
}

BoundTcpListener::BoundTcpListener(BoundTcpListener&& other) noexcept
    : acceptor_(std::move(other.acceptor_)),
      nodelay_(other.nodelay_),
      in_set_(other.in_set_),
      limit_(std::move(other.limit_)),
      backoff_(std::move(other.backoff_)),
      watch_(std::move(other.watch_)) {
  if (watch_) watch_->acceptor = &acceptor_;
}

// The cancel is posted to the executor of the accepting coroutine, so it
// never touches the acceptor while an accept step is running.
void BoundTcpListener::watch_cancellation(const CancellationToken& token, const asio::any_io_executor& ex) {
  if (watch_ && watch_->token == token.identity()) return;
  if (watch_) watch_->acceptor = nullptr;  // a loop with another token: the old watch lets go
  watch_ = std::make_shared<CancelWatch>(CancelWatch{&acceptor_, token.identity(), {}});
  watch_->registration = token.on_cancel([ex = GuardedExecutor(ex), weak = std::weak_ptr<CancelWatch>(watch_)] {
    ex.post([weak] {
      if (auto watch = weak.lock(); watch && watch->acceptor) {
        boost::system::error_code ignored;
        watch->acceptor->cancel(ignored);
      }
    });
  });
}

BoundTcpListener::BoundTcpListener(tcp::acceptor acceptor, std::size_t connection_limit)
    : BoundTcpListener(std::move(acceptor), AsyncSemaphore::create(connection_limit), nullptr) {
  in_set_ = false;
}

BoundTcpListener::BoundTcpListener(tcp::acceptor acceptor, std::shared_ptr<AsyncSemaphore> connection_limit,
                                   std::shared_ptr<AcceptBackOff> backoff)
    : acceptor_(std::move(acceptor)),
      in_set_(true),
      limit_(std::move(connection_limit)),
      backoff_(backoff ? std::move(backoff) : std::make_shared<AcceptBackOff>()) {
  // Lets accept() take a queued connection at once and fall back to waiting
  // only when there is none; a failure leaves accept() always waiting.
  boost::system::error_code ec;
  acceptor_.non_blocking(true, ec);
  // Set once here instead of on every accepted socket, which inherits it.
  boost::system::error_code nec;
  acceptor_.set_option(tcp::no_delay(true), nec);
  nodelay_ = !nec;
}

tcp::endpoint BoundTcpListener::local_endpoint() const {
  boost::system::error_code ec;
  return acceptor_.local_endpoint(ec);
}

PendingConnection::PendingConnection(int fd, tcp::endpoint peer, SemaphorePermit permit, bool nodelay) noexcept
    : fd_(fd), peer_(peer), permit_(std::move(permit)), nodelay_(nodelay) {}

PendingConnection::PendingConnection(PendingConnection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      peer_(other.peer_),
      permit_(std::move(other.permit_)),
      nodelay_(other.nodelay_) {}

PendingConnection::~PendingConnection() {
  if (fd_ >= 0) ::close(fd_);
}

IoResult<AcceptedConnection> PendingConnection::adopt(asio::any_io_executor ex, bool read_local) && {
  boost::system::error_code ec;
  tcp::socket socket(ex);
  socket.assign(peer_.protocol(), fd_, ec);
  if (ec) return io_fail(ec);  // the descriptor is still ours and closes here
  fd_ = -1;
  // Accepted non-blocking: the mode is not set a second time.
  detail::note_non_blocking(socket);
  // Handshake replies are small writes the client waits on.
  if (!nodelay_) socket.set_option(tcp::no_delay(true), ec);
  tcp::endpoint local;
  if (read_local) {
    boost::system::error_code lec;
    local = socket.local_endpoint(lec);
    if (lec) return io_fail(lec);  // the socket closes with `socket`
  }
  return AcceptedConnection{peer_, local, std::make_unique<AcceptedTcpStream>(std::move(socket), std::move(permit_))};
}

awaitable<bool> BoundTcpListener::back_off(AcceptBackOff::Clock::duration length) {
  const auto window = backoff_->enter(AcceptBackOff::Clock::now(), length);
  Parked parked(*this);
  asio::steady_timer timer(co_await asio::this_coro::executor, window.until);
  co_await timer.async_wait(use_tuple);
  co_return window.began;
}

awaitable<IoResult<AcceptedConnection>> BoundTcpListener::accept(const CancellationToken& token) {
  auto pending = co_await accept_pending(token);
  if (!pending) co_return std::unexpected(std::move(pending.error()));
  co_return std::move(*pending).adopt(acceptor_.get_executor());
}

awaitable<IoResult<PendingConnection>> BoundTcpListener::accept_pending(const CancellationToken& token) {
  if (token.is_cancelled()) co_return cancelled();

  // Under a burst of connections a permit is free and a connection is
  // queued: both are taken without suspending. The listening socket is
  // non-blocking: take what is queued, and wait for readiness only when
  // nothing is, without a permit. Only the descriptor is taken here; the
  // rest of the socket's set-up runs where the connection is served.
  const bool may_block = !acceptor_.non_blocking();
  for (bool ready = !may_block;;) {
    if (!ready) {
      if (!watch_ || watch_->token != token.identity()) watch_cancellation(token, co_await asio::this_coro::executor);
      // The cancel runs on this executor: between this check and the wait
      // it cannot run, so a cancellation is either seen here or ends the wait.
      if (token.is_cancelled()) co_return cancelled();
      auto [ec] = co_await acceptor_.async_wait(tcp::acceptor::wait_read, use_tuple);
      if (token.is_cancelled()) co_return cancelled();
      if (ec) co_return io_fail(ec);
    }
    // While a permit is free the connection is taken first and its permit
    // after: a permit taken on speculation and given back after an empty
    // accept would be missing for that moment to others that take places
    // without waiting (an HTTP/2 connection's further tunnels).
    std::optional<SemaphorePermit> permit;
    const auto free = limit_->free_permits();
    if (!free) co_return semaphore_closed();
    if (*free == 0) {
      auto got = co_await wait_for_permit(token);
      if (!got) co_return std::unexpected(std::move(got.error()));
      permit = std::move(*got);
    }
    for (;;) {
      tcp::endpoint peer;
      socklen_t len = static_cast<socklen_t>(peer.capacity());
      const int fd = ::accept4(acceptor_.native_handle(), peer.data(), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        peer.resize(len);
        if (!permit) {
          auto got = limit_->try_acquire();
          if (!got && got.error() != AcquireError::NoPermits) {
            ::close(fd);
            co_return semaphore_closed();
          }
          if (got) {
            permit = std::move(*got);
          } else {
            // The free permit went elsewhere meanwhile: this connection
            // waits for the next one, as it would have in the backlog.
            auto waited = co_await wait_for_permit(token);
            if (!waited) {
              ::close(fd);
              co_return std::unexpected(std::move(waited.error()));
            }
            permit = std::move(*waited);
          }
        }
        co_return PendingConnection(fd, peer, std::move(*permit), nodelay_);
      }
      const int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) break;
      co_return io_fail(boost::system::error_code(err, boost::system::system_category()));
    }
    // Nothing queued: a permit waited for goes back before the wait.
    permit.reset();
    ready = false;
  }
}

}  // namespace corvane::core
