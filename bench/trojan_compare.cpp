// Trojan throughput and exchange rate, in one run, for
//   - direct loopback (the physical limit);
//   - the trojan program's pair: SOCKS5 into a trojan client, the client to
//     a trojan server, out directly;
//   - ours: SOCKS5 into our listener, our trojan:// hop, our trojan
//     listener, out directly; one process, as a user would chain them.
// The load generator, sink and echo servers are those of peer_compare:
// bulk of 1 and 4 streams into a sink, and short connect-handshake-echo-
// close exchanges (each one a full TLS handshake on both Trojan paths).
//
//   trojan_compare [--seconds S] [--rounds N] [--clients N] [--best]
//
// The certificates (a CA and a server certificate for localhost) are made
// with the openssl program in a temporary directory; SSL_CERT_FILE points
// our hop at the CA, the trojan client gets it in its configuration. The
// trojan pair is skipped with a line when /usr/bin/trojan is missing. The
// goal column: ours ahead of the trojan pair on every figure.

#include "embed/loader.hpp"
#include "embed/service.hpp"
#include "harness.hpp"
#include "log/log.hpp"
#include "our_service.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace corvane_bench;
namespace fs = std::filesystem;

constexpr const char* kPassword = "bench-trojan-pw";

struct Pki {
  fs::path dir;
  std::string ca, cert, key;
  ~Pki() {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

bool make_pki(Pki& pki) {
  std::string tmpl = (fs::temp_directory_path() / "corvane-trojan-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return false;
  pki.dir = tmpl;
  pki.ca = (pki.dir / "ca.pem").string();
  pki.cert = (pki.dir / "server.pem").string();
  pki.key = (pki.dir / "server.key").string();
  std::ofstream(pki.dir / "server.ext")
      << "basicConstraints=CA:FALSE\nsubjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n";
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  const std::string cmd =
      "cd '" + pki.dir.string() + "' && openssl req -x509" + ec +
      " -keyout ca.key -out ca.pem -days 2 -subj '/CN=Bench CA' -addext basicConstraints=critical,CA:TRUE"
      " -addext keyUsage=critical,keyCertSign,cRLSign && openssl req" +
      ec +
      " -keyout server.key -out server.csr -subj /CN=localhost && openssl x509 -req -in server.csr -CA ca.pem"
      " -CAkey ca.key -CAcreateserial -days 2 -sha256 -out server.pem -extfile server.ext";
  return std::system(("(" + cmd + ") >/dev/null 2>&1").c_str()) == 0;
}

void write_file(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

// trojan server and client; the path is the client's SOCKS5 port.
std::optional<Path> start_trojan_pair(const Pki& pki, std::uint16_t any_target) {
  if (!have("/usr/bin/trojan")) return std::nullopt;
  const std::uint16_t server_port = free_port();
  const auto server_conf = pki.dir / "server.json";
  write_file(server_conf,
             "{\"run_type\":\"server\",\"local_addr\":\"127.0.0.1\",\"local_port\":" + std::to_string(server_port) +
                 ",\"remote_addr\":\"127.0.0.1\",\"remote_port\":" + std::to_string(any_target) + ",\"password\":[\"" +
                 kPassword + "\"],\"log_level\":5,\"ssl\":{\"cert\":\"" + pki.cert + "\",\"key\":\"" + pki.key +
                 "\"}}");
  const pid_t server = spawn({"/usr/bin/trojan", "-c", server_conf.string()});
  if (server < 0 || !wait_accepting(server_port, server)) return std::nullopt;
  const std::uint16_t local_port = free_port();
  const auto client_conf = pki.dir / "client.json";
  write_file(client_conf,
             "{\"run_type\":\"client\",\"local_addr\":\"127.0.0.1\",\"local_port\":" + std::to_string(local_port) +
                 ",\"remote_addr\":\"127.0.0.1\",\"remote_port\":" + std::to_string(server_port) + ",\"password\":[\"" +
                 kPassword + "\"],\"log_level\":5,\"ssl\":{\"verify\":true,\"cert\":\"" + pki.ca +
                 "\",\"sni\":\"localhost\"}}");
  const pid_t local = spawn({"/usr/bin/trojan", "-c", client_conf.string()});
  if (local < 0 || !wait_accepting(local_port, local)) return std::nullopt;
  Path p;
  p.name = "trojan pair";
  p.kind = Kind::Socks5;
  p.proxy = loopback(local_port);
  p.peer = true;
  return p;
}

std::unique_ptr<corvane::embed::EmbeddedService> start_ours(const Pki& pki, std::vector<Path>& paths) {
  corvane::log::init_from_env("error");
  // Our hop verifies against the platform trust store.
  ::setenv("SSL_CERT_FILE", pki.ca.c_str(), 1);
  const std::uint16_t port = free_port();
  const std::string p = std::to_string(port);
  std::string config = "version = 1\n[process]\nlog_level = \"error\"\n";
  config += "\n[[listeners]]\nname = \"entry\"\nbind = \"127.0.0.1:0\"\nprotocols = [\"socks5\"]\n";
  config += "\n[[listeners]]\nname = \"trojan\"\nbind = \"127.0.0.1:" + p +
            "\"\nprotocols = [\"trojan\"]\ntls = { cert = \"" + pki.cert + "\", key = \"" + pki.key +
            "\" }\n[listeners.trojan]\npassword = \"" + kPassword + "\"\n";
  config += "\n[[upstreams]]\nid = \"tj\"\nuri = \"trojan://" + std::string(kPassword) + "@localhost:" + p + "\"\n";
  config += "\n[[upstream_groups]]\nid = \"via\"\nmembers = [\"tj\"]\n";
  config += "\n[[rules]]\nid = \"entry\"\nmatch = { listener = \"entry\" }\nupstream_group = \"via\"\n";
  auto started = start_our_service(config);
  if (!started) return nullptr;
  for (const auto& [name, ep] : started->bound_addresses().listeners) {
    if (name != "entry") continue;
    Path path;
    path.name = "ours";
    path.kind = Kind::Socks5;
    path.proxy = loopback(ep.port());
    path.ours = true;
    paths.push_back(path);
  }
  return started;
}

CompareOptions parse(int argc, char** argv) {
  return parse_compare_options(argc, argv, "trojan_compare", "[--seconds S] [--rounds N] [--clients N] [--best]",
                               false);
}

constexpr int kFigures = kCompareFigures;

}  // namespace

int main(int argc, char** argv) {
  guard_children();
  const CompareOptions opt = parse(argc, argv);

  Pki pki;
  if (!make_pki(pki)) {
    std::fprintf(stderr, "trojan_compare: could not make the test certificates with openssl\n");
    return 1;
  }
  Sink sink;
  Echo echo;

  std::vector<Path> paths;
  Path direct;
  direct.name = "direct";
  paths.push_back(direct);
  if (auto pair = start_trojan_pair(pki, echo.port(0))) {
    paths.push_back(*pair);
  } else {
    std::printf("trojan pair: /usr/bin/trojan not installed or not starting, skipped\n");
  }
  auto ours = start_ours(pki, paths);
  if (!ours) return 1;
  kill_children_on_signals();  // the service took SIGINT and SIGTERM

  const CompareRun run = run_compare_rounds(paths, sink, echo, opt);
  const auto& fig = run.fig;

  std::optional<std::size_t> pair;
  for (std::size_t j = 0; j < paths.size(); ++j)
    if (paths[j].peer) pair = j;
  auto times = [&](std::size_t i, int f) {
    const auto k = static_cast<std::size_t>(f);
    return pair && fig[*pair][k] > 0 ? fig[i][k] / fig[*pair][k] : 0.0;
  };

  print_compare_preamble(run, opt);
  std::printf("%-42s | %9s %8s | %9s %8s | %9s %8s | %s\n", "path", "1s MB/s", "x trojan", "4s MB/s", "x trojan",
              "conn/s", "x trojan", "goal");
  const double mb = 1e6;
  bool all_met = true;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    std::string goal;
    if (paths[i].ours && pair) {
      std::string missed;
      static const char* const names[] = {"1s", "4s", "conn/s"};
      for (int f = 0; f < kFigures; ++f)
        if (times(i, f) <= 1.0) missed += std::string(missed.empty() ? "" : ", ") + names[f] + " not ahead";
      goal = missed.empty() ? "met" : "missed: " + missed;
      if (!missed.empty()) all_met = false;
    }
    const std::string label = paths[i].name + (paths[i].ours   ? " (socks5>trojan hop>trojan listener)"
                                               : paths[i].peer ? " (trojan client>trojan server)"
                                                               : "");
    std::printf("%-42s | %9.1f %8.2f | %9.1f %8.2f | %9.0f %8.2f | %s\n", label.c_str(), fig[i][0] / mb, times(i, 0),
                fig[i][1] / mb, times(i, 1), fig[i][2], times(i, 2), goal.c_str());
  }
  print_compare_failures(paths, run);
  if (pair)
    std::printf("\ngoal for our path: ahead of the trojan pair on every figure: %s\n", all_met ? "met" : "not met");
  std::fflush(stdout);

  (void)ours->shutdown();
  stop_children();
  return 0;
}
