// The datagram transport under the layer's QUIC endpoint. QUIC sees one
// fixed virtual address per peer; this transport carries each datagram over
// the peer's relay or one of its direct UDP addresses, probes the direct
// addresses with signed path probes and counts what each path carried.
//
// Direct datagrams on the layer's UDP sockets start with one type byte:
//   Data  [1][source id 32][QUIC datagram]
//   Probe [2][source id 32][destination id 32][nonce 8]
//   Pong  [3][source id 32][nonce 8][Ed25519 signature 64]
// The pong's signature covers kPathContext, the nonce, the prober's id and
// the responder's id, so only the endpoint holding the key can make a
// direct address live.
#pragma once

#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include "async/runtime.h"
#include "identity/crypto.h"
#include "quic/endpoint.h"
#include "quic/udp_writer.h"
#include "vantel/relay_client.h"
#include "vantel/vantel.h"

namespace tervin::vantel::detail {

inline constexpr std::string_view kPathContext = "tervin vantel path v1";

// Path timing; tests may shorten nothing here, the values are the layer's.
inline constexpr auto kProbeInterval = std::chrono::milliseconds(500);
inline constexpr auto kPathLiveFor = std::chrono::milliseconds(2500);
// Until the peer has answered on any route, every datagram also goes to
// every direct address.

struct IdHash {
  std::size_t operator()(const EndpointId& id) const {
    std::size_t h;
    std::memcpy(&h, id.data(), sizeof h);  // the id is a public key: uniform
    return h;
  }
};

class Transport : public quic::DatagramTransport, public std::enable_shared_from_this<Transport> {
 public:
  using Clock = std::chrono::steady_clock;

  // Binds the sockets named in `settings`; Wan error "bind {addr} failed: {reason}".
  static Result<std::shared_ptr<Transport>> create(const EndpointSettings& settings);
  ~Transport() override;

  // quic::DatagramTransport
  asio::ip::udp::endpoint local_endpoint() const override;
  void start(asio::any_io_executor loop, quic::DatagramSink* sink) override;
  std::size_t send(std::span<const quic::OutDatagram> batch) override;
  void close() override;
  // The sockets are closed (on the strand, soon after close()).
  bool sockets_closed() const { return sockets_closed_.load(); }

  // The virtual address of `peer`, created or updated with its routes.
  asio::ip::udp::endpoint add_peer(const EndpointAddr& peer, std::shared_ptr<RelayClient> relay);
  std::optional<EndpointId> peer_id(const asio::ip::udp::endpoint& virt) const;
  // How the peer first reached us (incoming attempts).
  std::optional<RemoteTransport> first_contact(const asio::ip::udp::endpoint& virt) const;
  PathReport paths(const asio::ip::udp::endpoint& virt) const;
  // Bumped whenever the path set or the selected path of the peer changes.
  std::uint64_t generation(const asio::ip::udp::endpoint& virt) const;

  // Packets the relay `via` brought, in one batch: on the engine's loop they
  // reach the engine at once, read in place.
  void on_relay_packets(const std::shared_ptr<RelayClient>& via, std::span<const RelayPacket> packets);

  // Runs `f` with the engine's loop once start() has it (at once when it has).
  void when_started(std::function<void(std::optional<async::LoopExecutor>)> f);

  // Datagrams turned away before the engine (see admit_locked).
  std::uint64_t refused_datagrams() const { return refused_.load(std::memory_order_relaxed); }

  std::vector<asio::ip::udp::endpoint> bound_sockets() const;
  const EndpointId& own_id() const { return key_.public_key(); }

 private:
  struct DirectPath {
    asio::ip::udp::endpoint addr;
    std::uint64_t id = 0;
    Clock::time_point last_pong{};
    std::chrono::microseconds rtt{0};
    std::vector<std::pair<std::uint64_t, Clock::time_point>> probes;  // outstanding
    std::uint64_t bytes_sent = 0, packets_sent = 0, probes_lost = 0;
    bool live(Clock::time_point now) const { return last_pong != Clock::time_point{} && now - last_pong < kPathLiveFor; }
  };
  struct Peer {
    EndpointId id{};
    asio::ip::udp::endpoint virt;
    std::shared_ptr<RelayClient> relay;
    std::uint64_t relay_bytes = 0, relay_packets = 0, relay_lost = 0;
    std::vector<DirectPath> direct;
    std::uint64_t next_path_id = 2;  // 1 is the relay
    Clock::time_point created = Clock::now();
    bool heard = false;  // a datagram came from the peer
    std::uint64_t generation = 0;
    std::optional<std::uint64_t> selected;
    std::optional<RemoteTransport> first_contact;
    // When the engine last sent to the peer: it has a connection with it.
    Clock::time_point engine_sent{};
  };
  // The admission budget of sources the engine has no connection with.
  struct Bucket {
    double tokens = 0;
    Clock::time_point at{};
    bool take(Clock::time_point now, double rate, double burst);
  };

  Transport(identity::EndpointKey key, std::chrono::milliseconds connected_for)
      : key_(std::move(key)), connected_for_(connected_for), probe_timer_(strand_) {}
  // Whether a datagram from `src` (`p`: its peer entry, if any) may reach the
  // engine. A source the engine has not sent to within connected_for_ has no
  // connection here: only what can open one passes (a version 1 Initial of
  // at least 1200 bytes), within a budget per source and one for all such
  // sources, so junk from a stranger costs a header check.
  bool admit_locked(const EndpointId& src, const Peer* p, std::span<const std::uint8_t> data, Clock::time_point now);
  Peer& peer_locked(const EndpointId& id);
  void add_direct_locked(Peer& p, const asio::ip::udp::endpoint& a);
  DirectPath* best_live_locked(Peer& p, Clock::time_point now);
  void update_selection_locked(Peer& p, Clock::time_point now);
  void send_direct_locked(const asio::ip::udp::endpoint& to, std::span<const std::uint8_t> bytes);
  bool send_run_locked(DirectPath& d, std::span<const std::uint8_t> data, std::size_t seg);
  void send_one_locked(Peer& p, std::span<const std::uint8_t> data, Clock::time_point now);
  void deliver(const asio::ip::udp::endpoint& from, std::span<const std::uint8_t> data,
               const std::optional<asio::ip::address>& local);
  void receive_loop(asio::ip::udp::socket& s);
  void drain_socket(asio::ip::udp::socket& s);
  // True when `d` is held in rx_direct_ for the engine.
  bool on_datagram(const asio::ip::udp::endpoint& from, std::span<const std::uint8_t> d,
                   const std::optional<asio::ip::address>& local);
  void probe_tick();

  identity::EndpointKey key_;
  std::chrono::milliseconds connected_for_;
  async::Strand strand_ = async::new_strand();
  asio::steady_timer probe_timer_;
  std::optional<asio::ip::udp::socket> v4_, v6_;
  std::vector<asio::ip::udp::endpoint> bound_;  // their addresses, fixed at create()
  static constexpr std::size_t kMaxDatagram = 65536;
  struct RecvBuf {
    std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(4 * kMaxDatagram);
    asio::ip::udp::endpoint from;
  };
  RecvBuf rb4_, rb6_;
  asio::any_io_executor loop_;
  std::optional<async::LoopExecutor> loop_exec_;  // loop_, when it is one of the runtime's loops
  bool started_ = false;
  std::vector<std::function<void(std::optional<async::LoopExecutor>)>> on_start_;
  quic::DatagramSink* sink_ = nullptr;
  std::vector<quic::InDatagram> rx_now_;  // a relay batch for the engine; loop only
  std::vector<quic::InDatagram> rx_direct_;  // direct datagrams read in place; loop only
  bool sockets_on_loop_ = false;  // under mu_ once started
  mutable std::mutex mu_;
  bool closed_ = false;
  std::map<EndpointId, Peer> peers_;
  std::map<asio::ip::udp::endpoint, EndpointId> by_virt_;
  std::uint64_t next_virt_ = 1;
  std::vector<std::uint8_t> scratch_;
  quic::UdpWriter writer_;               // the direct sockets' runs; under mu_
  std::vector<quic::OutDatagram> runs_;  // under mu_
  struct Inbound {
    asio::ip::udp::endpoint from;
    std::optional<asio::ip::address> local;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Inbound> inbox_;  // for the engine, under mu_
  std::map<asio::ip::udp::endpoint, std::uint32_t> inbox_per_source_;
  bool inbox_posted_ = false;
  std::atomic<std::uint64_t> refused_{0};
  std::atomic<bool> sockets_closed_{false};
  std::unordered_map<EndpointId, Bucket, IdHash> strangers_;
  Bucket all_strangers_;
  // Pong budget: signing is the one costly thing a stranger can ask of us.
  Clock::time_point pong_window_{};
  int pongs_in_window_ = 0;
};

}  // namespace tervin::vantel::detail
