#pragma once
// Upstream chain records: one ChainHop per hop, walked by the chain
// connector; an empty chain is a direct connection.

#include "core/connect.hpp"
#include "core/protocol.hpp"
#include "core/secret.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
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

// An error object carried out of a hop's handshake; its text is the hop
// protocol's own error text.
class HopError {
public:
  virtual ~HopError() = default;
  virtual std::string text() const = 0;
};

// A hop error that is only a text.
class TextHopError final : public HopError {
public:
  explicit TextHopError(std::string text) : text_(std::move(text)) {}
  std::string text() const override { return text_; }

private:
  std::string text_;
};

enum class ChainErrorKind { ConnectFailed, HandshakeFailed, EmptyChain, InvalidChain };

struct ChainError {
  ChainErrorKind kind = ChainErrorKind::InvalidChain;
  std::size_t hop = 0;
  std::string target;                     // ConnectFailed: the endpoint text
  std::string protocol;                   // HandshakeFailed: "tls" or the hop's protocol names joined by "+"
  std::optional<ConnectError> connect;    // ConnectFailed
  std::shared_ptr<const HopError> error;  // HandshakeFailed
  std::string message;                    // InvalidChain

  static ChainError invalid(std::string message) {
    ChainError e;
    e.kind = ChainErrorKind::InvalidChain;
    e.message = std::move(message);
    return e;
  }
  static ChainError empty() {
    ChainError e;
    e.kind = ChainErrorKind::EmptyChain;
    return e;
  }
};

// "hop {n}: connection to {target} failed: {error}",
// "hop {n}: {protocol} handshake failed: {error}",
// "chain is empty, at least one hop is required", "invalid chain: {message}".
std::string fmt_chain_error(const ChainError& e);

// Checks every hop before any connection; the first failure wins. An empty
// list is EmptyChain; the rest are InvalidChain with "hop {n}: ..." texts.
std::expected<void, ChainError> validate_chain_hops(std::span<const ChainHop> hops);

}  // namespace corvane::core
