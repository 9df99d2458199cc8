// The embedded service: start on its own thread, bound addresses, status,
// reload, the immediate start-up error, shutdown.

#include "config/load.hpp"
#include "core/detail/waiter.hpp"
#include "core/thread_stack.hpp"
#include "embed/loader.hpp"
#include "embed/service.hpp"
#include "runtime/reload.hpp"
#include "runtime/state.hpp"

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
namespace embed = corvane::embed;

const std::string kConfig = R"(version = 1
[[listeners]]
name = "web"
bind = "127.0.0.1:0"
protocols = ["http"]

[[listeners]]
name = "socks"
bind = "127.0.0.1:0"
protocols = ["socks5"]
)";

std::unique_ptr<embed::EmbeddedService> start(const std::string& text) {
  auto loaded = embed::config_from_toml(text);
  if (!loaded) {
    ADD_FAILURE() << loaded.error().text();
    return nullptr;
  }
  auto started = embed::start_service(std::move(loaded->compiled), std::nullopt);
  if (!started) {
    ADD_FAILURE() << started.error().text();
    return nullptr;
  }
  return std::move(*started);
}

TEST(EmbeddedService, StartsReportsBoundPortsAndAcceptsUntilShutdown) {
  auto svc = start(kConfig);
  ASSERT_TRUE(svc);
  auto bound = svc->bound_addresses();
  ASSERT_EQ(bound.listeners.size(), 2u);
  EXPECT_EQ(bound.listeners[0].first, "web");
  EXPECT_EQ(bound.listeners[1].first, "socks");
  EXPECT_FALSE(bound.admin);
  const auto web = bound.listeners[0].second;
  EXPECT_NE(web.port(), 0);

  asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect(web, ec);
  EXPECT_FALSE(ec) << ec.message();
  s.close();

  auto st = svc->status();
  EXPECT_TRUE(st.readiness);
  EXPECT_EQ(st.generation, 0u);
  EXPECT_EQ(st.listener_count, 2u);
  ASSERT_EQ(st.listeners.size(), 2u);
  EXPECT_EQ(st.listeners[1].protocols, std::vector<std::string>{"socks5"});
  EXPECT_EQ(st.listeners[0].bind, "127.0.0.1:0");
  EXPECT_EQ(st.listeners[0].local_addr, web);

  EXPECT_TRUE(svc->shutdown());
  EXPECT_TRUE(svc->shutdown());  // a second stop finds nothing to do
  tcp::socket again(io);
  again.connect(web, ec);
  EXPECT_TRUE(ec) << "listener still accepting after shutdown";
}

// The stop asked for by the embedding program's thread: that thread is held
// right after its wake-up, still holding what it woke, while the service runs
// its whole stop. The service must not take its contexts away under it.
thread_local bool hold_after_wake = false;
std::atomic<bool> stop_ran_while_held{false};
const corvane::runtime::RuntimeState* held_state = nullptr;

void hold_the_waking_thread() {
  if (!hold_after_wake) return;
  hold_after_wake = false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < until) {
    {
      std::lock_guard lock(const_cast<corvane::runtime::RuntimeState*>(held_state)->startup_mutex);
      if (held_state->stopped) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Time for the service thread to go on to its end, if it may.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::lock_guard lock(const_cast<corvane::runtime::RuntimeState*>(held_state)->startup_mutex);
  stop_ran_while_held = held_state->stopped;
}

TEST(EmbeddedService, OutlivesTheWakeUpOfTheThreadThatStopsIt) {
  int held = 0;
  for (int round = 0; round < 10 && held < 3; ++round) {
    auto svc = start(kConfig);
    ASSERT_TRUE(svc);
    // Ready comes just before the service waits for its stop: a stop asked
    // for before that wakes nobody.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    held_state = svc->state().get();
    stop_ran_while_held = false;
    corvane::core::detail::after_wake_for_tests = &hold_the_waking_thread;
    hold_after_wake = true;
    const bool stopped = svc->shutdown().has_value();
    corvane::core::detail::after_wake_for_tests = nullptr;
    const bool woke = !hold_after_wake;
    hold_after_wake = false;
    EXPECT_TRUE(stopped);
    if (!woke) continue;
    ++held;
    EXPECT_TRUE(stop_ran_while_held) << "the stop did not run while the waking thread was held";
    svc.reset();
  }
  EXPECT_GE(held, 3) << "the stop never woke the waiting service";
}

// The embedding program's most common sequence, over and over, while busy
// threads take the cores and another thread reads a long-lived service.
TEST(EmbeddedService, StartReadStopCyclesBesideBusyThreads) {
  std::atomic<bool> done{false};
  std::vector<std::thread> busy;
  for (unsigned i = 0; i < std::max(2u, std::thread::hardware_concurrency()); ++i)
    busy.emplace_back([&] {
      while (!done.load(std::memory_order_relaxed)) {}
    });
  auto steady = start(kConfig);
  ASSERT_TRUE(steady);
  std::thread reader([&] {
    while (!done.load(std::memory_order_relaxed)) {
      (void)steady->metrics_text();
      (void)steady->status();
    }
  });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (int i = 0; i < 20 && std::chrono::steady_clock::now() < until; ++i) {
    auto svc = start(kConfig);
    ASSERT_TRUE(svc);
    EXPECT_NE(svc->metrics_text().find("corvane_"), std::string::npos);
    EXPECT_TRUE(svc->shutdown());
  }
  done = true;
  reader.join();
  for (auto& t : busy) t.join();
  EXPECT_TRUE(steady->shutdown());
}

// Two threads stop one service at once: both return, the error (none here)
// reported once.
TEST(EmbeddedService, TwoThreadsStoppingAtOnceBothReturn) {
  auto svc = start(kConfig);
  ASSERT_TRUE(svc);
  std::atomic<int> ok{0};
  std::thread a([&] { ok += svc->shutdown().has_value(); });
  std::thread b([&] { ok += svc->shutdown().has_value(); });
  a.join();
  b.join();
  EXPECT_EQ(ok.load(), 2);
  EXPECT_FALSE(svc->reload_toml(kConfig)) << "a stopped service took a reload";
}

TEST(EmbeddedService, BindFailureIsReportedAtOnce) {
  asio::io_context io;
  tcp::acceptor taken(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  const auto port = taken.local_endpoint().port();
  std::string text = "version = 1\n[[listeners]]\nname = \"a\"\nbind = \"127.0.0.1:" + std::to_string(port) +
                     "\"\nprotocols = [\"http\"]\n";
  auto loaded = embed::config_from_toml(text);
  ASSERT_TRUE(loaded);
  const auto before = std::chrono::steady_clock::now();
  auto started = embed::start_service(std::move(loaded->compiled), std::nullopt);
  ASSERT_FALSE(started);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
  EXPECT_EQ(started.error().kind, embed::EmbedErrorKind::Startup);
  EXPECT_TRUE(started.error().text().starts_with("startup error: ")) << started.error().text();
  EXPECT_NE(started.error().text().find(std::to_string(port)), std::string::npos) << started.error().text();
}

TEST(EmbeddedService, ReloadRaisesGenerationAndRefusesBadText) {
  auto svc = start(kConfig);
  ASSERT_TRUE(svc);
  auto ok = svc->reload_toml(kConfig);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->generation, 1u);
  EXPECT_EQ(svc->status().generation, 1u);

  auto bad = svc->reload_toml("version = [");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, embed::EmbedErrorKind::Reload);
  EXPECT_TRUE(bad.error().text().starts_with("reload error: ")) << bad.error().text();

  auto v2 = svc->reload_toml("version = 2\n");
  ASSERT_FALSE(v2);
  EXPECT_EQ(v2.error().text(), "reload error: unsupported config version: 2");
  EXPECT_EQ(svc->status().generation, 1u);
  EXPECT_TRUE(svc->shutdown());
}

TEST(EmbeddedService, DroppingWithoutShutdownStopsTheService) {
  auto svc = start(kConfig);
  ASSERT_TRUE(svc);
  const auto web = svc->bound_addresses().listeners[0].second;
  svc.reset();  // returns once the service thread has ended
  asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect(web, ec);
  EXPECT_TRUE(ec) << "listener still accepting after the service was dropped";
}

// A reload held between the steps of its probes' spawn, as a large one
// spends most of its apply there: the hold counts the steps reached and
// lets go when told.
struct HeldReload {
  std::mutex mutex;
  std::condition_variable changed;
  int steps = 0;
  int hold_at = 0;  // the step that waits
  bool released = false;
  bool gave_up = false;  // a stop that waits for the held reload would hang the test

  static HeldReload* current;
  static void at_step() {
    HeldReload& h = *current;
    std::unique_lock lock(h.mutex);
    if (++h.steps != h.hold_at) return;
    h.changed.notify_all();
    h.gave_up = !h.changed.wait_for(lock, std::chrono::seconds(5), [&] { return h.released; });
  }
  bool wait_held() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(30), [&] { return steps >= hold_at; });
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
};
HeldReload* HeldReload::current = nullptr;

// Upstreams enough for several spawn steps, probed rarely.
std::string with_upstreams(int count) {
  std::string text = kConfig;
  std::string members;
  for (int i = 0; i < count; ++i) {
    text += "[[upstreams]]\nid = \"u" + std::to_string(i) +
            "\"\nuri = \"socks5://127.0.0.1:" + std::to_string(1 + i % 1000) +
            "\"\n[upstreams.health]\ninterval = \"300s\"\n";
    members += (i ? ", \"u" : "\"u") + std::to_string(i) + "\"";
  }
  return text + "[[upstream_groups]]\nid = \"all\"\nmembers = [" + members + "]\n";
}

template <class F>
std::chrono::steady_clock::duration timed(F&& f) {
  const auto began = std::chrono::steady_clock::now();
  f();
  return std::chrono::steady_clock::now() - began;
}

// Other services' stops and releases go on while a reload is held inside
// its apply: the reload holds no pass of the context gate between steps.
TEST(EmbeddedService, AReloadHeldInItsApplyHoldsUpNoOtherServicesStop) {
  const std::string text = with_upstreams(1000);
  auto reloading = start(text);
  ASSERT_TRUE(reloading);
  auto stopped = start(kConfig);
  auto released = start(kConfig);
  ASSERT_TRUE(stopped && released);

  HeldReload hold;
  hold.hold_at = 2;  // after a first step has spawned onto the context
  HeldReload::current = &hold;
  corvane::runtime::between_probe_spawns_for_tests = &HeldReload::at_step;
  std::optional<std::expected<embed::ServiceReloadOutcome, embed::EmbedError>> outcome;
  std::thread reloader([&] { outcome = reloading->reload_toml(text); });
  const bool held = hold.wait_held();

  const auto stop_took = timed([&] { EXPECT_TRUE(stopped->shutdown()); });
  const auto release_took = timed([&] { released.reset(); });
  hold.release();
  reloader.join();
  corvane::runtime::between_probe_spawns_for_tests = nullptr;

  ASSERT_TRUE(held) << "the reload never reached its second step";
  EXPECT_FALSE(hold.gave_up) << "the stops waited for the held reload";
  EXPECT_LT(stop_took, std::chrono::milliseconds(500));
  EXPECT_LT(release_took, std::chrono::milliseconds(500));
  ASSERT_TRUE(outcome && *outcome) << (outcome ? outcome->error().text() : "no outcome");
  EXPECT_EQ((*outcome)->upstreams, 1000u);
  EXPECT_EQ(hold.steps, 4) << "1,000 members in steps of 256";
  EXPECT_TRUE(reloading->shutdown());
}

// A reload that finds its own service stopping after a pause spawns no
// more and ends; the stop, which waited for it, ends too.
TEST(EmbeddedService, AReloadWhoseServiceStopsMeanwhileSpawnsNoMore) {
  const std::string text = with_upstreams(1000);
  auto svc = start(text);
  ASSERT_TRUE(svc);
  HeldReload hold;
  hold.hold_at = 2;
  HeldReload::current = &hold;
  corvane::runtime::between_probe_spawns_for_tests = &HeldReload::at_step;
  std::optional<std::expected<embed::ServiceReloadOutcome, embed::EmbedError>> outcome;
  std::thread reloader([&] { outcome = svc->reload_toml(text); });
  ASSERT_TRUE(hold.wait_held());
  std::atomic<bool> stop_ok{false};
  std::thread stopper([&] { stop_ok = svc->shutdown().has_value(); });
  // The stop has begun once the service cancels its probes.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!svc->state()->health_token.is_cancelled() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const bool stopping = svc->state()->health_token.is_cancelled();
  hold.release();
  reloader.join();
  stopper.join();
  corvane::runtime::between_probe_spawns_for_tests = nullptr;

  EXPECT_TRUE(stopping);
  EXPECT_FALSE(hold.gave_up);
  EXPECT_TRUE(stop_ok);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(hold.steps, 2) << "the reload went on spawning after its service began to stop";
  EXPECT_EQ(svc->state()->health_tracker.len(), 0u);
  EXPECT_FALSE(svc->reload_toml(text)) << "a stopped service took a reload";
}

TEST(EmbeddedService, HostNameBindFailsBeforeAnyThread) {
  // Loading refuses such a bind already; a configuration built another way
  // still stops at start with the bind error.
  auto refused = embed::config_from_toml(
      "version = 1\n[[listeners]]\nname = \"a\"\nbind = \"localhost:0\"\nprotocols = [\"http\"]\n");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "config error: configuration error at listeners[0].bind: listener 'a' has invalid bind address "
            "'localhost:0' (expected ip:port or [ipv6]:port)");
  auto loaded = embed::config_from_toml(
      "version = 1\n[[listeners]]\nname = \"a\"\nbind = \"127.0.0.1:0\"\nprotocols = [\"http\"]\n");
  ASSERT_TRUE(loaded) << loaded.error().text();
  loaded->compiled.listeners[0].bind = "localhost:0";
  auto started = embed::start_service(std::move(loaded->compiled), std::nullopt);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text(), "startup error: listener bind error on localhost:0: invalid socket address syntax");
}

TEST(EmbeddedService, ServiceThreadIsNamedAndSizedLikeTheEngineThreads) {
  // Above the usual 8 MiB default, so a thread started without the sized
  // stack shows. The size is read once per process: when another test read
  // it first, the check below still holds for whatever it read.
  ::setenv(std::string(corvane::core::kMinStackVariable).c_str(), "25165824", 0);
  const std::size_t expected = corvane::core::default_thread_stack_size();
  auto svc = start(kConfig);
  ASSERT_TRUE(svc);
  std::optional<asio::any_io_executor> service_context;
  {
    std::lock_guard lock(svc->state()->health_runtime_mutex);
    service_context = svc->state()->health_runtime;
  }
  ASSERT_TRUE(service_context);
  std::promise<std::pair<std::size_t, std::string>> seen;
  asio::post(*service_context, [&seen] {
    std::size_t stack = 0;
    std::array<char, 16> name{};
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &stack);
      pthread_attr_destroy(&attr);
    }
    pthread_getname_np(pthread_self(), name.data(), name.size());
    seen.set_value({stack, name.data()});
  });
  auto future = seen.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const auto [stack, name] = future.get();
  EXPECT_EQ(name, "corvane-embed-r");  // the kernel keeps 15 characters
  EXPECT_GE(stack, expected);
  EXPECT_TRUE(svc->shutdown());
}

}  // namespace
