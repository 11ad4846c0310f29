#include "webrtc_p2p/setup.h"

// g++ 12 warns falsely on the frame allocator of Asio's awaitable coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "async/runtime.h"
#include "log/log.h"
#include "wan/local_network.h"
#include "webrtc_p2p/host_task.h"
#include "wire/codec.h"

namespace tervin::webrtc_p2p {

CandidateAddresses machine_candidate_addresses() { return {wan::probe_local_ipv4(), local_ipv6_addresses()}; }

asio::awaitable<Result<std::shared_ptr<WebRtcBridge>>> webrtc_peer_setup(
    std::string offer_sdp, async::Sender<wire::SharedBytes> signalling, async::Sender<ControlEnvelope> incoming) {
  co_return co_await webrtc_peer_setup_on(std::move(offer_sdp), std::move(signalling), std::move(incoming),
                                          machine_candidate_addresses());
}

asio::awaitable<Result<std::shared_ptr<WebRtcBridge>>> webrtc_peer_setup_on(
    std::string offer_sdp, async::Sender<wire::SharedBytes> signalling, async::Sender<ControlEnvelope> incoming,
    CandidateAddresses addresses) {
  auto offer = parse_sdp_offer(offer_sdp);
  if (!offer) co_return std::move(offer).error();  // "invalid WebRTC SDP offer: <why>" from the reader
  // Accepting the offer (its transport, fingerprint and SCTP port) comes
  // with creating the peer; its 4 MiB SCTP send buffer is the raised size.
  auto made = WebRtcPeer::create(*offer);
  if (!made) co_return CoreError::protocol(std::string(kOfferNotAccepted) + made.error().display());
  auto peer = std::move(made).value();

  auto bound = bind_host_candidates(async::runtime(), addresses.ipv4, addresses.ipv6);
  if (!bound) co_return std::move(bound).error();
  HostCandidates host = std::move(bound).value();
  co_await gather_srflx_candidate(host);
  for (std::size_t i = 0; i < host.sockets.size(); ++i) peer->add_local_socket(i, host.sockets[i].local);
  for (const auto& c : host.candidates) peer->add_local_candidate(c);

  ControlEnvelope env;
  env.set_seq(0);
  auto* sig = env.mutable_webrtc_signal();
  sig->set_kind(tervin::v1::WEB_RTC_SIGNAL_KIND_ANSWER);
  sig->set_sdp_or_candidate(peer->answer_sdp());
  sig->set_mline_index(0);
  if (auto frame = wire::encode_length_prefixed(env)) (void)co_await signalling.send(std::move(*frame));

  auto [ctx, crx] = async::make_channel<WebRtcCommand>(kCommandCapacity);
  auto bridge = std::make_shared<WebRtcBridge>(std::move(ctx), incoming.downgrade());
  auto sockets = std::make_shared<std::vector<PeerSocket>>(std::move(host.sockets));
  HostTaskArgs args{std::move(peer), std::move(sockets), std::move(crx), bridge, std::move(signalling),
                    incoming.downgrade()};
  asio::co_spawn(async::new_strand(), webrtc_host_task(std::move(args)),
                 [](std::exception_ptr e) {
                   if (!e) return;
                   try {
                     std::rethrow_exception(e);
                   } catch (const std::exception& ex) {
                     log::get("tervin_core::webrtc_p2p")->error("WebRTC host task failed: {}", ex.what());
                   }
                 });
  co_return bridge;
}

namespace {

asio::awaitable<Result<std::shared_ptr<transport::WebRtcPath>>> session_setup(
    std::string sdp, async::Sender<wire::SharedBytes> signalling, async::Sender<ControlEnvelope> incoming,
    std::optional<CandidateAddresses> addresses) {
  auto r = co_await webrtc_peer_setup_on(std::move(sdp), std::move(signalling), std::move(incoming),
                                         addresses ? std::move(*addresses) : machine_candidate_addresses());
  if (!r) co_return std::move(r).error();
  co_return std::shared_ptr<transport::WebRtcPath>(std::move(r).value());
}

}  // namespace

transport::WebRtcSetup webrtc_session_setup(std::optional<CandidateAddresses> addresses) {
  // Not a coroutine itself: each call's frame holds its own copies.
  return [addresses](std::string sdp, async::Sender<wire::SharedBytes> signalling,
                     async::Sender<ControlEnvelope> incoming) {
    return session_setup(std::move(sdp), std::move(signalling), std::move(incoming), addresses);
  };
}

}  // namespace tervin::webrtc_p2p
