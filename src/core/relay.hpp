#pragma once
// Two-way byte relay between the client stream and the outbound stream.
//
// Both directions run at the same time inside the caller's coroutine, on the
// caller's executor (a connection's strand). When one direction reaches its
// end of stream it half-closes its writer and the other direction goes on
// until its own end, or until it has moved no byte for
// `remaining_direction_idle`, counted once the ended direction's bytes have
// left (its writer's unsent_bytes() is empty or no longer shrinks: a slow
// receiver is still taking them); writes into a stream that drops them
// (drops_writes()) do not count as moving. A failing direction ends the relay at once;
// so does a client that resets while no direction reads from it (the
// upstream one blocked writing into a target that does not read, or ended
// after the client's half-close), whose stream tells (peer_gone()); the
// outbound side's close then resets its connection, dropping what the
// target never took. So does any relay cut short (a failed direction, or
// the caller's cancel) while its client is gone, and one whose client's
// stream failed as it was read (a TLS connection ended without
// close_notify, a WebSocket message over the limit, bytes that do not
// decrypt): what the target got is cut off, not complete. Only what the
// client's stream reads as its end (a FIN, a close_notify, a Close, an
// END_STREAM) is passed on as an end of stream.
// A tunnel cut on the limit after the client's end while its downstream
// direction sat between writes is the relay's own decision, not a fault of
// either side: the client's stream is then shut down (a TLS close_notify, an
// HTTP/2 END_STREAM, a FIN) for a short while before the relay returns, as
// a target's own end would have been passed on. Every other cut leaves the
// streams as they are.
// Cancelling the caller's coroutine stops both directions; when
// relay_bidirectional returns, nothing it started still touches the streams.
// Like every connection task it must run on one strand (or a context run by
// one thread): the directions share the streams and their cancellation.
//
// With plain TCP on both sides (both streams give raw_tcp_socket()) bytes
// move through a pipe with splice(2) and never enter user space; otherwise
// they go through one reused buffer per direction.

#include "core/io_error.hpp"
#include "core/stream.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace corvane::log {
class Context;
}

namespace corvane::core {

class CancelScope;

enum class RelayDirection : std::uint8_t {
  Upstream,    // client to outbound
  Downstream,  // outbound to client
};

// "upstream", "downstream".
std::string_view fmt_relay_direction(RelayDirection d) noexcept;

enum class RelayCloseReason : std::uint8_t {
  // The client's end of stream came first and had been passed on (the
  // outbound side half-closed) before the outbound side's end came; the
  // other direction then ended normally too.
  ClientClosed,
  // The same with the outbound side first.
  ServerClosed,
  // Both ends of stream came while the other was still being passed on:
  // too close together to order.
  BothClosed,
  // A direction failed, the remaining direction sat idle past the limit, or
  // the caller cancelled; RelayResult::error says which.
  Error,
};

struct RelaySettings {
  // Buffer per direction on the buffered path; 0 means the default. A
  // direction takes the larger of this and its two streams' relay_buffer_hint().
  std::size_t buffer_size = 64 * 1024;
  // Once one direction has ended, the other is cut after this long without
  // moving a byte, while the ended direction's bytes still queued towards
  // their receiver no longer drain either. No value (or more than a year):
  // it runs until its own end.
  std::optional<std::chrono::milliseconds> remaining_direction_idle = std::chrono::seconds(1);
  // The outbound is a proxy that passes the client's end of stream on to
  // the target and ends the pair itself once the target is done: the bytes
  // it has taken may still be on their way there long after they left us,
  // so once the upstream direction has ended the downstream one runs until
  // its own end. The other way round the limit above still holds.
  bool upstream_end_passed_on = false;
  // Both directions are cut once neither has moved a byte for this long,
  // so traffic either way keeps the pair open. No value: no such limit.
  std::optional<std::chrono::milliseconds> pair_idle;
  // The calling task's own scope (the relay runs on the task's coroutine,
  // not on a parallel group's branch): one direction then runs right there
  // and is cut through it, so only the other needs a coroutine of its own.
  // Null: both directions run beside the caller.
  CancelScope* scope = nullptr;
  // The connection's log context (conn{id=… peer=…}) for the relay's own
  // event; null: the event goes without one. Must outlive the relay.
  const log::Context* log_context = nullptr;
};

struct RelayResult {
  std::uint64_t bytes_upstream = 0;
  std::uint64_t bytes_downstream = 0;
  RelayCloseReason reason = RelayCloseReason::Error;
  // Set when reason is Error: the failed direction's error, an error of kind
  // TimedOut for the idle cut, or one of kind Cancelled when the caller
  // cancelled.
  std::optional<IoError> error;
};

// What one direction has done so far. Readable from any thread while the
// direction runs.
struct DirectionProgress {
  // Bytes the writer has taken.
  std::atomic<std::uint64_t> bytes{0};
  // steady_clock time (nanoseconds since its epoch) when bytes last moved
  // in either half of the direction.
  std::atomic<std::int64_t> last_moved_ns{0};
  // Set when the reader has reached its end of stream.
  std::atomic<bool> reached_eof{false};
  // Set while the writer has bytes (or the end) from the reader that it has
  // not finished passing on: a cut now leaves a write half done.
  std::atomic<bool> holding{false};
  // Set when the direction failed on its reader's side (a read, or the wait
  // for one), not on its writer's.
  std::atomic<bool> read_failed{false};
};

// Each thread keeps a few empty splice pipes for its next relays; this
// closes the calling thread's (they are closed at thread exit anyway).
void drop_relay_pipe_cache() noexcept;

// Blocks SIGPIPE in the calling thread for the rest of its life: a splice
// into a socket whose peer has gone then raises nothing there, and relays
// on this thread no longer ask the kernel how the process handles SIGPIPE.
// For threads that run only connections (the connection workers).
void block_sigpipe_in_this_thread() noexcept;

// Bytes still on their way to the target are not wanted any more: the
// outbound side's close becomes a reset, so a hop behind it sees the client
// leave in turn instead of a close queued behind bytes its target never
// takes. For a client gone before its tunnel's relay began, too.
void reset_on_close(ProxyStream& outbound) noexcept;

// Never fails: failures end up in the result.
awaitable<RelayResult> relay_bidirectional(ProxyStream& client, ProxyStream& outbound, RelaySettings settings = {});

// Copies `from` to `to` through `buf` until `from` ends: each read is
// written out completely and counted, and `to` is flushed before the next
// read so that buffering writers pass bytes on while the reader waits. At
// end of stream `to` is flushed and shut down. A write that takes nothing
// is the write-zero error. `buf` must not be empty.
awaitable<IoResult<void>> copy_one_direction(ProxyStream& from, ProxyStream& to, std::span<std::byte> buf,
                                             DirectionProgress& progress);

enum class DirectionOutcome : std::uint8_t { Done, TimedOut, Failed };

struct DirectionResult {
  DirectionOutcome outcome = DirectionOutcome::Done;
  // Set for TimedOut (kind TimedOut) and Failed.
  std::optional<IoError> error;
};

// copy_one_direction, cut when no byte has moved for `idle_limit` (none:
// no limit).
awaitable<DirectionResult> relay_direction_with_timeout(ProxyStream& from, ProxyStream& to, std::span<std::byte> buf,
                                                        DirectionProgress& progress,
                                                        std::optional<std::chrono::milliseconds> idle_limit);

}  // namespace corvane::core
