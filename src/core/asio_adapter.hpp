#pragma once
// The pieces that let an Asio-style stream layer (the TLS engine, the
// WebSocket library) run over a boxed stream: a state shared with the
// transfers in flight, and each transfer as its own coroutine wired to the
// caller's handler. The adapter classes themselves differ per layer.

#include "core/stream.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace corvane::core::asio_adapter {

// Shared with the operations in flight, so an operation that completes after
// its layer is gone touches nothing freed.
struct AdapterState {
  BoxedStream stream;
  // The stream's own error behind the last failed transfer, reported
  // instead of the generic code the layer above sees.
  std::optional<IoError> read_error;
  std::optional<IoError> write_error;
};

inline boost::system::error_code remember(std::optional<IoError>& slot, IoError e) {
  const bool cancelled = e.is_cancelled();
  slot = std::move(e);
  return cancelled ? boost::system::error_code(boost::asio::error::operation_aborted)
                   : make_error_code(boost::system::errc::io_error);
}

using Transfer = std::pair<boost::system::error_code, std::size_t>;

inline awaitable<Transfer> adapter_read(std::shared_ptr<AdapterState> st, boost::asio::mutable_buffer b) {
  // Layers issue empty reads only to defer a completion; the stream below
  // must not see them (it may have a real read outstanding).
  if (b.size() == 0) co_return Transfer{};
  auto r = co_await st->stream->read_some(ByteSpan(static_cast<std::byte*>(b.data()), b.size()));
  if (!r) co_return Transfer{remember(st->read_error, std::move(r.error())), 0};
  if (*r == 0) co_return Transfer{boost::asio::error::eof, 0};
  co_return Transfer{boost::system::error_code{}, *r};
}

inline awaitable<Transfer> adapter_write(std::shared_ptr<AdapterState> st, boost::asio::const_buffer b) {
  if (b.size() == 0) co_return Transfer{};
  auto r = co_await st->stream->write_some(ConstByteSpan(static_cast<const std::byte*>(b.data()), b.size()));
  if (!r) co_return Transfer{remember(st->write_error, std::move(r.error())), 0};
  if (*r == 0) co_return Transfer{remember(st->write_error, IoError::write_zero()), 0};
  co_return Transfer{boost::system::error_code{}, *r};
}

// Runs one transfer as its own coroutine on the handler's executor (the
// connection's strand), wired to the handler's cancellation slot.
template <class Handler>
void start_transfer(Handler handler, awaitable<Transfer> op, const boost::asio::any_io_executor& fallback) {
  auto slot = boost::asio::get_associated_cancellation_slot(handler);
  boost::asio::any_io_executor ex = boost::asio::get_associated_executor(handler, fallback);
  boost::asio::co_spawn(
      ex, std::move(op),
      boost::asio::bind_cancellation_slot(slot, [h = std::move(handler)](std::exception_ptr e, Transfer t) mutable {
        if (e) t = Transfer{make_error_code(boost::system::errc::io_error), 0};
        std::move(h)(t.first, t.second);
      }));
}

// The first non-empty buffer of a sequence: a transfer moves one buffer.
template <class Buffers>
auto first_buffer(const Buffers& buffers) {
  auto it = boost::asio::buffer_sequence_begin(buffers);
  auto end = boost::asio::buffer_sequence_end(buffers);
  for (; it != end; ++it) {
    if (boost::asio::buffer_size(*it) != 0) return *it;
  }
  return std::remove_cvref_t<decltype(*boost::asio::buffer_sequence_begin(buffers))>{};
}

}  // namespace corvane::core::asio_adapter
