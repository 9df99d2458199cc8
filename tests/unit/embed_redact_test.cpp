// The redacted TOML view of a loaded configuration: every form a secret can
// take, the URI rule, the canonical written form, and the failures.

#include "embed/redact.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace corvane::embed;

namespace {

// The redactor reads the stored source only, so sources that the loader
// would refuse (unknown keys, capitalised names) are tried directly.
std::string redacted(std::string source) {
  EmbeddedConfig config;
  config.source = std::move(source);
  auto r = redact_config_toml(config);
  if (!r) {
    ADD_FAILURE() << r.error().text();
    return {};
  }
  return *r;
}

struct RedactCase {
  const char* name;
  const char* source;
  const char* expected;
};

class RedactTable : public ::testing::TestWithParam<RedactCase> {};

TEST_P(RedactTable, MasksAndRewrites) {
  const RedactCase& c = GetParam();
  EXPECT_EQ(redacted(c.source), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    SecretForms, RedactTable,
    ::testing::Values(
        // Every secret name, as a key of any table.
        RedactCase{"every_secret_name",
                   "token = \"a\"\nsecret = \"b\"\nbearer = \"c\"\napikey = \"d\"\n"
                   "api_key = \"e\"\npassword = \"f\"\nsecret_ref = \"g\"\n"
                   "credentials = \"h\"\npassword_env = \"I_ENV\"\nbearer_token = \"j\"\n"
                   "bearer_token_env = \"K_ENV\"\nauth_password = \"l\"\n",
                   "api_key = \"****\"\napikey = \"****\"\nauth_password = \"****\"\n"
                   "bearer = \"****\"\nbearer_token = \"****\"\nbearer_token_env = \"****\"\n"
                   "credentials = \"****\"\npassword = \"****\"\npassword_env = \"****\"\n"
                   "secret = \"****\"\nsecret_ref = \"****\"\ntoken = \"****\"\n"},
        // Case is ignored; the whole key must match.
        RedactCase{"case_and_whole_key",
                   "[x]\nPassword = \"a\"\nPASSWORD = \"b\"\nBearer_Token = \"c\"\n"
                   "admin_password = \"keep1\"\npasswords = \"keep2\"\ntokens = \"keep3\"\n",
                   "[x]\nBearer_Token = \"****\"\nPASSWORD = \"****\"\nPassword = \"****\"\n"
                   "admin_password = \"keep1\"\npasswords = \"keep2\"\ntokens = \"keep3\"\n"},
        // A URI under a secret key goes whole; elsewhere only its user information.
        RedactCase{"uri_rules",
                   "password = \"socks5://u:p@h:1\"\n"
                   "uri = \"socks5://alice:s3cret@proxy.example:1080\"\n"
                   "bare = \"https://example.com/path\"\n"
                   "word = \"user:pw@host\"\n",
                   "bare = \"https://example.com/path\"\npassword = \"****\"\n"
                   "uri = \"socks5://****@proxy.example:1080\"\nword = \"user:pw@host\"\n"},
        // A ShadowsocksR hop's fragment is its prefix, a secret; any other
        // fragment means nothing to its hop and is kept.
        RedactCase{"uri_fragments",
                   "a = \"http://h:80#frag\"\n"
                   "b = \"socks5://u:p@h:1#frag__ssr://h:2/,origin#s3cret\"\n"
                   "c = \"http://h:1#frag__ssr://h:2#s3cret__socks5://h:3#x\"\n",
                   "a = \"http://h:80#frag\"\nb = \"socks5://****@h:1#frag__ssr://h:2/,origin#****\"\n"
                   "c = \"http://h:1#frag__ssr://h:2#****__socks5://h:3#x\"\n"},
        // Only texts are masked; a table or array under a secret name is walked.
        RedactCase{"non_text_secret_values",
                   "token = 5\nsecret = true\nbearer = 1979-05-27\n"
                   "password = { token = \"x\", other = \"y\" }\n"
                   "credentials = [\"http://u:p@h:1\", \"plain\"]\n",
                   "bearer = 1979-05-27\ncredentials = [ \"http://****@h:1\", \"plain\" ]\n"
                   "password = { other = \"y\", token = \"****\" }\nsecret = true\ntoken = 5\n"},
        // Texts in arrays and in arrays of tables.
        RedactCase{"arrays_and_arrays_of_tables",
                   "list = [\"http://u:p@h:1\", [\"socks5://a:b@h:2\"]]\n"
                   "[[hop]]\nuri = \"http://c:d@h:3\"\ntoken = \"t\"\n"
                   "[[hop]]\nnote = \"no uri\"\n",
                   "list = [ \"http://****@h:1\", [ \"socks5://****@h:2\" ] ]\n\n"
                   "[[hop]]\ntoken = \"****\"\nuri = \"http://****@h:3\"\n\n"
                   "[[hop]]\nnote = \"no uri\"\n"},
        // Secrets that only the records place: the array forms of records.
        RedactCase{"record_array_forms",
                   "[[listeners]]\nname = \"in\"\nbind = \"127.0.0.1:1\"\n"
                   "protocols = [\"trojan\", \"shadowsocks\"]\n"
                   "trojan = [\"trojan-pw\"]\n"
                   "shadowsocks = [\"aes-256-gcm\", \"ss-pw\"]\n"
                   "auth = [\"password\", \"user\", \"auth-pw\"]\n"
                   "[admin]\nauth = [\"admin-token\", \"TOKEN_ENV\", [\"root\", \"basic-pw\"]]\n",
                   "[admin]\nauth = [ \"****\", \"****\", [ \"root\", \"****\" ] ]\n\n"
                   "[[listeners]]\nauth = [ \"password\", \"user\", \"****\" ]\n"
                   "bind = \"127.0.0.1:1\"\nname = \"in\"\n"
                   "protocols = [ \"trojan\", \"shadowsocks\" ]\n"
                   "shadowsocks = [ \"aes-256-gcm\", \"****\" ]\ntrojan = [ \"****\" ]\n"},
        // The reverse tunnels' credentials, in both forms.
        RedactCase{"reverse_tunnels",
                   "[[reverse_servers]]\nid = \"s\"\ncontrol_bind = \"0.0.0.0:1\"\n"
                   "external_bind = \"0.0.0.0:2\"\nauth_username = \"u\"\nauth_password = \"rs-pw\"\n"
                   "[[reverse_clients]]\nid = \"c\"\nserver_addr = \"h:1\"\nserver_uri = \"\"\n"
                   "auth_username = \"u\"\nauth_password = \"rc-pw\"\n",
                   "[[reverse_clients]]\nauth_password = \"****\"\nauth_username = \"u\"\nid = \"c\"\n"
                   "server_addr = \"h:1\"\nserver_uri = \"\"\n\n"
                   "[[reverse_servers]]\nauth_password = \"****\"\nauth_username = \"u\"\n"
                   "control_bind = \"0.0.0.0:1\"\nexternal_bind = \"0.0.0.0:2\"\nid = \"s\"\n"},
        RedactCase{"reverse_client_array_form", "reverse_clients = [[\"c\", \"h:1\", \"\", \"u\", \"rc-pw\"]]\n",
                   "reverse_clients = [ [ \"c\", \"h:1\", \"\", \"u\", \"****\" ] ]\n"},
        // Comments go, keys sort, plain values come before sub-tables; a
        // byte-order mark is skipped as the loader skips it.
        RedactCase{"canonical_form",
                   "\xEF\xBB\xBF# header comment\nzeta = 1 # trailing\n\n[b]\ny = 2\n[a]\nx = 1\n"
                   "[a.inner]\nk = \"v\"\n\n# between\nalpha = 'lit'\n",
                   "zeta = 1\n\n[a]\nx = 1\n\n[a.inner]\nalpha = \"lit\"\nk = \"v\"\n\n[b]\ny = 2\n"},
        RedactCase{"empty_document", "# nothing\n", ""}),
    [](const ::testing::TestParamInfo<RedactCase>& info) { return info.param.name; });

TEST(Redact, KeepsTheStoredSourceAndRendersAgainEachTime) {
  EmbeddedConfig config;
  config.source = "# keep me\npassword = \"hunter2\"\n";
  const std::string before = config.source;
  auto first = redact_config_toml(config);
  auto second = redact_config_toml(config);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(config.source, before);
}

TEST(Redact, SourceThatDoesNotParseIsAConfigErrorWithoutTheSecret) {
  EmbeddedConfig config;
  config.source = "password = \"hunter2\" trailing\n";
  auto r = redact_config_toml(config);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, EmbedErrorKind::Config);
  const std::string text = r.error().text();
  EXPECT_TRUE(text.starts_with("config error: TOML parse error at line 1, column ")) << text;
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
}

TEST(Redact, DeeplyNestedSourceIsAConfigErrorNotACrash) {
  // About 200 KB each: a dotted key, a table header and an array-of-tables
  // header 100,000 levels deep.
  std::string path = "a";
  for (int i = 1; i < 100000; ++i) path += ".a";
  for (const std::string& source : {path + " = 1\n", "[" + path + "]\n", "[[" + path + "]]\n"}) {
    SCOPED_TRACE(source.substr(0, 12));
    EmbeddedConfig config;
    config.source = source;
    auto r = redact_config_toml(config);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, EmbedErrorKind::Config);
    EXPECT_NE(r.error().text().find("document nested too deeply: more than 128 levels of tables and arrays"),
              std::string::npos)
        << r.error().text().substr(0, 200);
  }
}

TEST(Redact, ValueFunctionAppliesTheKeyAndUriRules) {
  toml::table t{{"Token", "x"}, {"nested", toml::table{{"uri", "http://u:p@h:1"}}}};
  redact_toml_value(t);
  EXPECT_EQ(t["Token"].value<std::string>(), "****");
  EXPECT_EQ(t["nested"]["uri"].value<std::string>(), "http://****@h:1");
}

}  // namespace
