#pragma once
// The translation model: plain records, one per native configuration table,
// holding only the keys a translation produces. Fields are declared in the
// order the emitter writes them. Records are values: copying copies all.

#include "kestal/notes.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane::kestal {

struct TranslatedListenerAuth {
  std::string type;
  std::optional<std::string> username;
  std::optional<std::string> password;
  friend bool operator==(const TranslatedListenerAuth&, const TranslatedListenerAuth&) = default;
};

struct TranslatedListenerUdp {
  std::optional<std::string> mode;
  std::optional<std::string> bind;
  std::optional<std::string> fixed_target;
  friend bool operator==(const TranslatedListenerUdp&, const TranslatedListenerUdp&) = default;
};

struct TranslatedShadowsocks {
  std::string method;
  std::string password;
  friend bool operator==(const TranslatedShadowsocks&, const TranslatedShadowsocks&) = default;
};

struct TranslatedSsr {
  std::optional<std::string> auth_prefix;
  std::vector<std::string> plugins;  // empty: none
  friend bool operator==(const TranslatedSsr&, const TranslatedSsr&) = default;
};

struct TranslatedTrojan {
  std::string password;
  friend bool operator==(const TranslatedTrojan&, const TranslatedTrojan&) = default;
};

struct TranslatedTransparent {
  bool enabled = false;
  std::string protocol;
  friend bool operator==(const TranslatedTransparent&, const TranslatedTransparent&) = default;
};

struct TranslatedUnix {
  std::string path;
  bool unlink_existing = false;
  friend bool operator==(const TranslatedUnix&, const TranslatedUnix&) = default;
};

struct TranslatedTls {
  std::string cert;
  std::optional<std::string> key;
  std::optional<std::vector<std::string>> alpn;  // present and empty differs from absent
  friend bool operator==(const TranslatedTls&, const TranslatedTls&) = default;
};

struct TranslatedListener {
  std::string name;
  std::string bind;
  std::vector<std::string> protocols;
  std::optional<bool> reuse_port;
  std::optional<TranslatedListenerAuth> auth;
  std::optional<TranslatedListenerUdp> udp;
  std::optional<TranslatedShadowsocks> shadowsocks;
  std::optional<TranslatedSsr> ssr;
  std::optional<TranslatedTrojan> trojan;
  std::optional<TranslatedTransparent> transparent;
  std::optional<TranslatedUnix> unix;
  std::optional<TranslatedTls> tls;
  std::optional<std::string> fixed_target;
  std::optional<std::string> local_bind;
  friend bool operator==(const TranslatedListener&, const TranslatedListener&) = default;
};

struct TranslatedHealth {
  std::string interval;
  friend bool operator==(const TranslatedHealth&, const TranslatedHealth&) = default;
};

struct TranslatedUpstream {
  std::string id;
  std::string uri;
  std::optional<TranslatedHealth> health;
  friend bool operator==(const TranslatedUpstream&, const TranslatedUpstream&) = default;
};

struct TranslatedGroup {
  std::string id;
  std::string scheduler;
  std::vector<std::string> members;
  std::string fallback;
  friend bool operator==(const TranslatedGroup&, const TranslatedGroup&) = default;
};

// One node of a condition tree: children only, or own tests only, for a tree
// the native reader takes.
struct TranslatedMatch {
  std::optional<std::string> transport;
  std::optional<std::string> host_regex;
  std::optional<std::string> destination_port_regex;
  std::vector<TranslatedMatch> any_of;  // empty: none
  friend bool operator==(const TranslatedMatch&, const TranslatedMatch&) = default;
};

struct TranslatedRule {
  std::string id;
  bool any = false;
  std::string upstream_group;  // empty: none
  std::optional<bool> direct;
  std::optional<TranslatedMatch> match;
  std::optional<std::string> host_regex;
  std::optional<std::string> reject;
  friend bool operator==(const TranslatedRule&, const TranslatedRule&) = default;
};

struct TranslatedReverseServer {
  std::string id;
  std::string control_bind;
  std::string external_bind;
  std::optional<std::string> auth_username;
  std::optional<std::string> auth_password;
  bool kestal_compat = true;
  friend bool operator==(const TranslatedReverseServer&, const TranslatedReverseServer&) = default;
};

struct TranslatedReverseClient {
  std::string id;
  std::string server_addr;
  std::optional<std::string> server_uri;
  std::optional<std::string> auth_username;
  std::optional<std::string> auth_password;
  std::optional<std::uint32_t> parallel_connections;
  bool kestal_compat = true;
  friend bool operator==(const TranslatedReverseClient&, const TranslatedReverseClient&) = default;
};

struct TranslatedStaticContent {
  std::string path;
  std::string body;
  friend bool operator==(const TranslatedStaticContent&, const TranslatedStaticContent&) = default;
};

struct TranslatedConfig {
  std::vector<TranslatedListener> listeners;
  std::vector<TranslatedUpstream> upstreams;
  std::vector<TranslatedGroup> upstream_groups;
  std::vector<TranslatedRule> rules;
  std::vector<TranslatedReverseServer> reverse_servers;
  std::vector<TranslatedReverseClient> reverse_clients;
  std::vector<TranslatedStaticContent> static_content;
  std::optional<std::string> pac_path;
  bool pac_enabled = false;
  TranslationResult report;  // the notes; its text stays empty
};

// A node matching when the host or the destination port's decimal text
// matches `pattern`: no tests of its own, two leaf children.
TranslatedMatch pattern_match(const std::string& transport, const std::string& pattern);

}  // namespace corvane::kestal
