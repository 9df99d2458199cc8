#pragma once
// The datagram relay of SOCKS5 UDP associations: per association a table of
// flows (one per upstream path and target), each with a response pump that
// hands the target's answers back to the association.

#include "udp/datagram_codec.hpp"
#include "udp/session.hpp"

#include <memory>

namespace corvane::udp {

// `codec` may be null: Shadowsocks upstreams and hops then carry no UDP.
std::shared_ptr<UdpAssociationRelay> make_association_relay(SharedDatagramCodec codec = nullptr);

}  // namespace corvane::udp
