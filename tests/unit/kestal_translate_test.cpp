// kestal command lines through the whole translation: golden TOML and notes,
// the text read back by the native loader and compared with the records the
// native check builds, the emitter's string forms, and the refusals.
//
// CORVANE_UPDATE_GOLDEN=1 rewrites the golden files from what is produced.

#include "kestal/emit.hpp"
#include "kestal/entry.hpp"
#include "kestal/native.hpp"
#include "kestal/translate.hpp"

#include "config/load.hpp"
#include "config/validate.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace corvane;
using namespace corvane::kestal;

namespace {

std::string golden_path(const std::string& name) { return std::string(CORVANE_TEST_DATA_DIR) + "/kestal/" + name; }

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string notes_text(const std::vector<CompatNote>& notes) {
  std::string out;
  for (const auto& n : notes) {
    if (n.kind == CompatNoteKind::Warning) {
      out += "warning " + n.category.value_or("general") + ": " + n.message + "\n";
    } else {
      out += "unsupported " + n.feature.value_or("unknown") + ": " + n.message + "\n";
    }
  }
  return out;
}

void check_golden(const std::string& name, const std::string& got) {
  const std::string path = golden_path(name);
  if (const char* u = std::getenv("CORVANE_UPDATE_GOLDEN"); u && std::string(u) == "1") {
    std::ofstream(path, std::ios::binary) << got;
    return;
  }
  ASSERT_TRUE(std::filesystem::exists(path)) << path;
  EXPECT_EQ(read_text(path), got) << "golden file " << name;
}

KestalArgs args_of(const std::vector<std::string>& words) {
  auto parsed = parse_kestal_args(words);
  EXPECT_TRUE(parsed.has_value()) << (parsed ? "" : format_compat_error(parsed.error()));
  return parsed ? *parsed : KestalArgs{};
}

// The model of a command line, as the check road builds it.
TranslatedConfig model_of(const KestalArgs& args) {
  auto listeners = parse_listen_args(args);
  auto chains = parse_remote_args(args);
  EXPECT_TRUE(listeners && chains);
  auto model = translate_intermediates(args, *listeners, *chains);
  EXPECT_TRUE(model.has_value()) << (model ? "" : format_compat_error(model.error()));
  return model ? *model : TranslatedConfig{};
}

// The records as text, secrets included (describe() masks them).
std::string secrets_of(const config::ConfigFile& f) {
  std::string out;
  for (const auto& l : f.listeners.value_or(std::vector<config::ListenerConfig>{})) {
    if (l.auth && l.auth->password) out += "auth:" + l.auth->password->expose() + ";";
    if (l.shadowsocks) out += "ss:" + l.shadowsocks->password.expose() + ";";
    if (l.trojan) out += "trojan:" + l.trojan->password.expose() + ";";
  }
  for (const auto& s : f.reverse_servers.value_or(std::vector<config::ReverseServerConfig>{})) {
    if (s.auth_password) out += "rs:" + s.auth_password->expose() + ";";
  }
  for (const auto& c : f.reverse_clients.value_or(std::vector<config::ReverseClientConfig>{})) {
    if (c.auth_password) out += "rc:" + c.auth_password->expose() + ";";
  }
  return out;
}

// The text read back by the native loader gives the records the native
// check builds from the same model.
void expect_round_trip(const TranslatedConfig& model, const std::string& text, const std::string& label) {
  auto read = config::check_config_from_str(text);
  const config::ConfigFile built = build_config_file(model);
  if (!read) {
    // A model the validator refuses must be refused the same way on both roads.
    auto direct = config::validate_config(built);
    ASSERT_FALSE(direct.has_value()) << label << ": the text fails (" << config::format_config_error(read.error())
                                     << ") but the records validate";
    return;
  }
  EXPECT_EQ(config::describe(read->file), config::describe(built)) << label;
  EXPECT_EQ(secrets_of(read->file), secrets_of(built)) << label;
}

struct GoldenCase {
  std::string name;
  std::vector<std::string> args;
};

const std::vector<GoldenCase> kGolden = {
    {"default", {"-l", "http+socks4+socks5://:8080"}},
    {"chain_group", {"-l", "http://:8080", "-r", "socks5://127.0.0.1:1080", "-r", "http://alice:s3cret@10.0.0.2:3128",
                     "-s", "rr", "-a", "30"}},
    {"routes", {"-l", "http://:8080", "-r", "socks5://1.2.3.4:1080?rule={example\\.com}", "-r",
                "http://5.6.7.8:3128"}},
    {"routes_all_patterned", {"-l", "http://127.0.0.1:8080", "-r", "socks5://1.2.3.4:1080?rule={a\\.com|b'c}"}},
    {"udp_routes", {"-l", "socks5://:1080", "-ul", ":5353", "-ur", "socks5://9.9.9.9:1080", "-ur",
                    "ss://aes-256-gcm:pw@8.8.8.8:8388?rule={53}"}},
    {"udp_only", {"-l", "socks5://127.0.0.1:1080", "-ur", "socks5://9.9.9.9:1080"}},
    {"ul_without_listener", {"-ul", "5353", "-r", "socks5://1.2.3.4:1080"}},
    {"block_pac_ssl", {"-l", "http://:8080", "-l", "h2://:8443", "-b", "{ads\\.example}", "-b", "{tr'ack}",
                       "--pac", "proxy.pac", "--ssl", "cert.pem,key.pem,extra", "--reuse"}},
    {"ssl_without_key", {"-l", "http+tls://[::]:8443", "--ssl", "only-cert.pem"}},
    {"reverse", {"-l", "http://:8080", "-l", "backward://u:p@:9000", "-l", "backward://u:p@127.0.0.1:0", "-r",
                 "socks5+in+in+in://bob:pw@server:7000", "-r", "http+in+ssl://jump:80"}},
    {"refused_listeners", {"-l", "ssh+direct://:22", "-l", "ss+http://:1", "-l", "ws://:80", "-l",
                           "trojan://:443", "-l", "http://:8080"}},
    {"kinds", {"-l", "ss://aes-256-gcm:secret@:8388", "-l", "unix:///tmp/k.sock", "-l", "redir://:12345", "-l",
               "socks5://u:p@127.0.0.1:1081/@10.0.0.1", "-l", "raw{1.2.3.4:80}://:9000"}},
    {"notes_flags", {"-l", "http://:8080", "-r", "http://1.1.1.1:80__direct://__ssh://h:22", "-r", "quic://q:443",
                     "-d", "-v", "--daemon", "--sys", "--auth", "60", "-s", "least_connection", "--test", "http://t",
                     "--log", "f", "--bogus"}},
    {"dropped_chains", {"-l", "http://:8080", "-r", "ssh://h:22", "-r", "http+socks5://h:1", "-r",
                        "socks5://10.0.0.9:1080/@not-an-ip", "-ur", "http://h:80"}},
};

TEST(KestalTranslateGolden, CommandLines) {
  for (const auto& c : kGolden) {
    SCOPED_TRACE(c.name);
    const KestalArgs args = args_of(c.args);
    auto result = check_and_translate_args(args);
    ASSERT_TRUE(result.has_value()) << format_compat_error(result.error());
    check_golden(c.name + ".toml", result->toml);
    check_golden(c.name + ".notes", notes_text(result->notes));
    expect_round_trip(model_of(args), result->toml, c.name);
  }
}

}  // namespace
