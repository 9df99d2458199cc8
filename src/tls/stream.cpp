#include "tls/stream.hpp"

#include "core/asio_adapter.hpp"
#include "tls/openssl_util.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <utility>

namespace corvane::tls {

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using boost::system::error_code;
using core::awaitable;
using core::BoxedStream;
using core::ByteSpan;
using core::ConstByteSpan;
using core::IoError;
using core::IoErrorKind;
using core::IoResult;
using core::tcp;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// ---- the TLS engine's view of a boxed stream ----

using core::asio_adapter::adapter_read;
using core::asio_adapter::adapter_write;
using core::asio_adapter::AdapterState;
using core::asio_adapter::first_buffer;
using core::asio_adapter::start_transfer;

class StreamAdapter {
public:
  using executor_type = asio::any_io_executor;
  using lowest_layer_type = StreamAdapter;

  explicit StreamAdapter(BoxedStream s) : ex_(s->get_executor()), state_(std::make_shared<AdapterState>()) {
    state_->stream = std::move(s);
  }
  StreamAdapter(StreamAdapter&&) noexcept = default;

  executor_type get_executor() const noexcept { return ex_; }
  lowest_layer_type& lowest_layer() noexcept { return *this; }
  const lowest_layer_type& lowest_layer() const noexcept { return *this; }

  core::ProxyStream& inner() noexcept { return *state_->stream; }
  AdapterState& state() noexcept { return *state_; }
  const AdapterState& state() const noexcept { return *state_; }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [](auto handler, std::shared_ptr<AdapterState> st, asio::mutable_buffer b, asio::any_io_executor ex) {
          start_transfer(std::move(handler), adapter_read(std::move(st), b), ex);
        },
        token, state_, asio::mutable_buffer(first_buffer(buffers)), ex_);
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [](auto handler, std::shared_ptr<AdapterState> st, asio::const_buffer b, asio::any_io_executor ex) {
          start_transfer(std::move(handler), adapter_write(std::move(st), b), ex);
        },
        token, state_, asio::const_buffer(first_buffer(buffers)), ex_);
  }

private:
  asio::any_io_executor ex_;
  std::shared_ptr<AdapterState> state_;
};

// ---- the TLS stream ----

class TlsStreamBase : public TlsStream {
public:
  virtual awaitable<error_code> handshake(ssl::stream_base::handshake_type type) = 0;
  // Text for a failed handshake: the stream's own error when the failure
  // came from below, else the TLS library's reason.
  virtual std::string failure_text(const error_code& ec) = 0;
  // Whether the failure came from the stream below rather than from TLS.
  virtual bool failed_below() const = 0;
};

std::string ssl_reason(SSL* ssl, const error_code& ec) {
  std::string text = ec.message();
  long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK && ec.category() == asio::error::get_ssl_category()) {
    text += ": ";
    text += X509_verify_cert_error_string(verify);
  }
  return text;
}

// Next is `tcp::socket&` when the stream below is a plain TCP socket (the
// TLS engine then drives the socket directly), else StreamAdapter.
template <class Next>
class TlsStreamImpl final : public TlsStreamBase {
  static constexpr bool kOnSocket = std::is_reference_v<Next>;

public:
  TlsStreamImpl(BoxedStream below, SSL* ssl, std::shared_ptr<const void> keep_alive)
      : keep_alive_(std::move(keep_alive)),
        owner_(kOnSocket ? std::move(below) : nullptr),
        ssl_(next_from(below, owner_), ssl) {}

  awaitable<IoResult<std::size_t>> read_some(ByteSpan buf) override {
    if (buf.empty()) co_return 0;
    auto [ec, n] = co_await ssl_.async_read_some(asio::buffer(buf.data(), buf.size()), use_tuple);
    if (!ec) co_return n;
    if (ec == asio::error::eof) co_return 0;  // the peer's close_notify
    co_return std::unexpected(io_error(ec, /*read=*/true));
  }

  awaitable<IoResult<std::size_t>> write_some(ConstByteSpan buf) override {
    if (buf.empty()) co_return 0;
    auto [ec, n] = co_await ssl_.async_write_some(asio::buffer(buf.data(), buf.size()), use_tuple);
    if (ec) co_return std::unexpected(io_error(ec, /*read=*/false));
    co_return n;
  }

  awaitable<IoResult<void>> flush() override {
    // A completed write has handed its whole record to the stream below.
    if constexpr (kOnSocket) {
      co_return IoResult<void>{};
    } else {
      co_return co_await ssl_.next_layer().inner().flush();
    }
  }

  awaitable<IoResult<void>> shutdown() override {
    if (!close_notify_sent_) {
      SSL* ssl = ssl_.native_handle();
      const int before = SSL_get_shutdown(ssl);
      // The engine's shutdown waits for the peer's close_notify unless it
      // believes it has one; marking it received for the duration of the
      // call makes it send ours and finish, and the read side stays open.
      auto [ec] = co_await asio::async_initiate<decltype(use_tuple), void(error_code)>(
          [this, ssl, before](auto handler) {
            SSL_set_shutdown(ssl, before | SSL_RECEIVED_SHUTDOWN);
            ssl_.async_shutdown(std::move(handler));
            SSL_set_shutdown(ssl, (before & SSL_RECEIVED_SHUTDOWN) | SSL_SENT_SHUTDOWN);
          },
          use_tuple);
      close_notify_sent_ = true;
      if (ec && ec != asio::error::eof) co_return std::unexpected(io_error(ec, /*read=*/false));
    }
    co_return co_await below().shutdown();
  }

  asio::any_io_executor get_executor() override { return below().get_executor(); }
  // Records, not payload, on that socket: good only for watching it.
  tcp::socket* transport_socket() noexcept override { return below().transport_socket(); }
  std::optional<std::size_t> unsent_bytes() noexcept override { return below().unsent_bytes(); }

  std::optional<std::string> alpn_protocol() const override {
    const unsigned char* data = nullptr;
    unsigned int len = 0;
    SSL_get0_alpn_selected(const_cast<SSL*>(native()), &data, &len);
    if (!data || len == 0) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(data), len);
  }

  bool peer_certificate_presented() const override {
    X509* cert = SSL_get0_peer_certificate(native());
    return cert != nullptr;
  }

  awaitable<error_code> handshake(ssl::stream_base::handshake_type type) override {
    auto [ec] = co_await ssl_.async_handshake(type, use_tuple);
    co_return ec;
  }

  std::string failure_text(const error_code& ec) override {
    if constexpr (!kOnSocket) {
      auto& st = ssl_.next_layer().state();
      if (st.read_error) return st.read_error->message();
      if (st.write_error) return st.write_error->message();
    }
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated) {
      return "connection closed during the TLS handshake";
    }
    if (ec.category() == asio::error::get_ssl_category()) return ssl_reason(ssl_.native_handle(), ec);
    return IoError::from_error_code(ec).message();
  }

  bool failed_below() const override {
    if constexpr (!kOnSocket) {
      const auto& st = ssl_.next_layer().state();
      return st.read_error.has_value() || st.write_error.has_value();
    }
    return false;
  }

private:
  static decltype(auto) next_from(BoxedStream& below, BoxedStream& owner) {
    if constexpr (kOnSocket) {
      return (*owner->raw_tcp_socket());
    } else {
      return StreamAdapter(std::move(below));
    }
  }

  core::ProxyStream& below() {
    if constexpr (kOnSocket) {
      return *owner_;
    } else {
      return ssl_.next_layer().inner();
    }
  }

  const SSL* native() const { return const_cast<TlsStreamImpl*>(this)->ssl_.native_handle(); }

  IoError io_error(const error_code& ec, bool read) {
    if constexpr (!kOnSocket) {
      auto& st = ssl_.next_layer().state();
      auto& slot = read ? st.read_error : st.write_error;
      if (slot) {
        IoError e = std::move(*slot);
        slot.reset();
        return e;
      }
    }
    if (ec == ssl::error::stream_truncated) {
      return IoError(IoErrorKind::UnexpectedEof, "peer closed the connection without a TLS close_notify");
    }
    if (ec == asio::error::operation_aborted) return IoError::from_error_code(ec);
    if (ec.category() == asio::error::get_ssl_category()) {
      return IoError(IoErrorKind::InvalidData, ssl_reason(ssl_.native_handle(), ec));
    }
    return IoError::from_error_code(ec);
  }

  std::shared_ptr<const void> keep_alive_;  // the configuration behind the SSL object
  BoxedStream owner_;                       // socket path: the stream whose socket is used
  ssl::stream<Next> ssl_;
  bool close_notify_sent_ = false;
};

std::unique_ptr<TlsStreamBase> make_tls_stream(BoxedStream below, SSL* ssl, std::shared_ptr<const void> keep_alive) {
  if (below->raw_tcp_socket()) {
    return std::make_unique<TlsStreamImpl<tcp::socket&>>(std::move(below), ssl, std::move(keep_alive));
  }
  return std::make_unique<TlsStreamImpl<StreamAdapter>>(std::move(below), ssl, std::move(keep_alive));
}

bool is_dns_label_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; }

// Host names as certificates carry them: dot-separated labels of letters,
// digits, '-' and '_', 1 to 63 characters each, not starting or ending with
// '-', at most 253 characters, one trailing dot allowed; a final label of
// digits alone is refused (it would be a mistyped address).
bool is_dns_name(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  std::string_view last;
  while (true) {
    auto dot = name.find('.');
    auto label = name.substr(0, dot);
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    if (!std::all_of(label.begin(), label.end(), is_dns_label_char)) return false;
    last = label;
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  return !std::all_of(last.begin(), last.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

}  // namespace

std::optional<std::string> negotiated_alpn(const core::ProxyStream& s) {
  if (const auto* tls = dynamic_cast<const TlsStream*>(&s)) return tls->alpn_protocol();
  return std::nullopt;
}

TlsResult<ServerName> parse_server_name(std::string_view text) {
  if (auto ip = core::parse_ip_literal(text)) return ServerName{*ip};
  if (is_dns_name(text)) return ServerName{std::string(text)};
  return tls_fail(TlsTransportErrorKind::InvalidServerName, std::string(text));
}

awaitable<TlsResult<BoxedStream>> connect_tls_client(std::shared_ptr<const TlsClientConfig> config,
                                                     std::string server_name, BoxedStream stream) {
  auto name = parse_server_name(server_name);
  if (!name) co_return std::unexpected(name.error());
  if (!config) co_return tls_fail(TlsTransportErrorKind::Io, "no client TLS configuration");

  ERR_clear_error();
  detail::SslPtr ssl(SSL_new(config->native()));
  if (!ssl) co_return tls_fail(TlsTransportErrorKind::Io, detail::take_openssl_error());
  bool named = false;
  if (name->is_ip()) {
    auto text = std::get<core::IpAddr>(name->value).to_string();
    named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), text.c_str()) == 1;
  } else {
    const auto& dns = std::get<std::string>(name->value);
    SSL_set_hostflags(ssl.get(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    named = SSL_set_tlsext_host_name(ssl.get(), dns.c_str()) == 1 && SSL_set1_host(ssl.get(), dns.c_str()) == 1;
  }
  if (!named) co_return tls_fail(TlsTransportErrorKind::Io, detail::take_openssl_error());

  auto tls = make_tls_stream(std::move(stream), ssl.release(), config);
  auto ec = co_await tls->handshake(ssl::stream_base::client);
  if (ec) co_return tls_fail(TlsTransportErrorKind::Io, tls->failure_text(ec));
  co_return BoxedStream(std::move(tls));
}

awaitable<TlsResult<BoxedStream>> accept_tls(BoxedStream stream, std::shared_ptr<const TlsServerConfig> config) {
  if (!config) co_return tls_fail(TlsTransportErrorKind::Io, "no server TLS configuration");
  ERR_clear_error();
  SSL* ssl = SSL_new(config->native());
  if (!ssl) co_return tls_fail(TlsTransportErrorKind::Io, detail::take_openssl_error());
  auto tls = make_tls_stream(std::move(stream), ssl, config);
  auto ec = co_await tls->handshake(ssl::stream_base::server);
  if (ec) {
    auto kind = tls->failed_below() ? TlsTransportErrorKind::Io : TlsTransportErrorKind::Handshake;
    co_return tls_fail(kind, tls->failure_text(ec));
  }
  co_return BoxedStream(std::move(tls));
}

}  // namespace corvane::tls
