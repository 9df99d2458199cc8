#pragma once
// What the listening-side handshakes need to authenticate a client: the
// listener's credentials, the source-address reuse table (owned by the
// connection server; seen here through a small interface) and the identity a
// successful check yields.

#include "core/secret.hpp"
#include "core/target_addr.hpp"
#include "log/log.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace corvane::protocol {

// Who the client proved to be.
struct ClientIdentity {
  enum class Kind : std::uint8_t {
    UserName,      // a user name proven with its password
    Socks4UserId,  // a non-empty SOCKS4 user ID
  };
  Kind kind = Kind::UserName;
  std::string name;

  static ClientIdentity user_name(std::string n) { return {Kind::UserName, std::move(n)}; }
  static ClientIdentity socks4_user_id(std::string n) { return {Kind::Socks4UserId, std::move(n)}; }
  friend bool operator==(const ClientIdentity&, const ClientIdentity&) = default;
};
using Identity = std::optional<ClientIdentity>;

struct ListenerCredentials {
  std::string username;
  core::SecretString password;
};

// A fresh reuse entry: the client is let in with the identity stored.
struct AuthReuseHit {
  Identity identity;
};

// The listener's reuse table. Implementations lock internally and never
// suspend; the handshakes call each operation at most once. What they log
// goes with `log`, the served connection's context (null: none).
class AuthReuseStore {
public:
  virtual ~AuthReuseStore() = default;
  virtual std::optional<AuthReuseHit> lookup(const core::IpAddr& client, const log::Context* log = nullptr) = 0;
  virtual void record(const core::IpAddr& client, const Identity& identity, const log::Context* log = nullptr) = 0;
};

// Authentication settings of one accepted connection.
struct InboundAuth {
  std::shared_ptr<const ListenerCredentials> credentials;  // null: no authentication
  std::shared_ptr<AuthReuseStore> reuse;                   // only with credentials
  std::optional<core::IpAddr> client_ip;                   // absent: no reuse lookups
  const log::Context* log = nullptr;                       // the connection's context

  bool required() const noexcept { return credentials != nullptr; }
  // A hit only for listeners with credentials and a reuse table, and a known
  // client address.
  std::optional<AuthReuseHit> lookup_reuse() const;
  // Does nothing unless a lookup could have found the entry.
  void record_reuse(const Identity& identity) const;
};

// Both comparisons always run, each in constant time for equal lengths.
bool check_listener_credentials(const ListenerCredentials& expected, std::string_view username,
                                std::string_view password) noexcept;

// The end of a handshake whose client failed authentication: the connection
// server records it as such and closes. Whether a whole login came and the
// user name in it (never the password) say why, in the log.
struct AuthRejected {
  bool login_sent = false;
  std::string username;
  friend bool operator==(const AuthRejected&, const AuthRejected&) = default;
};

// Failure of a listening-side handshake: the protocol's error, or AuthRejected.
template <class E>
using AcceptError = std::variant<E, AuthRejected>;

}  // namespace corvane::protocol
