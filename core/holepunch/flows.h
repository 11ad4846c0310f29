// The hole punch of a live relay-assisted session, both sides: the host's
// punch event task with its two stages and the QUIC race over punched paths,
// the client's upgrade with its direct QUIC connect over the punched socket,
// and the wiring that starts them with a session.
//
// Nothing here reports to the application: a failed stage ends silently
// (debug log lines aside) and the session stays on what it had. A success
// puts a new DirectPath in the session's slot, closing the one it replaces.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "async/channel.h"
#include "holepunch/punch.h"
#include "holepunch/signal.h"
#include "transport/session.h"

namespace tervin::holepunch {

using std::chrono::milliseconds;

// The session's keying-material export under kPunchKeyLabel; none when the
// connection cannot export.
std::optional<PunchKey> derive_punch_key(const transport::ConnectionBackend& connection);

// What a stage hands on to the session.
struct PunchSessionHandles {
  async::Sender<wire::SharedBytes> signalling;
  std::shared_ptr<transport::DirectPathSlot> direct;
  transport::DirectPathSinks sinks;
};

// One punched UDP socket, the partner whose verified probe arrived on it and
// the stage that found it.
struct PunchedPath {
  asio::ip::udp::socket socket;
  asio::ip::udp::endpoint partner;
  std::uint8_t stage = 1;
};

// The host's waits on each punched path.
struct RaceLimits {
  milliseconds accept{4000};
  milliseconds handshake{3000};
  milliseconds stream{3000};
  milliseconds first_byte{2000};
};

inline constexpr char kRaceTimedOut[] = "direct punched quic accept timed out";

// Host side: a QUIC server on every path; the first client to open its
// stream and send its byte wins. A path takes its connection only from its
// own partner (the address its verified probe came from); other attempts are
// refused and the wait goes on.
asio::awaitable<Result<transport::DirectPath>> race_punched_paths(std::vector<PunchedPath> paths,
                                                                  transport::PunchServerIdentity identity,
                                                                  transport::DirectPathSinks sinks,
                                                                  RaceLimits limits = {});

struct HostPunchContext {
  transport::PunchServerIdentity identity;
  PunchSessionHandles handles;
  PunchKey key{};
  RaceLimits limits;
};

asio::awaitable<void> host_stage1_direct_upgrade(Signal offer, HostPunchContext ctx);
asio::awaitable<void> stage2_birthday_upgrade(Signal request, HostPunchContext ctx);
asio::awaitable<void> host_stage2_task(Signal request, HostPunchContext ctx);

// The stage bodies the punch event task starts (replaceable in tests).
struct HostStages {
  std::function<asio::awaitable<void>(Signal)> stage1;
  std::function<asio::awaitable<void>(Signal)> stage2;
};
HostStages host_stages(HostPunchContext ctx);

// Runs one stage at a time: an offer or a Stage 2 request replaces the
// running stage, an abort stops it; ends (aborting it) when the channel closes.
asio::awaitable<void> punch_event_task(async::Receiver<Signal> events, HostStages stages);

// Client side.
struct DirectConnectLimits {
  milliseconds handshake{4000};
  milliseconds stream{3000};
};

// QUIC client over the punched socket to the partner, pinned to the host's
// fingerprint when there is one; the 0x01 byte opens the control stream.
asio::awaitable<Result<transport::DirectPath>> direct_quic_connect(asio::ip::udp::socket socket,
                                                                   asio::ip::udp::endpoint peer, std::uint8_t stage,
                                                                   std::optional<std::string> pinned_fingerprint,
                                                                   transport::DirectPathSinks sinks,
                                                                   DirectConnectLimits limits = {});

struct ClientUpgradeContext {
  PunchKey key{};
  std::shared_ptr<async::Receiver<Signal>> answers;
  PunchSessionHandles handles;
  milliseconds answer_wait = kAnswerWait;
  DirectConnectLimits connect_limits;
};

// One upgrade attempt: Stage 1, then Stage 2 when both sides have public IPv4.
asio::awaitable<void> holepunch_client_upgrade(ClientUpgradeContext ctx);

// 350 ms, one upgrade, then the installed path is looked after until it ends;
// it is then taken out of the slot and closed.
asio::awaitable<void> direct_upgrade_task(ClientUpgradeContext ctx, milliseconds delay = milliseconds(350));
// The upgrade body, abandoned when the main connection closes first.
asio::awaitable<void> client_upgrade_select_task(transport::ConnectionBackend connection, ClientUpgradeContext ctx);

// The session's receiver of punch signals; none when the session punches
// nothing (the control reader then drops them).
struct SessionPunch {
  std::optional<async::Sender<Signal>> signals;
};

// Starts the session's punch task: the punch event task on a host session
// with a key, the upgrade task on a client session with a key. No key on
// plain QUIC, on a failed export or on a host session of a web client.
SessionPunch start_session_punch(const transport::ConnectionBackend& connection, bool is_client, bool peer_is_web,
                                 const std::optional<transport::PunchServerIdentity>& identity,
                                 PunchSessionHandles handles);

}  // namespace tervin::holepunch
