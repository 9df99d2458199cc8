#pragma once
// The Shadowsocks AEAD datagram codec behind the relay's codec interface.

#include "udp/datagram_codec.hpp"

namespace corvane::udp {

SharedDatagramCodec make_shadowsocks_datagram_codec();

}  // namespace corvane::udp
