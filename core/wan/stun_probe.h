// The STUN pre-probe: before the peer-to-peer endpoint binds its UDP port,
// ask a few public STUN servers from that very port which public address the
// NAT maps it to. Short and never failing: it gives up quietly and reports
// what it saw. Binding method over UDP/IPv4 only.
//
// The decisions live in stun_observation.h; stun_pre_probe only binds,
// resolves, sends and waits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "wan/stun_observation.h"

namespace tervin::wan {

// The STUN servers asked, in order ("host:port"). A setting of the
// implementation; tests replace it (they must never resolve public names).
std::vector<std::string> stun_server_list();
void set_stun_servers_for_testing(std::vector<std::string> servers);  // empty: the built-in list

// The first IPv4 address of "host:port" from the system resolver within
// `limit` (320 ms by default), or nothing (time-out, error, no IPv4 answer).
asio::awaitable<std::optional<asio::ip::udp::endpoint>> dns_lookup_with_timeout(
    std::string host_port, std::chrono::milliseconds limit = kStunDnsLimit);

// Probes from 0.0.0.0:port (0: the system picks) and closes the socket
// before returning. Never fails: every failure only shrinks the observation.
asio::awaitable<StunObservation> stun_pre_probe(std::uint16_t port);
// The same on a socket the caller opened and bound (it is closed at the end):
// lets a test bind it inside a network namespace.
asio::awaitable<StunObservation> stun_pre_probe_on(asio::ip::udp::socket socket);

}  // namespace tervin::wan
