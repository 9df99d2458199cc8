// The embedded service: start on its own thread, bound addresses, status,
// reload, the immediate start-up error, shutdown.

#include "config/load.hpp"
#include "core/thread_stack.hpp"
#include "embed/loader.hpp"
#include "embed/service.hpp"

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <pthread.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <utility>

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
