// The hole punch's building blocks: the 32-byte punch probe and its tag,
// the NAT type probe on the socket about to punch, the Stage 1 probe loop,
// the two birthday routines of Stage 2 and the small tasks they run.
//
// Everything here is stateless between calls. A routine that is handed a
// socket owns it: it comes back inside the result, or is closed. Sockets
// are the runtime's (async::runtime()); the routines run on the caller's
// coroutine and spawn their helper tasks on the same runtime.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/udp.hpp>

namespace tervin::holepunch {

using PunchKey = std::array<std::uint8_t, 32>;
using ProbeBytes = std::array<std::uint8_t, 32>;

// Label of the keying-material export that gives a session its punch key.
inline constexpr char kPunchKeyLabel[] = "tervin-holepunch-v1";

inline constexpr std::uint8_t kKindProbe = 1;
inline constexpr std::uint8_t kKindReply = 2;

struct ProbeFields {
  std::uint8_t kind = 0;
  std::uint8_t stage = 0;
  std::uint16_t sequence = 0;
  friend bool operator==(const ProbeFields&, const ProbeFields&) = default;
};

// HMAC-SHA256 of the 16 header bytes under the key (all 32 bytes).
std::array<std::uint8_t, 32> punch_probe_mac(const PunchKey& key, std::span<const std::uint8_t, 16> header);
// A tagged probe, built once and sent as often as needed.
ProbeBytes build_punch_probe(const PunchKey& key, std::uint8_t kind, std::uint8_t stage, std::uint16_t sequence,
                             std::uint64_t nonce);
// Nothing unless the datagram is a probe of this session and attempt.
std::optional<ProbeFields> verify_punch_probe(std::span<const std::uint8_t> datagram, const PunchKey& key,
                                              std::uint64_t nonce);

// A socket on which a verified probe arrived, and the probe's sender.
struct PunchHit {
  asio::ip::udp::socket socket;
  asio::ip::udp::endpoint partner;
};

// NAT type probe: the mapped addresses in the order first reported, and
// "cone", "symmetric" or "unknown". Never fails; borrows the socket.
struct NatProbeResult {
  std::vector<asio::ip::udp::endpoint> mapped;
  std::string nat_type;
};
asio::awaitable<NatProbeResult> nat_type_probe(asio::ip::udp::socket& socket);

// Stage 1: probe every candidate each 70 ms until a verified datagram
// arrives (answered three times) or the limit passes.
asio::awaitable<std::optional<PunchHit>> holepunch_probe_loop(asio::ip::udp::socket socket,
                                                              std::vector<asio::ip::udp::endpoint> candidates,
                                                              std::chrono::milliseconds limit, PunchKey key,
                                                              std::uint64_t nonce, std::uint8_t stage);
// Throws away up to 32 datagrams already waiting, without waiting.
void drain_punch_socket(asio::ip::udp::socket& socket);

// Stage 2.
std::vector<std::uint16_t> birthday_port_list(std::size_t count, std::uint64_t seed);
// The spray list: the candidates' ports in order, then birthday ports not
// yet listed, up to `count` (384 on both sides).
std::vector<std::uint16_t> spray_port_list(const std::vector<asio::ip::udp::endpoint>& candidates,
                                           std::uint64_t seed, std::size_t count = 384);
asio::awaitable<std::optional<PunchHit>> birthday_spray(asio::ip::udp::socket socket, asio::ip::address_v4 target,
                                                        std::vector<std::uint16_t> ports,
                                                        std::chrono::steady_clock::time_point deadline,
                                                        PunchKey key, std::uint64_t nonce);
asio::awaitable<std::optional<PunchHit>> birthday_many_sockets(std::vector<asio::ip::udp::endpoint> candidates,
                                                               std::size_t sockets, std::chrono::milliseconds limit,
                                                               PunchKey key, std::uint64_t nonce);
// The same, keeping every socket on which a verified probe arrived up to
// `gather` after the first (zero: the first alone). Each side of a birthday
// punch picks on its own, and one spray batch often reaches several of the
// many sockets within microseconds: keeping them all lets the QUIC step find
// the pair the sprayer chose.
asio::awaitable<std::vector<PunchHit>> birthday_many_sockets_hits(std::vector<asio::ip::udp::endpoint> candidates,
                                                                  std::size_t sockets, std::chrono::milliseconds limit,
                                                                  PunchKey key, std::uint64_t nonce,
                                                                  std::chrono::milliseconds gather);

// Tasks of their own (aborted with their owner).
// One Stage 1 leg of the client: the probe loop with stage 1 and 1.15 s.
asio::awaitable<std::optional<PunchHit>> probe_loop_task(asio::ip::udp::socket socket,
                                                         std::vector<asio::ip::udp::endpoint> candidates,
                                                         PunchKey key, std::uint64_t nonce);
// "host:port" to its first IPv4 address within 280 ms, or nothing.
asio::awaitable<std::optional<asio::ip::udp::endpoint>> stun_server_lookup_task(std::string server);

}  // namespace tervin::holepunch
