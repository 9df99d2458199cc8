#pragma once
// The other proxies the comparison benchmarks run beside ours: microsocks
// and Dante (SOCKS5), tinyproxy and squid (HTTP CONNECT) and haproxy (a
// plain TCP forwarder, `mode tcp` with `option splice-auto`), each started
// as a child process on a free loopback port.

#include "harness.hpp"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace corvane_bench {

struct Peer {
  Path path;
  pid_t pid = -1;
};

// The ports of the loopback servers, for forwarders with a fixed target.
struct Targets {
  std::uint16_t sink = 0;
  std::uint16_t echo = 0;
};

// Starts the named peer on a free loopback port, its configuration (if it
// takes one) written into `dir`. nullopt when it is not installed; a Peer
// with pid -1 when it did not start accepting (the line saying so is
// printed).
inline std::optional<Peer> start_peer(const std::string& name, const std::filesystem::path& dir,
                                      const Targets& targets) {
  const std::uint16_t port = free_port();
  std::uint16_t sink_port = 0;
  std::vector<std::string> argv;
  Kind kind = Kind::Socks5;
  if (name == "microsocks") {
    if (!have("/usr/bin/microsocks")) return std::nullopt;
    argv = {"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)};
  } else if (name == "dante") {
    if (!have("/usr/sbin/danted")) return std::nullopt;
    const auto conf = dir / "danted.conf";
    std::ofstream out(conf);
    out << "logoutput: /dev/null\n"
        << "internal: 127.0.0.1 port = " << port << "\n"
        << "external: 127.0.0.1\n"
        << "socksmethod: none\n"
        << "clientmethod: none\n";
    if (::geteuid() == 0) out << "user.privileged: root\nuser.unprivileged: nobody\n";
    out << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
        << "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 protocol: tcp }\n";
    out.close();
    argv = {"/usr/sbin/danted", "-f", conf.string(), "-N", "1"};
  } else if (name == "tinyproxy") {
    if (!have("/usr/bin/tinyproxy")) return std::nullopt;
    kind = Kind::Http;
    const auto conf = dir / "tinyproxy.conf";
    std::ofstream out(conf);
    out << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.0/8\nLogLevel Critical\n"
        << "MaxClients 1024\n";
    out.close();
    argv = {"/usr/bin/tinyproxy", "-d", "-c", conf.string()};
  } else if (name == "squid") {
    if (!have("/usr/sbin/squid")) return std::nullopt;
    kind = Kind::Http;
    const auto conf = dir / "squid.conf";
    std::ofstream out(conf);
    // A tunnelling proxy only: no cache, no logs, CONNECT to any port.
    out << "http_port 127.0.0.1:" << port << "\n"
        << "http_access allow all\n"
        << "cache deny all\ncache_mem 8 MB\n"
        << "access_log none\ncache_log /dev/null\ncache_store_log none\n"
        << "pid_filename none\n"
        << "coredump_dir " << dir.string() << "\n"
        << "max_filedescriptors 16384\n"
        << "shutdown_lifetime 0 seconds\n";
    out.close();
    argv = {"/usr/sbin/squid", "-N", "-f", conf.string()};
  } else if (name == "haproxy") {
    if (!have("/usr/sbin/haproxy")) return std::nullopt;
    kind = Kind::Raw;
    sink_port = free_port();
    const auto conf = dir / "haproxy.cfg";
    std::ofstream out(conf);
    out << "global\n  maxconn 4000\n"
        << "defaults\n  mode tcp\n  option splice-auto\n"
        << "  timeout connect 5s\n  timeout client 30s\n  timeout server 30s\n"
        << "listen echo\n  bind 127.0.0.1:" << port << "\n  server echo 127.0.0.1:" << targets.echo << "\n"
        << "listen sink\n  bind 127.0.0.1:" << sink_port << "\n  server sink 127.0.0.1:" << targets.sink << "\n";
    out.close();
    argv = {"/usr/sbin/haproxy", "-db", "-f", conf.string()};
  } else {
    return std::nullopt;
  }
  Peer p;
  p.path.name = name;
  p.path.kind = kind;
  p.path.proxy = loopback(port);
  p.path.raw_sink = loopback(sink_port);
  p.path.peer = true;
  p.pid = spawn(argv);
  if (p.pid < 0 || !wait_accepting(port, p.pid)) {
    std::printf("%s: did not start accepting on 127.0.0.1:%u, skipped\n", name.c_str(), port);
    return Peer{};
  }
  return p;
}

}  // namespace corvane_bench
