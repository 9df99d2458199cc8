/*
 * Serves a UDP listener in one loop that handles one datagram at a time. Without a target it sends
 * each datagram back to its sender. With one, it resolves the target once at the start, sends each
 * datagram through a socket kept for that client, and waits a limited time for one answer.
 * ClientSockets holds these sockets and closes the least recently used when it is full.
 */
#include "udp/forward.hpp"

// GCC 12 pairs Asio's coroutine frame allocator with the frame's sized
// operator delete and reports a mismatch that is not there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <list>
#include <map>
#include <vector>

namespace corvane::udp {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;

namespace {

// Errors arrive as values, so a failed receive counts as a finished operand of `||` and is
// examined by the loop.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr auto kSetupLimit = std::chrono::seconds(2);
constexpr auto kAnswerLimit = std::chrono::seconds(5);

// Serves as the time limit on the right of `||`: when it finishes first, the other operation is
// cancelled and the result has index 1.
asio::awaitable<void> sleep(std::chrono::nanoseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  auto [ec] = co_await timer.async_wait(use_tuple);
  (void)ec;
}

asio::awaitable<std::optional<udp::endpoint>> resolve(const core::TargetAddr& target) {
  if (target.host.is_ip()) co_return udp::endpoint(target.host.ip(), target.port);
  udp::resolver resolver(co_await asio::this_coro::executor);
  auto [ec, results] = co_await resolver.async_resolve(target.host.domain(), std::to_string(target.port),
                                                       udp::resolver::numeric_service, use_tuple);
  if (ec || results.empty()) co_return std::nullopt;
  co_return results.begin()->endpoint();
}

// The upstream sockets of the clients, the most recently used first.
class ClientSockets {
public:
  ClientSockets(asio::any_io_executor ex, udp::endpoint target) : ex_(std::move(ex)), target_(target) {}

  // Returns the client's connected socket, creating it on first use, or null if that fails. The
  // pointer stays valid until the entry is evicted, which only a later get can do.
  udp::socket* get(const udp::endpoint& client) {
    if (auto it = index_.find(client); it != index_.end()) {
      // Splicing moves the list node without copying it, so the iterator in index_ stays valid.
      order_.splice(order_.begin(), order_, it->second);
      return &it->second->second;
    }
    udp::socket socket(ex_);
    boost::system::error_code ec;
    const udp::endpoint bind = target_.address().is_v4() ? udp::endpoint(asio::ip::address_v4::any(), 0)
                                                         : udp::endpoint(asio::ip::address_v6::any(), 0);
    socket.open(bind.protocol(), ec);
    if (!ec) socket.bind(bind, ec);
    if (!ec) socket.connect(target_, ec);
    if (ec) return nullptr;
    // Room is made only once the new socket works, so a failed attempt costs no other client its
    // socket. With 1024 entries held, a new client replaces the last one and the count stays at
    // 1024.
    if (order_.size() >= kForwardClientLimit) {
      // The index entry goes first, because its key is read from the list node that pop_back
      // destroys.
      index_.erase(order_.back().first);
      order_.pop_back();
    }
    order_.emplace_front(client, std::move(socket));
    index_[client] = order_.begin();
    return &order_.front().second;
  }

private:
  using Entry = std::pair<udp::endpoint, udp::socket>;
  asio::any_io_executor ex_;
  udp::endpoint target_;
  std::list<Entry> order_;
  std::map<udp::endpoint, std::list<Entry>::iterator> index_;
};

}  // namespace

asio::awaitable<void> run_udp_forward_task(std::string listener, std::shared_ptr<udp::socket> socket,
                                           std::optional<core::TargetAddr> target, core::CancellationToken stop,
                                           std::uint64_t max_datagram_size) {
  (void)listener;
  auto ex = co_await asio::this_coro::executor;
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(max_datagram_size));
  std::vector<std::uint8_t> answer;
  std::optional<ClientSockets> clients;
  if (target) {
    auto resolved = co_await (resolve(*target) || sleep(kSetupLimit));
    // Ends the task if the limit passed first or the name gave no address. The address is not
    // looked up again later.
    if (resolved.index() != 0 || !std::get<0>(resolved)) co_return;
    clients.emplace(ex, *std::get<0>(resolved));
    answer.resize(static_cast<std::size_t>(max_datagram_size));
  }
  for (;;) {
    udp::endpoint sender;
    auto got = co_await (socket->async_receive_from(asio::buffer(buffer), sender, use_tuple) || stop.cancelled());
    if (got.index() != 0) co_return;
    auto [ec, n] = std::get<0>(got);
    if (ec) co_return;
    if (!clients) {
      auto [sec, sent] = co_await socket->async_send_to(asio::buffer(buffer.data(), n), sender, use_tuple);
      (void)sec;
      (void)sent;
      continue;
    }
    udp::socket* upstream = clients->get(sender);
    // A failure on the upstream side drops this datagram only; the listener goes on serving.
    if (!upstream) continue;
    auto [uec, un] = co_await upstream->async_send(asio::buffer(buffer.data(), n), use_tuple);
    (void)un;
    if (uec) continue;
    // The next datagram is read only after an answer or the time limit, so no call to get can
    // evict `upstream` meanwhile.
    auto reply = co_await (upstream->async_receive(asio::buffer(answer), use_tuple) || sleep(kAnswerLimit));
    if (reply.index() != 0) continue;
    auto [rec, m] = std::get<0>(reply);
    if (rec) continue;
    auto [sec, sent] = co_await socket->async_send_to(asio::buffer(answer.data(), m), sender, use_tuple);
    (void)sec;
    (void)sent;
  }
}

}  // namespace corvane::udp
