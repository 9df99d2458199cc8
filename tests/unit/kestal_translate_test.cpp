// kestal command lines through the whole translation: golden TOML and notes,
// the text read back by the native loader and compared with the records the
// native check builds, the emitter's string forms, and the refusals.
//
// CORVANE_UPDATE_GOLDEN=1 rewrites the golden files from what is produced.

#include "kestal/emit.hpp"
#include "kestal/entry.hpp"
#include "kestal/native.hpp"
#include "kestal/translate.hpp"

#include "config/entry.hpp"
#include "config/load.hpp"
#include "config/validate.hpp"
#include "log/log.hpp"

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

// The text read back by the native reader gives the records the native
// check builds from the same model, whether or not they would validate.
void expect_round_trip(const TranslatedConfig& model, const std::string& text, const std::string& label) {
  auto read = config::read_config_for_loader(text);
  ASSERT_TRUE(read) << label << ": " << read.error().text;
  const config::ConfigFile built = build_config_file(model);
  EXPECT_EQ(config::describe(*read), config::describe(built)) << label;
  EXPECT_EQ(secrets_of(*read), secrets_of(built)) << label;
  // Both renderings validate alike.
  auto a = config::validate_config(*read);
  auto b = config::validate_config(built);
  ASSERT_EQ(a.has_value(), b.has_value()) << label;
  if (!a) {
    ASSERT_EQ(a.error().size(), b.error().size()) << label;
    for (std::size_t i = 0; i < a.error().size(); ++i) {
      EXPECT_EQ(config::format_config_error(a.error()[i]), config::format_config_error(b.error()[i])) << label;
    }
  }
}

struct GoldenCase {
  std::string name;
  std::vector<std::string> args;
};

const std::vector<GoldenCase> kGolden = {
    {"default", {"-l", "http+socks4+socks5://:8080"}},
    {"chain_group",
     {"-l", "http://:8080", "-r", "socks5://127.0.0.1:1080", "-r", "http://alice:s3cret@10.0.0.2:3128", "-s", "rr",
      "-a", "30"}},
    {"routes", {"-l", "http://:8080", "-r", "socks5://1.2.3.4:1080?rule={example\\.com}", "-r", "http://5.6.7.8:3128"}},
    {"routes_all_patterned", {"-l", "http://127.0.0.1:8080", "-r", "socks5://1.2.3.4:1080?rule={a\\.com|b'c}"}},
    {"udp_routes",
     {"-l", "socks5://:1080", "-ul", ":5353", "-ur", "socks5://9.9.9.9:1080", "-ur",
      "ss://aes-256-gcm:pw@8.8.8.8:8388?rule={53}"}},
    {"udp_only", {"-l", "socks5://127.0.0.1:1080", "-ur", "socks5://9.9.9.9:1080"}},
    // Every SOCKS5 listener serves UDP ASSOCIATE for the UDP upstreams, its
    // relay on its own address; the -ul listener keeps its own settings.
    {"udp_associate",
     {"-l", "http+socks5://:1080", "-l", "http://127.0.0.1:8080", "-l", "socks5://[::1]:1081", "-l",
      "socks5://localhost:1082", "-l", "unix:///tmp/k.sock", "-ur", "ss://aes-256-gcm:pw@8.8.8.8:8388"}},
    {"udp_associate_with_ul",
     {"-l", "http://127.0.0.1:8080", "-l", "socks5://127.0.0.1:1080", "-ul", ":5353", "-ur", "socks5://9.9.9.9:1080"}},
    // No UDP upstream is left: the listener stays without UDP.
    {"udp_remote_dropped", {"-l", "socks5://127.0.0.1:1080", "-ur", "http://h:80"}},
    {"ul_without_listener", {"-ul", "5353", "-r", "socks5://1.2.3.4:1080"}},
    {"block_pac_ssl",
     {"-l", "http://:8080", "-l", "h2://:8443", "-b", "{ads\\.example}", "-b", "{tr'ack}", "--pac", "proxy.pac",
      "--ssl", "cert.pem,key.pem,extra", "--reuse"}},
    {"ssl_without_key", {"-l", "http+tls://[::]:8443", "--ssl", "only-cert.pem"}},
    {"reverse",
     {"-l", "http://:8080", "-l", "backward://u:p@:9000", "-l", "backward://u:p@127.0.0.1:0", "-r",
      "socks5+in+in+in://bob:pw@server:7000", "-r", "http+in+ssl://jump:80"}},
    {"refused_listeners",
     {"-l", "ssh+direct://:22", "-l", "ss+http://:1", "-l", "ws://:80", "-l", "trojan://:443", "-l", "http://:8080"}},
    {"kinds",
     {"-l", "ss://aes-256-gcm:secret@:8388", "-l", "unix:///tmp/k.sock", "-l", "redir://:12345", "-l",
      "socks5://u:p@127.0.0.1:1081/@10.0.0.1", "-l", "raw{1.2.3.4:80}://:9000"}},
    {"notes_flags",
     {"-l", "http://:8080", "-r", "http://1.1.1.1:80__direct://__ssh://h:22", "-r", "quic://q:443", "-d", "-v",
      "--daemon", "--sys", "--auth", "60", "-s", "least_connection", "--test", "http://t", "--log", "f", "--bogus"}},
    {"dropped_chains",
     {"-l", "http://:8080", "-r", "ssh://h:22", "-r", "http+socks5://h:1", "-r", "socks5://10.0.0.9:1080/@not-an-ip",
      "-ur", "http://h:80"}},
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
    // The native road writes the same text and notes, or fails only in the
    // native check.
    auto native = translate_kestal_args_to_toml(args);
    if (native) {
      EXPECT_EQ(native->toml, result->toml);
      EXPECT_EQ(native->notes, result->notes);
    } else {
      EXPECT_EQ(native.error().kind, CompatErrorKind::ConfigValidation) << format_compat_error(native.error());
    }
  }
}

// ---- emitter ------------------------------------------------------------

TranslatedListener bare_listener(std::string name, std::string bind, std::vector<std::string> protocols) {
  TranslatedListener l;
  l.name = std::move(name);
  l.bind = std::move(bind);
  l.protocols = std::move(protocols);
  return l;
}

TEST(KestalEmit, EmptyModelIsTwoLines) {
  auto text = emit_native_toml(TranslatedConfig{});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "version = 1\nlisteners = []\n");
  TranslatedConfig pac_path_only;
  pac_path_only.pac_path = "/x.pac";  // without pac_enabled: no admin section
  EXPECT_EQ(*emit_native_toml(pac_path_only), "version = 1\nlisteners = []\n");
}

TEST(KestalEmit, StringFormsReadBackUnchanged) {
  struct Case {
    std::string text;
    std::string form;  // the expected rendering; empty: only the round trip is checked
  };
  const std::vector<Case> cases = {
      {"plain", R"("plain")"},
      {R"(a\.b)", R"('a\.b')"},
      {R"(say "hi")", R"('say "hi"')"},
      {R"(a\b'c)", R"('''a\b'c''')"},
      {"it's", R"("it's")"},
      {"line1\nline2\n", "\"\"\"\nline1\nline2\n\"\"\""},
      {"back\\slash\nand 'quote'", "'''\nback\\slash\nand 'quote''''"},
      {"ends with quote\"", ""},
      {"it's \"q\"", R"("""it's "q"""")"},
      {"it's \"q\"\"", ""},
      {"a\\b'", R"('''a\b'''')"},
      {"a\\b''", ""},
      {"two\"\"", ""},
      {"\"\"\" inside 'x'\n", ""},
      {"''' and \\ and \"\"\"", ""},
      {"''' and \\ and \"\"\"\nsecond", ""},
      {"tab\there", "\"tab\there\""},
      {"bell\x07 and nul", ""},
      {std::string("nul\0byte", 8), ""},
      {"cr\r\nlf", ""},
      {"del\x7f", R"("del\u007F")"},
      {"esc\x1b[0m\nnext", ""},
      {"multi\nline with ''' and \\", ""},
      {"\xc3\xa9t\xc3\xa9", "\"\xc3\xa9t\xc3\xa9\""},
  };
  EXPECT_EQ(toml_string(""), R"("")");
  TranslatedConfig model;
  model.listeners.push_back(bare_listener("l", "127.0.0.1:0", {"http"}));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (!cases[i].form.empty()) {
      EXPECT_EQ(toml_string(cases[i].text), cases[i].form) << i;
    }
    model.static_content.push_back({"/f" + std::to_string(i), cases[i].text});
  }
  auto text = emit_native_toml(model);
  ASSERT_TRUE(text);
  auto read = config::check_config_from_str(*text);
  ASSERT_TRUE(read) << config::format_config_error(read.error()) << "\n" << *text;
  const auto& statics = *read->file.admin->static_content;
  ASSERT_EQ(statics.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(statics[i].body.value_or("<absent>"), cases[i].text) << i << ": " << toml_string(cases[i].text);
  }
}

TEST(KestalEmit, TablesAndOmissions) {
  TranslatedConfig model;
  TranslatedListener l = bare_listener("a", "0.0.0.0:1", {});
  l.ssr = TranslatedSsr{};
  l.udp = TranslatedListenerUdp{};
  l.tls = TranslatedTls{"c.pem", std::nullopt, std::vector<std::string>{}};
  model.listeners.push_back(l);
  TranslatedRule odd;
  odd.id = "odd";
  odd.match = pattern_match("tcp", "x");
  odd.match->transport = "tcp";  // a mixed node is written all the same
  model.rules.push_back(odd);
  model.reverse_clients.push_back({"c", "1.2.3.4:5", std::nullopt, std::nullopt, std::nullopt, 4, true});
  model.static_content.push_back({"/s", "body"});
  const std::string text = *emit_native_toml(model);
  EXPECT_EQ(text,
            "version = 1\n\n[[listeners]]\nname = \"a\"\nbind = \"0.0.0.0:1\"\nprotocols = []\n\n"
            "[listeners.udp]\n\n[listeners.ssr]\n\n[listeners.tls]\ncert = \"c.pem\"\nkey = \"\"\nalpn = []\n\n"
            "[[rules]]\nid = \"odd\"\nany = false\n\n[rules.match]\ntransport = \"tcp\"\n\n"
            "[[rules.match.any_of]]\ntransport = \"tcp\"\nhost_regex = \"x\"\n\n"
            "[[rules.match.any_of]]\ntransport = \"tcp\"\ndestination_port_regex = \"x\"\n\n"
            "[[reverse_clients]]\nid = \"c\"\nserver_addr = \"1.2.3.4:5\"\nparallel_connections = 4\n"
            "kestal_compat = true\n\n"
            "[admin.pac]\npath = \"/proxy.pac\"\nproxy = \"127.0.0.1:1\"\ndirect_fallback = true\n\n"
            "[[admin.static_content]]\npath = \"/s\"\nbody = \"body\"\n");
}

TEST(KestalEmit, NestedMatchRoundTrip) {
  TranslatedConfig model;
  TranslatedRule r;
  r.id = "nested";
  r.direct = true;
  TranslatedMatch outer;
  outer.any_of.push_back(pattern_match("udp", "^a\\d$"));
  outer.any_of.push_back(TranslatedMatch{"tcp", std::nullopt, std::nullopt, {}});
  r.match = outer;
  model.rules.push_back(r);
  const std::string text = *emit_native_toml(model);
  EXPECT_NE(text.find("[[rules.match.any_of.any_of]]"), std::string::npos) << text;
  auto read = config::check_config_from_str(text);
  ASSERT_TRUE(read) << config::format_config_error(read.error());
  expect_round_trip(model, text, "nested");
}

// ---- model --------------------------------------------------------------

TEST(KestalModel, PatternMatchAndDeepCopies) {
  const TranslatedMatch m = pattern_match("udp", "P");
  EXPECT_FALSE(m.transport || m.host_regex || m.destination_port_regex);
  ASSERT_EQ(m.any_of.size(), 2u);
  EXPECT_EQ(m.any_of[0], (TranslatedMatch{"udp", "P", std::nullopt, {}}));
  EXPECT_EQ(m.any_of[1], (TranslatedMatch{"udp", std::nullopt, "P", {}}));
  EXPECT_EQ(pattern_match("tcp", "").any_of[1].destination_port_regex, "");
  TranslatedMatch copy = m;
  copy.any_of[0].host_regex = "changed";
  EXPECT_EQ(m.any_of[0].host_regex, "P");
}

// ---- native check -------------------------------------------------------

TEST(KestalNative, RecordsOfTheModel) {
  TranslatedConfig model;
  model.pac_enabled = true;
  auto f = build_config_file(model);
  ASSERT_TRUE(f.admin && f.admin->pac);
  EXPECT_EQ(f.admin->pac->proxy, "127.0.0.1:8080");
  EXPECT_EQ(f.admin->pac->path, "/proxy.pac");
  EXPECT_EQ(f.admin->pac->direct_fallback, true);
  EXPECT_FALSE(f.admin->static_content);

  model.pac_enabled = false;
  EXPECT_FALSE(build_config_file(model).admin);
  model.static_content.push_back({"/a", "b"});
  model.listeners.push_back(bare_listener("l", "[::]:9", {"http"}));
  model.listeners.back().tls = TranslatedTls{"c", std::nullopt, std::nullopt};
  f = build_config_file(model);
  ASSERT_TRUE(f.admin);
  EXPECT_EQ(f.admin->pac->proxy, "[::1]:9");
  EXPECT_EQ((*f.listeners)[0].tls->key, "");

  TranslatedRule r;
  r.id = "r";
  r.any = true;
  model.rules.push_back(r);
  f = build_config_file(model);
  EXPECT_FALSE((*f.rules)[0].upstream_group);

  const auto leaf = convert_translated_match(TranslatedMatch{});
  EXPECT_FALSE(leaf.is_composite());
  const auto comp = convert_translated_match(pattern_match("tcp", "x"));
  ASSERT_TRUE(comp.is_composite());
  EXPECT_TRUE(comp.composite().any_of && !comp.composite().all && !comp.composite().not_);
  EXPECT_EQ(comp.composite().any_of->at(1).leaf().destination_port_regex, "x");
}

TEST(KestalNative, ValidationAndCompileErrors) {
  TranslatedConfig two;
  two.listeners.push_back(bare_listener("a", "127.0.0.1:0", {"gopher"}));
  two.listeners.push_back(bare_listener("b", "127.0.0.1:0", {"gopher"}));
  auto e = check_native_config(two);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind, CompatErrorKind::ConfigValidation);
  EXPECT_NE(e.error().text.find("; "), std::string::npos) << e.error().text;
  EXPECT_NE(e.error().text.find("listeners[0]"), std::string::npos) << e.error().text;
  EXPECT_NE(e.error().text.find("listeners[1]"), std::string::npos) << e.error().text;

  TranslatedConfig tls;
  tls.listeners.push_back(bare_listener("a", "127.0.0.1:0", {"http"}));
  tls.listeners.back().tls = TranslatedTls{"/nonexistent/cert.pem", "/nonexistent/key.pem", std::nullopt};
  e = check_native_config(tls);
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().text.starts_with("native compile failed: configuration error at listeners[0].tls.cert"))
      << e.error().text;
}

TEST(KestalNative, ReverseServerOnOneAddressIsRefused) {
  config::ConfigFile f;
  f.reverse_servers = std::vector<config::ReverseServerConfig>(2);
  (*f.reverse_servers)[0].id = "same";
  (*f.reverse_servers)[0].control_bind = (*f.reverse_servers)[0].external_bind = "127.0.0.1:7000";
  (*f.reverse_servers)[1].id = "ephemeral";
  (*f.reverse_servers)[1].control_bind = (*f.reverse_servers)[1].external_bind = "127.0.0.1:0";
  auto v = config::validate_config(f);
  ASSERT_FALSE(v);
  ASSERT_EQ(v.error().size(), 1u);
  EXPECT_EQ(v.error()[0].path, "reverse_servers[0].external_bind");
}

// ---- translation sections and roads -------------------------------------

std::string error_text(const std::expected<TranslationResult, CompatError>& r) {
  return r ? std::string("<ok>") : format_compat_error(r.error());
}

TEST(KestalEntry, FailuresInOrder) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // the start of the display text; empty: any error but the missing listener
  };
  const std::vector<Case> cases = {
      {{}, "invalid kestal arguments: no local listener specified (use -l or positional args)"},
      {{"-r", "http://a:1____http://b:2"}, ""},
      {{"-l", "http://:1", "-ul", "tunnel://:53"}, "invalid URI: UDP fixed-target listener requires a brace target"},
      {{"-l", "http://:1", "-b", "{(}"}, "config validation failed: block regex is invalid: "},
      {{"-l", "http://:1", "-ur", "socks5://user:hunter2@h:1____x://"}, "invalid kestal arguments: invalid UDP "},
      {{"-l", "http://:1", "-rulefile", "/nonexistent/rules.txt"}, "config validation failed: "},
  };
  for (const auto& c : cases) {
    const KestalArgs args = args_of(c.args);
    const std::string got = error_text(check_and_translate_args(args));
    SCOPED_TRACE(got);
    if (c.error.empty()) {
      EXPECT_EQ(got.find("no local listener"), std::string::npos);
      EXPECT_NE(got, "<ok>");
    } else {
      EXPECT_TRUE(got.starts_with(c.error));
    }
    EXPECT_EQ(got.find("hunter2"), std::string::npos);
    auto native = translate_kestal_args_to_toml(args);
    ASSERT_FALSE(native);
    EXPECT_EQ(format_compat_error(native.error()), got);
  }
  // A UDP listener alone is enough.
  EXPECT_EQ(error_text(check_and_translate_args(args_of({"-ul", ":5353"}))), "<ok>");
}

TEST(KestalEntry, NativeRoadNotesAndUriRoad) {
  const KestalArgs args = args_of({"-l", "http://127.0.0.1:0", "-r", "http://127.0.0.1:9__ssh://h:22", "--bogus"});
  auto checked = check_and_translate_args(args);
  auto native = translate_kestal_args_to_toml(args);
  ASSERT_TRUE(checked && native) << (native ? "" : format_compat_error(native.error()));
  EXPECT_EQ(checked->toml, native->toml);
  EXPECT_EQ(checked->notes, native->notes);
  EXPECT_FALSE(checked->ok());
  ASSERT_EQ(native->notes.back().category, "unknown-flag");
  const auto unsupported = collect_unsupported_notes(*native);
  ASSERT_EQ(unsupported.size(), 2u);
  EXPECT_EQ(unsupported[0].feature, "ssh-upstream");
  EXPECT_EQ(unsupported[1].feature, "chain-unsupported-hop");
  EXPECT_EQ(unsupported[1].message, "chain hop 2 in 'http://127.0.0.1:9__ssh://h:22' uses unsupported scheme 'ssh'");

  // The URI road adds neither hop notes nor unknown-option warnings.
  auto listeners = parse_listen_args(args);
  auto uri_road = translate_uri_pair(args, *listeners, {});
  ASSERT_TRUE(uri_road);
  for (const auto& n : uri_road->notes) EXPECT_NE(n.category, "unknown-flag");

  NativeTranslation plain;
  plain.notes.push_back(make_compat_note("m", "x"));
  plain.notes.back().feature.reset();
  EXPECT_EQ(collect_unsupported_notes(plain), (std::vector<UnsupportedFeature>{{"m", "unknown"}}));
}

TEST(KestalEntry, UnknownSchedulerFallsBack) {
  KestalArgs args = default_kestal_args();
  args.remote = {"http://1.2.3.4:1"};
  args.scheduler = "least-connections";  // the native spelling is not a kestal word
  auto r = check_and_translate_args(args);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->notes.front().category, "scheduler");
  EXPECT_NE(r->toml.find("scheduler = \"first-available\""), std::string::npos);
}

// --get files: read only for a service that is about to start.
class KestalGet : public ::testing::Test {
protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "corvane-get-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& text) {
    const auto path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  std::filesystem::path dir_;
};

TEST_F(KestalGet, ReadOnlyWhenServing) {
  const std::string body = "hello\n'''\"\"\"\\";
  const std::string file = write("page,with,commas.txt", body);
  const std::string empty = write("empty.txt", "");
  const std::string big = write("big.txt", std::string(kMaxGetFileBytes + 1, 'x'));
  const std::string bad_utf8 = write("bad.txt", "\xff\xfe");
  KestalArgs args = args_of({"-l",    "http://127.0.0.1:0",
                             "--get", "/p," + file,
                             "--get", "/e," + empty,
                             "--get", "/b," + big,
                             "--get", "/d," + dir_.string(),
                             "--get", "/u," + bad_utf8,
                             "--get", "/a/../b,f",
                             "--get", "a,f",
                             "--get", "/a,",
                             "--get", "/a"});

  auto checked = check_and_translate_args(args);
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->toml.find("static_content"), std::string::npos) << "files are not read on the check road";

  TranslateOptions serve;
  serve.read_get_files = true;
  auto native = translate_kestal_args_to_toml(args, serve);
  ASSERT_TRUE(native) << format_compat_error(native.error());
  std::vector<std::string> get_file;
  std::size_t static_warnings = 0;
  for (const auto& n : native->notes) {
    if (n.feature == "get-file") get_file.push_back(n.message);
    if (n.category == "get-static-content") ++static_warnings;
  }
  EXPECT_EQ(static_warnings, 9u);
  ASSERT_EQ(get_file.size(), 8u);
  EXPECT_EQ(get_file[0], "--get file '" + empty + "' could not be read: file is empty; there is nothing to serve");
  EXPECT_EQ(get_file[1], "--get file '" + big + "' could not be read: file is larger than 1048576 bytes");
  EXPECT_EQ(get_file[2], "--get file '" + dir_.string() + "' could not be read: not a regular file");
  EXPECT_EQ(get_file[3], "--get file '" + bad_utf8 + "' could not be read: stream did not contain valid UTF-8");
  EXPECT_EQ(get_file[4], "--get value '/a/../b,f' must be PATH,FILE with an absolute safe PATH");
  EXPECT_EQ(get_file[7], "--get value '/a' must be PATH,FILE with an absolute safe PATH");

  auto read = config::check_config_from_str(native->toml);
  ASSERT_TRUE(read) << config::format_config_error(read.error());
  const auto& statics = *read->file.admin->static_content;
  ASSERT_EQ(statics.size(), 1u);
  EXPECT_EQ(statics[0].path, "/p");
  EXPECT_EQ(statics[0].body, body);
  EXPECT_EQ(read->file.admin->pac->proxy, "127.0.0.1:0");
}

TEST(KestalTranslateLog, AcceptedSpecialListenersAreLoggedAtDebug) {
  std::vector<std::string> lines;
  log::set_sink([&](std::string_view line) { lines.emplace_back(line); });
  ASSERT_TRUE(log::set_filter("info,corvane_kestal_compat::translate::intermediates=debug"));
  (void)check_and_translate_args(args_of({"-l", "ss://aes-256-gcm:pw@:1", "-l", "redir://:2", "-l", "http://:3"}));
  log::set_filter("info");
  log::set_sink(nullptr);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("shadowsocks listener 'ss://****:****@:1' accepted (explicit protocol mode)"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("redir listener 'redir://:2' accepted (transparent proxy mode)"), std::string::npos);
}

// The features of the unsupported notes, in order.
std::vector<std::string> features_of(const TranslatedConfig& m) {
  std::vector<std::string> out;
  for (const auto& n : m.report.notes) {
    if (n.kind == CompatNoteKind::Unsupported) out.push_back(n.feature.value_or("unknown"));
  }
  return out;
}

TEST(KestalTranslateSections, UpstreamHopChecks) {
  struct Case {
    std::string remote;
    std::vector<std::string> features;  // empty: one upstream is generated
  };
  const std::vector<Case> cases = {
      {"socks5://1.2.3.4:1/@10.0.0.1", {}},
      {"socks5://1.2.3.4:1/@::1", {}},
      {"socks5://1.2.3.4:1/@10.0.0.1:0", {"local-bind"}},
      {"socks5://1.2.3.4:1/@host.example", {"local-bind"}},
      {"http+quic://1.2.3.4:443", {}},
      {"quic+http://1.2.3.4:443", {}},
      {"http+socks5://1.2.3.4:1", {"scheme"}},
      {"redir://1.2.3.4:1", {"redir-upstream"}},
      {"ssh://1.2.3.4:22__redir://h:1", {"ssh-upstream", "redir-upstream"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remote);
    const TranslatedConfig m = model_of(args_of({"-l", "http://:1", "-r", c.remote}));
    EXPECT_EQ(features_of(m), c.features);
    EXPECT_EQ(m.upstreams.size(), c.features.empty() ? 1u : 0u);
  }
}

TEST(KestalTranslateSections, UdpRemoteChecks) {
  struct Case {
    std::string remote;
    std::string feature;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"ss://aes-256-gcm:pw@1.2.3.4:1", ""},
      {"socks5://1.2.3.4:1", ""},
      {"http://1.2.3.4:1", "udp-http-transport"},
      {"socks4a://1.2.3.4:1", "udp-socks4-transport"},
      {"trojan://pw@1.2.3.4:1", "udp-trojan-transport"},
      {"ssr://1.2.3.4:1", "ssr-udp"},
      {"ws{1.1.1.1:1}://1.2.3.4:1", "unsupported-role"},
      {"direct://", "scheme"},
      // Only the first failing hop is reported.
      {"http://1.2.3.4:1__socks4://h:1", "udp-http-transport"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remote);
    const TranslatedConfig m = model_of(args_of({"-l", "http://:1", "-ur", c.remote}));
    const auto features = features_of(m);
    if (c.feature.empty()) {
      EXPECT_TRUE(features.empty());
      ASSERT_EQ(m.upstreams.size(), 1u);
      EXPECT_EQ(m.upstreams[0].id, "kestal-udp-upstream-0");
    } else {
      EXPECT_EQ(features, std::vector<std::string>{c.feature});
      EXPECT_TRUE(m.upstreams.empty());
    }
  }
}

TEST(KestalTranslateSections, ReverseClientTakesItsPartsFromTheRightHops) {
  const TranslatedConfig m = model_of(args_of(
      {"-l", "http://:1", "-r", "http://jump:3128__socks5+in://bob:pw@server:7000", "-r", "socks5://1.2.3.4:1"}));
  ASSERT_EQ(m.reverse_clients.size(), 1u);
  const auto& rc = m.reverse_clients[0];
  EXPECT_EQ(rc.id, "kestal-reverse-client-0");
  EXPECT_EQ(rc.server_addr, "jump:3128");
  EXPECT_EQ(rc.auth_username, "bob");
  EXPECT_EQ(rc.auth_password, "pw");
  EXPECT_FALSE(rc.parallel_connections);
  EXPECT_EQ(rc.server_uri, "http://jump:3128__socks5://bob:pw@server:7000");
  ASSERT_EQ(m.upstreams.size(), 1u);
  EXPECT_EQ(m.upstreams[0].id, "kestal-upstream-1");
}

}  // namespace
