// The client's general connect flow: the host on the local network first,
// then the target turned into something to dial (ticket link, device code
// looked up at the addressing service, trusted peer, endpoint id, plain or
// overlay address), the candidate race over direct paths and the
// peer-to-peer path, one second attempt, and the endings (texts, the
// trusted-peer record, the installed session).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "connect/connect_race.h"
#include "connect/connect_result.h"
#include "connect/endpoint_lease.h"
#include "connect/target_resolution.h"
#include "discovery/lan_discovery.h"
#include "host/flow_context.h"
#include "identity/device_identity.h"
#include "quic/plain.h"
#include "transport/backend.h"
#include "transport/handshake.h"
#include "vantel/vantel.h"

namespace tervin::connect {

// A peer-to-peer connection and the hold on the shared endpoint it runs on;
// the hold lives as long as the session.
struct PeerLink {
  vantel::Connection connection;
  LeasePtr lease;
};

// What every candidate task finishes with.
struct CandidateOutcome {
  CandidateOutcomeTag tag = CandidateOutcomeTag::DirectFailed;
  bool lan = false;
  // DirectConnected: the established connection (closed with "race lost"
  // when the outcome is dropped unclaimed) and the certificate seen on it.
  std::shared_ptr<transport::ConnectCandidate> direct;
  std::optional<std::string> fingerprint;
  std::optional<PeerLink> peer;  // PeerConnected
  std::optional<CoreError> error;  // the failures
};

// One plain QUIC connection under the candidate's limit; no handshake.
asio::awaitable<CandidateOutcome> race_direct(DirectCandidate candidate);
asio::awaitable<CandidateOutcome> race_lan_direct(std::optional<std::string> expected_fingerprint,
                                                  asio::ip::udp::endpoint target);
asio::awaitable<CandidateOutcome> race_tailscale_direct(std::optional<std::string> expected_fingerprint,
                                                        asio::ip::udp::endpoint target);
asio::awaitable<CandidateOutcome> race_public_direct(std::optional<std::string> expected_fingerprint,
                                                     asio::ip::udp::endpoint target);

using TextSink = std::function<void(const std::string&)>;

// The shared peer-to-peer endpoint as the connect task uses it. Empty
// callables: this process has no peer-to-peer endpoint, only direct paths
// are raced and no second attempt is made.
struct PeerPaths {
  bool endpoint_live = false;  // read once before the resolution
  // The peer-to-peer candidate: waits, prepares the endpoint, runs the
  // relay-assisted connect with progress under `plan.limit`.
  std::function<asio::awaitable<CandidateOutcome>(vantel::EndpointAddr target, PeerCandidate plan, TextSink emit)>
      candidate;
  // Before a second attempt: notifies a shared endpoint in use of a network
  // change, or closes an unused one.
  std::function<asio::awaitable<void>()> refresh;
  // The second attempt's connect (a fresh or reused endpoint, the
  // relay-assisted connect with progress); the caller bounds it.
  std::function<asio::awaitable<Result<PeerLink>>(vantel::EndpointAddr target, TextSink emit)> second_connect;
};

// Facts of this machine the race reads; tests replace them.
struct LocalFacts {
  std::function<std::vector<asio::ip::address_v4>()> private_v4;
  std::function<bool()> has_overlay;
};
LocalFacts system_local_facts();

// Waits until one of the flow's limits (handshake, second attempt) passes;
// a steady timer when empty. Tests see which limits apply and pass them at will.
using LimitWait = std::function<asio::awaitable<void>(std::chrono::milliseconds limit)>;
// Dials one direct candidate of the race; race_direct when empty.
using DirectDial = std::function<asio::awaitable<CandidateOutcome>(DirectCandidate candidate)>;

// Installs the session with the lease of its peer-to-peer path (none for
// the direct endings).
using LeasedInstaller = std::function<void(transport::StartedSession started, std::string connected_text,
                                           std::string end_text, LeasePtr lease)>;

struct ConnectInput {
  std::string target;       // trimmed, not empty
  std::string access_code;  // trimmed
  std::uint8_t mode = 0;    // link mode
  std::string peer_hint;
  std::string options_device_code;
  std::string lan_address;
  std::uint16_t lan_port = 0;
  bool lan_discovered = false;
  std::string options_fingerprint;
  std::uint16_t port = 39481;
  host::IdentityAccess identity;
  std::function<bool()> is_current;
  host::StatusSink status;
  LeasedInstaller install;
  // The discovered-peer table (a copy taken under its lock); none when
  // discovery never started.
  std::function<std::optional<discovery::DiscoveredTable>()> discovered;
  std::function<void(const std::string& device_id)> set_last_peer;
  PeerPaths peer;
  LocalFacts local;
  LimitWait wait_limit;
  DirectDial dial_direct;
  transport::SessionConfig config;
};

// One connect attempt; ends after one ending or one failure text.
asio::awaitable<void> connect_task(ConnectInput in);

// The discovered host a target names, with the fingerprint to pin.
struct DiscoveredMatch {
  discovery::DiscoveredPeer peer;
  std::optional<std::string> fingerprint;
};
std::optional<DiscoveredMatch> lookup_discovered_target(const discovery::DiscoveredTable& table,
                                                        const identity::DeviceIdentity& identity,
                                                        std::string_view target, const identity::TervinTicket* ticket);

// The trusted fingerprint for an address: the hinted peer's, else the peer
// last seen on that overlay IP, else the options' own 64-hex fingerprint.
std::optional<std::string> find_peer_by_addr(std::string_view peer_hint, std::string_view options_fingerprint,
                                             const identity::DeviceIdentity& identity, const asio::ip::address& ip);

// Mode 2's target: an overlay address this machine can reach over its own
// overlay interface. Wan "invalid tailscale address" / "tailscale unavailable".
Result<asio::ip::udp::endpoint> resolve_overlay_target(std::string_view text, std::uint16_t default_port);

}  // namespace tervin::connect
