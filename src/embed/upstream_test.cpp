#include "embed/upstream_test.hpp"

#include "core/chain_connect.hpp"
#include "core/context_life.hpp"
#include "core/runtime_marker.hpp"
#include "core/thread_stack.hpp"
#include "embed/outbound.hpp"
#include "embed/url_parts.hpp"
#include "server/hop_registry.hpp"
#include "uri/uri.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>

#include <fmt/format.h>

#include <unistd.h>
#include <cctype>
#include <cerrno>
#include <exception>
#include <vector>

namespace corvane::embed {

namespace asio = boost::asio;

namespace {

ProbeOutcome reached(std::chrono::steady_clock::time_point start) {
  return {true, elapsed_millis(start), std::nullopt};
}
ProbeOutcome missed(std::string error) { return {false, std::nullopt, std::move(error)}; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The whole text, through short writes and interruptions.
void write_fd(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a closed standard stream loses the report, nothing else
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void json_string(std::string& out, std::string_view s) {
  out += '"';
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

template <class T, class F>
void json_optional(std::string& out, const std::optional<T>& v, F&& write) {
  if (v) {
    write(*v);
  } else {
    out += "null";
  }
}

core::awaitable<ProbeOutcome> tcp_attempts(std::string host, std::uint16_t port) {
  auto executor = co_await asio::this_coro::executor;
  std::vector<core::tcp::endpoint> endpoints;
  const auto start = std::chrono::steady_clock::now();
  if (auto ip = core::parse_ip_literal(host)) {
    endpoints.emplace_back(*ip, port);
  } else {
    core::tcp::resolver resolver(executor);
    boost::system::error_code ec;
    auto results =
        co_await resolver.async_resolve(host, std::to_string(port), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return missed(core::IoError::from_error_code(ec).message());
    for (const auto& r : results) endpoints.push_back(r.endpoint());
    if (endpoints.empty()) co_return missed("could not resolve to any address");
  }
  std::string last;
  for (const auto& ep : endpoints) {
    core::tcp::socket socket(executor);
    boost::system::error_code ec;
    co_await socket.async_connect(ep, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) co_return reached(start);
    last = core::IoError::from_error_code(ec).message();
  }
  co_return missed(std::move(last));
}

// Runs one probe to its end on a run time made for it alone.
std::expected<ProbeOutcome, std::string> run_probe(std::move_only_function<core::awaitable<ProbeOutcome>()> make) {
  if (!core::in_runtime()) {
    asio::io_context context(1);
    // Destroyed before the context: wake-ups from other threads (the pool
    // slots this probe leaves) stop before the context goes.
    const core::ClosesLife closes(context);
    std::optional<ProbeOutcome> outcome;
    std::exception_ptr failure;
    asio::co_spawn(context, make(), [&](std::exception_ptr e, ProbeOutcome o) {
      if (e)
        failure = e;
      else
        outcome = std::move(o);
    });
    core::RuntimeScope scope(context);
    context.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*outcome);
  }
  // Blocking this run time's thread on another run time would stall the
  // first: the probe gets a thread and a run time of its own.
  std::optional<std::expected<ProbeOutcome, std::string>> result;
  auto thread = core::SizedThread::start(std::string(kCliTestThreadName), core::default_thread_stack_size(), [&] {
    try {
      auto rt = OutboundRuntime::create();
      if (!rt) {
        result = std::unexpected("failed to build the runtime for the cli test: " + rt.error());
        return;
      }
      result = (*rt)->block_on((*rt)->context().get_executor(), make());
    } catch (...) {
      // Left empty: reported as the thread's abnormal end.
    }
  });
  if (!thread) return std::unexpected("failed to spawn cli test thread: " + thread.error().message());
  thread->join();
  if (!result) return std::unexpected(std::string("cli test thread panicked"));
  return std::move(*result);
}

}  // namespace

std::uint64_t elapsed_millis(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - secs);
  return static_cast<std::uint64_t>(secs.count()) * 1000 + static_cast<std::uint64_t>(nanos.count()) / 1'000'000;
}

core::awaitable<ProbeOutcome> test_via_upstream(core::UpstreamChain hops, core::TargetAddr target,
                                                std::chrono::nanoseconds timeout) {
  const core::HopRegistry registry = server::build_hop_registry(nullptr);
  const auto start = std::chrono::steady_clock::now();
  const core::ConnectOptions options;
  auto done = co_await with_deadline(core::connect_chain(registry, hops, target, options), timeout);
  if (!done) co_return missed("connection timed out");
  if (!*done) co_return missed(core::fmt_chain_error(done->error()));
  ProbeOutcome out = reached(start);
  done->value().reset();  // closed at once, nothing written
  co_return out;
}

core::awaitable<ProbeOutcome> test_tcp_reachability(std::string host, std::uint16_t port,
                                                    std::chrono::nanoseconds timeout) {
  auto done = co_await with_deadline(tcp_attempts(std::move(host), port), timeout);
  if (!done) co_return missed("connection timed out");
  co_return std::move(*done);
}

std::expected<core::TargetAddr, std::string> build_test_target(std::string_view text) {
  if (auto plain = core::parse_target_addr(text)) return std::move(*plain);
  const std::string prefix = "invalid test URL '" + std::string(text) + "': ";

  auto parts = split_url(text);
  if (!parts) {
    if (parts.error().problem == UrlProblem::NoScheme) return std::unexpected(prefix + "missing scheme");
    return std::unexpected(prefix + parts.error().text);
  }
  // A scheme counts only with "://" after it ("localhost:8080/x" has none).
  if (!parts->has_authority) return std::unexpected(prefix + "missing scheme");
  const bool http = iequals(parts->scheme, "http");
  if (!http && !iequals(parts->scheme, "https")) {
    return std::unexpected(prefix + "unsupported scheme '" + parts->scheme + "'");
  }
  if (parts->host.empty()) return std::unexpected(prefix + "missing host");

  std::uint16_t port = http ? 80 : 443;
  if (parts->port && !parts->port->empty()) {
    auto parsed = uri::parse_port(*parts->port);
    if (!parsed) return std::unexpected(prefix + parsed.error());
    port = *parsed;
  }
  if (parts->bracketed) {
    auto ip = core::parse_ip_literal(parts->host);
    if (!ip) return std::unexpected(prefix + "invalid IPv6 host: invalid IP address syntax");
    return core::TargetAddr::from_ip(*ip, port);
  }
  boost::system::error_code ec;
  const auto v4 = asio::ip::make_address_v4(parts->host, ec);
  if (!ec) return core::TargetAddr::from_ip(v4, port);
  return core::TargetAddr{core::TargetHost{parts->host}, port};
}

std::string format_test_result(const UpstreamTestResult& r) {
  std::string line =
      fmt::format("{} {}:{} [{}] latency=", r.id, r.host, r.port, r.reachable ? "reachable" : "unreachable");
  line += r.latency_ms ? fmt::format("{}ms", *r.latency_ms) : std::string("n/a");
  if (r.error) line += " (" + *r.error + ")";
  line += '\n';
  return line;
}

void print_test_result(const UpstreamTestResult& result) { write_fd(1, format_test_result(result)); }

std::string format_test_results_json(std::span<const UpstreamTestResult> results) {
  std::string out = "[\n";
  for (std::size_t i = 0; i < results.size(); ++i) {
    const auto& r = results[i];
    out += "  {\n";
    out += "    \"id\": ";
    json_string(out, r.id);
    out += ",\n    \"host\": ";
    json_string(out, r.host);
    out += fmt::format(",\n    \"port\": {},\n    \"target\": ", r.port);
    json_string(out, r.target);
    out += ",\n    \"mode\": ";
    json_string(out, r.mode);
    out += fmt::format(",\n    \"reachable\": {},\n    \"latency_ms\": ", r.reachable ? "true" : "false");
    json_optional(out, r.latency_ms, [&](std::uint64_t v) { out += std::to_string(v); });
    out += ",\n    \"error\": ";
    json_optional(out, r.error, [&](const std::string& v) { json_string(out, v); });
    out += ",\n    \"failure\": ";
    json_optional(out, r.failure, [&](const std::string& v) { json_string(out, v); });
    out += ",\n    \"failed_hop\": ";
    json_optional(out, r.failed_hop, [&](std::uint64_t v) { out += std::to_string(v); });
    out += "\n  }";
    if (i + 1 < results.size()) out += ',';
    out += '\n';
  }
  out += "]\n";
  return out;
}

std::expected<std::uint8_t, std::string> run_upstream_test(const config::CompiledConfig& config,
                                                           std::optional<std::string_view> target,
                                                           std::string_view mode, std::chrono::nanoseconds timeout,
                                                           bool json, TestOutput output) {
  if (mode != "proxy" && mode != "tcp") {
    write_fd(output.err_fd, fmt::format("invalid upstream test mode '{}': expected 'proxy' or 'tcp'\n", mode));
    return 2;
  }
  core::TargetAddr goal{core::TargetHost{std::string(kDefaultTestHost)}, 443};
  if (target) {
    auto parsed = core::parse_target_addr(*target);
    if (!parsed) {
      write_fd(output.err_fd, "invalid target: " + parsed.error().message + "\n");
      return 2;
    }
    goal = std::move(*parsed);
  }
  const std::string target_text = core::fmt_target_addr(goal);

  std::vector<UpstreamTestResult> results;
  for (const auto& upstream : config.upstreams) {
    // Compilation gives every upstream a hop; one built otherwise may lack it.
    static const core::ChainHop kNoHop;
    const core::ChainHop& first = upstream.chain.empty() ? kNoHop : upstream.chain.front();
    auto outcome = mode == "proxy" ? run_probe([&] { return test_via_upstream(upstream.chain, goal, timeout); })
                                   : run_probe([&] { return test_tcp_reachability(first.host, first.port, timeout); });
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    results.push_back(UpstreamTestResult{upstream.id, first.host, first.port, target_text, std::string(mode),
                                         outcome->reachable, outcome->latency_ms, std::move(outcome->error),
                                         std::nullopt, std::nullopt});
  }
  // Nothing tested is no success: the caller must see that the
  // configuration gave nothing to test.
  if (results.empty()) {
    write_fd(output.err_fd, "no upstreams found matching criteria\n");
    return 3;
  }
  if (json) {
    write_fd(output.out_fd, format_test_results_json(results));
  } else {
    for (const auto& r : results) write_fd(output.out_fd, format_test_result(r));
  }
  for (const auto& r : results) {
    if (r.reachable) return 0;
  }
  return 1;
}

}  // namespace corvane::embed
