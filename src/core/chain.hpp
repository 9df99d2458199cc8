#pragma once
// Upstream chain records: one ChainHop per hop, walked by the chain
// connector; an empty chain is a direct connection.

#include "core/protocol.hpp"
#include "core/secret.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane::core {

struct HopCredentials {
  std::string user;
  SecretString password;
  friend bool operator==(const HopCredentials&, const HopCredentials&) = default;
};

struct ChainHop {
  std::vector<ProtocolKind> protocols;  // ordered, usually one
  bool tls = false;
  std::optional<HopCredentials> credentials;
  std::string host;  // IPv6 without brackets; a unix hop holds its socket path
  std::uint16_t port = 0;
  std::optional<std::string> rule;             // the URI's `rule` query key
  bool insecure = false;                       // the URI's `insecure` query key
  std::optional<std::string> tls_server_name;  // never set by the URI parser
  std::optional<std::string> local_bind;
  std::vector<std::string> ssr_plugins;
  std::optional<std::string> ssr_auth_prefix;

  bool has(ProtocolKind k) const noexcept;
  friend bool operator==(const ChainHop&, const ChainHop&) = default;
};

// A hop of a parsed proxy URI is used unchanged as a chain hop.
using UriHop = ChainHop;
using UpstreamChain = std::vector<ChainHop>;
using SharedChain = std::shared_ptr<const UpstreamChain>;

}  // namespace corvane::core
