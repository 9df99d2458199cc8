#include "udp/shadowsocks_codec.hpp"

#include "protocol/shadowsocks/crypto.hpp"
#include "protocol/shadowsocks/udp.hpp"

#include <array>

namespace corvane::udp {

namespace {

namespace ss = protocol::shadowsocks;

class ShadowsocksCodec final : public ShadowsocksDatagramCodec {
public:
  std::optional<DatagramMethod> parse_method(std::string_view name) const override {
    auto m = ss::parse_ss_method(name);
    if (!m) return std::nullopt;
    return DatagramMethod{static_cast<std::uint32_t>(*m)};
  }

  std::vector<std::uint8_t> derive_master_key(DatagramMethod, std::string_view password) const override {
    const auto key = ss::derive_master_key(password);
    const auto view = key.view();
    return {view.begin(), view.end()};
  }

  std::expected<std::vector<std::uint8_t>, std::string> seal(DatagramMethod method, std::span<const std::uint8_t> key,
                                                             const core::TargetAddr& address,
                                                             std::span<const std::uint8_t> payload) const override {
    const auto m = static_cast<ss::AeadMethod>(method.id);
    // Every datagram takes a fresh salt.
    std::array<std::uint8_t, ss::kMaxKeyLen> salt{};
    const std::span<std::uint8_t> used(salt.data(), ss::salt_len(m));
    if (auto r = ss::fill_random(used); !r) return std::unexpected(ss::display(r.error()));
    auto sealed = ss::encrypt_udp_packet(m, key, address, payload, used);
    if (!sealed) return std::unexpected(ss::display(sealed.error()));
    return std::move(*sealed);
  }

  std::expected<OpenedDatagram, std::string> open(DatagramMethod method, std::span<const std::uint8_t> key,
                                                  std::span<const std::uint8_t> datagram) const override {
    auto opened = ss::decrypt_udp_packet(static_cast<ss::AeadMethod>(method.id), key, datagram);
    if (!opened) return std::unexpected(ss::display(opened.error()));
    return OpenedDatagram{std::move(opened->target), std::move(opened->payload)};
  }
};

}  // namespace

SharedDatagramCodec make_shadowsocks_datagram_codec() { return std::make_shared<const ShadowsocksCodec>(); }

}  // namespace corvane::udp
