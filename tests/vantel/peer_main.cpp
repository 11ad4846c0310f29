// A host or client of a real session over the peer-to-peer layer, for the
// tests that run each end in its own network namespace.
//
//   tervin_vantel_peer host   RELAY_URL CA_PEM
//   tervin_vantel_peer flood  RELAY_URL CA_PEM TARGET_ID|self   (junk for the target until killed)
//   tervin_vantel_peer client RELAY_URL CA_PEM HOST_ID [DIRECT_ADDR...] [--blob-mib N] [--pings N]
//                             [--video N] [--watch-seconds S] [--watch-blob-mib N]
//   tervin_vantel_peer mapped CLOSE_FILE      (no relay, port mapping on; echoes streams
//                                             until CLOSE_FILE exists, then closes)
//   tervin_vantel_peer dial HOST_ID DIRECT_ADDR (no relay; one echo round trip)
// --watch-blob-mib sends a blob paced over most of the watch time, so that it
// crosses every path change made meanwhile.
// Lines on stdout: "ID <hex>", "READY", "PEER <hex>", "BLOB <sha256>",
// "VIDEO <n>", "ROUTE <label>", "RTT <p50_us> <p99_us>", "SENT <sha256>",
// "LOST <n>", "DONE", "ERROR <text>"; mapped: "MAPPED <addr>" for every
// port-mapped direct address it comes to have, "UNMAPPED" once closed;
// dial: "ECHO <selected remote>".
// g++ 12 warns falsely on the frame allocator of Asio's awaitable coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include <asio/detached.hpp>

#include "transport/session.h"
#include "transport/attempt_limiter.h"
#include "transport/file_blob.h"
#include "support/bytes.h"
#include "support/certs.h"
#include "support/dirs.h"
#include "transport/transport_test_support.h"
#include "vantel/fixture.h"
#include "wan/address_rules.h"

using namespace tervin;
using namespace tervin::transport;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

transport::testing::TempDir& data_dir() {
  static transport::testing::TempDir dir;
  return dir;
}

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

constexpr std::uint64_t kPatternSeed = 0x9e3779b97f4a7c15ull;

vantel::EndpointSettings settings(const std::string& relay, const std::string& ca) {
  vantel::EndpointSettings s;
  s.relays = std::vector<wan::RelayEntry>{{relay, std::nullopt, std::nullopt}};
  s.relay_tls = {vantel::RelayTls::Mode::CustomRoots, {tervin::testing::pem_to_der(tervin::testing::read_file(ca))}};
  s.secret_key = identity::new_endpoint_key();
  s.bind_v4 = asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0);
  return s;
}

ControlEnvelope ping(std::uint64_t seq) {
  ControlEnvelope e;
  e.set_seq(seq);
  e.mutable_ping()->set_timestamp_us(seq);
  return e;
}

std::string route_of(Session& s) {
  auto r = route_label(s);
  return r.label + " paths=" + std::to_string(r.path_count) + " remote=" + r.route.remote +
         " kind=" + std::to_string(static_cast<int>(r.route.kind)) + " rtt_ms=" + std::to_string(r.route.rtt_ms);
}

asio::awaitable<void> count_video(std::shared_ptr<StartedSession> st, std::shared_ptr<std::atomic<int>> n) {
  for (;;) {
    auto f = co_await st->video.recv();
    if (!f) co_return;
    n->fetch_add(1);
  }
}

asio::awaitable<int> host_main(std::string relay, std::string ca) {
  auto ep = vantel::Endpoint::bind(settings(relay, ca));
  if (!ep) {
    say("ERROR " + ep.error().cause());
    co_return 1;
  }
  say("ID " + vantel::endpoint_id_text(ep->id()));
  while (!ep->relay_connected()) co_await vantel::testing::sleep_for(20ms);
  say("READY");
  auto limiter = std::make_shared<AttemptLimiter>();
  auto host_id = transport::testing::make_identity("host-dev", "Host PC", 2);
  for (;;) {
    auto in = co_await ep->accept();
    if (!in) co_return 0;
    auto conn = co_await in->accept();
    if (!conn) {
      say("ERROR accept: " + conn.error().cause());
      continue;
    }
    say("PEER " + vantel::endpoint_id_text(conn->remote_id()));
    CloseOnDrop guard(ConnectionBackend::peer_to_peer(*conn), kHandshakeAbortedReason);
    auto bi = co_await guard.get().accept_bi();
    if (!bi) continue;
    auto out = co_await host_accept_handshake(std::move(guard), std::move(bi->send), std::move(bi->recv), host_id,
                                              "123456", limiter, vantel::endpoint_id_text(conn->remote_id()),
                                              transport::testing::session_config(data_dir().path));
    if (!out) {
      say("ERROR handshake: " + out.error().display());
      continue;
    }
    auto st = std::make_shared<StartedSession>(std::move(out->started));
    auto frames = std::make_shared<std::atomic<int>>(0);
    asio::co_spawn(co_await asio::this_coro::executor, count_video(st, frames), asio::detached);
    for (;;) {
      auto e = co_await st->control.recv();
      if (!e) break;
      if (e->payload_case() == ControlEnvelope::kPing) {
        if (e->seq() == 999999) {
          say("VIDEO " + std::to_string(frames->load()));
          say("ROUTE " + route_of(*st->session));
        }
        enqueue_control_message(*st->session, *e);
      } else if (e->payload_case() == ControlEnvelope::kFileDrop && e->file_drop().state() == kBlobComplete) {
        // The message names the stored file (a full path) or its name in the inbox.
        fs::path named(e->file_drop().filename());
        if (fs::is_regular_file(named)) {
          say("BLOB " + tervin::testing::sha256_of_file(named));
        } else {
          for (auto& f : fs::recursive_directory_iterator(data_dir().path)) {
            if (f.is_regular_file() && f.path().filename() == named.filename()) say("BLOB " + tervin::testing::sha256_of_file(f.path()));
          }
        }
      }
    }
    say("SESSION END");
  }
}

asio::awaitable<std::optional<ControlEnvelope>> recv_ping(async::Receiver<ControlEnvelope>& rx) {
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    asio::steady_timer t(co_await asio::this_coro::executor, 10s);
    auto r = co_await (rx.recv() || t.async_wait(asio::use_awaitable));
    if (r.index() == 1) co_return std::nullopt;
    auto e = std::get<0>(std::move(r));
    if (!e) co_return std::nullopt;
    if (e->payload_case() == ControlEnvelope::kPing) co_return e;
  }
}

asio::awaitable<bool> one_ping(Session& s, async::Receiver<ControlEnvelope>& rx, std::uint64_t& seq,
                                std::vector<std::int64_t>& rtts) {
  auto t0 = std::chrono::steady_clock::now();
  auto my = seq++;
  if (!enqueue_control_message(s, ping(my))) co_return false;
  auto e = co_await recv_ping(rx);
  if (!e || e->seq() != my) co_return false;
  rtts.push_back(std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count());
  co_return true;
}

// The blob in 256 KiB chunks spread evenly over `span`; "SENT <sha256>" once acknowledged.
asio::awaitable<void> paced_blob(ConnectionBackend conn, std::uint64_t size, std::chrono::milliseconds span,
                                 std::shared_ptr<bool> done) {
  auto s = co_await transport::testing::write_blob_open(conn, 2, 0.5f, 0.5f, "blob-2", "paced.bin", size, nullptr);
  if (!s) {
    say("ERROR blob: " + s.error().display());
    *done = true;
    co_return;
  }
  tervin::testing::Pattern pattern(size, kPatternSeed);
  std::vector<std::uint8_t> buf(256 * 1024);
  const auto chunks = std::max<std::uint64_t>(1, size / buf.size());
  const auto gap = span / static_cast<int>(chunks);
  for (std::size_t n; (n = pattern(buf.data(), buf.size())) != 0;) {
    if (auto r = co_await write_stream_chunk(*s, std::span<const std::uint8_t>(buf.data(), n)); !r) {
      say("ERROR blob: " + r.error().display());
      *done = true;
      co_return;
    }
    co_await vantel::testing::sleep_for(gap);
  }
  (void)s->finish();
  (void)co_await s->finished();
  say("SENT " + tervin::testing::sha256_of_pattern(size, kPatternSeed));
  *done = true;
}

asio::awaitable<int> client_main(std::vector<std::string> args) {
  std::string relay = args[0], ca = args[1];
  auto host = vantel::parse_endpoint_id(args[2]);
  if (!host) {
    say("ERROR bad id");
    co_return 2;
  }
  vantel::EndpointAddr target{*host, {relay}, {}};
  std::uint64_t blob_mib = 0, watch_blob_mib = 0;
  int pings = 50, video = 0, watch = 0;
  for (std::size_t i = 3; i < args.size(); ++i) {
    if (args[i] == "--blob-mib") {
      blob_mib = std::stoull(args[++i]);
    } else if (args[i] == "--pings") {
      pings = std::stoi(args[++i]);
    } else if (args[i] == "--video") {
      video = std::stoi(args[++i]);
    } else if (args[i] == "--watch-blob-mib") {
      watch_blob_mib = std::stoull(args[++i]);
    } else if (args[i] == "--watch-seconds") {
      watch = std::stoi(args[++i]);
    } else {
      auto c = args[i].rfind(':');
      target.direct_addrs.emplace_back(asio::ip::make_address(args[i].substr(0, c)),
                                       static_cast<std::uint16_t>(std::stoi(args[i].substr(c + 1))));
    }
  }
  auto ep = vantel::Endpoint::bind(settings(relay, ca));
  if (!ep) {
    say("ERROR " + ep.error().cause());
    co_return 1;
  }
  while (!ep->relay_connected()) co_await vantel::testing::sleep_for(20ms);
  auto conn = co_await ep->connect(target, "tervin/1");
  if (!conn) {
    say("ERROR connect: " + conn.error().cause());
    co_return 1;
  }
  std::optional<ConnectionBackend> pending = ConnectionBackend::peer_to_peer(*conn);
  auto client_id = transport::testing::make_identity("client-dev", "Client PC", 1);
  auto out = co_await client_handshake(pending, client_id, "123456", false, false,
                                       transport::testing::session_config(data_dir().path));
  if (!out) {
    say("ERROR handshake: " + out.error().display());
    co_return 1;
  }
  auto& s = *out->started.session;
  auto& rx = out->started.control;
  std::vector<std::int64_t> rtts;
  std::uint64_t seq = 1;
  int lost = 0;
  for (int i = 0; i < pings; ++i) {
    bool got = co_await one_ping(s, rx, seq, rtts);
    if (!got) ++lost;
  }
  if (!rtts.empty()) {
    std::sort(rtts.begin(), rtts.end());
    say("RTT " + std::to_string(rtts[rtts.size() / 2]) + " " + std::to_string(rtts[rtts.size() * 99 / 100]));
  }
  for (int i = 0; i < video; ++i) {
    VideoFrame v{Bytes(i % 30 == 0 ? 400'000 : 60'000, static_cast<std::uint8_t>(i)),
                 static_cast<std::uint64_t>(i) * 16'666, 0, 1280, 720, static_cast<std::uint8_t>(i % 30 == 0 ? 1 : 0),
                 1};
    send_video_frame(s, std::move(v));
    co_await vantel::testing::sleep_for(16ms);
  }
  if (blob_mib) {
    auto size = blob_mib << 20;
    auto r = co_await transport::testing::write_blob(s.connection, 1, 0.5f, 0.5f, "blob-1", "blob.bin", size,
                                                     tervin::testing::Pattern(size, kPatternSeed));
    if (!r) say("ERROR blob: " + r.error().display());
    say("SENT " + tervin::testing::sha256_of_pattern(size, kPatternSeed));
  }
  // Watch mode: a ping every 50 ms, the route every 500 ms.
  auto watch_end = std::chrono::steady_clock::now() + std::chrono::seconds(watch);
  auto next_route = std::chrono::steady_clock::now();
  auto blob_done = std::make_shared<bool>(watch_blob_mib == 0);
  if (watch_blob_mib) {
    asio::co_spawn(co_await asio::this_coro::executor,
                   paced_blob(s.connection, watch_blob_mib << 20, std::chrono::seconds(watch) * 3 / 4, blob_done),
                   asio::detached);
  }
  while (std::chrono::steady_clock::now() < watch_end || !*blob_done) {
    bool got = co_await one_ping(s, rx, seq, rtts);
    if (!got) ++lost;
    if (std::chrono::steady_clock::now() >= next_route) {
      next_route += 500ms;
      say("ROUTE " + route_of(s));
    }
    co_await vantel::testing::sleep_for(50ms);
  }
  say("ROUTE " + route_of(s));
  auto paths = conn->paths();
  for (auto& p : paths.paths) {
    say("PATH " + std::to_string(p.path.id) + (paths.selected == p.path.id ? " selected" : " idle") +
        (p.path.transport == wan::NetworkPath::Transport::Relay ? " relay " + p.path.other_text
                                                                 : " ip " + wan::socket_addr_text(p.path.ip)) +
        " bytes=" + std::to_string(p.bytes_sent));
  }
  enqueue_control_message(s, ping(999999));
  auto last = co_await recv_ping(rx);
  if (!last) ++lost;
  say("LOST " + std::to_string(lost));
  say("DONE");
  close_session(s);
  co_await vantel::testing::sleep_for(300ms);
  co_return 0;
}

asio::awaitable<int> flood_main(std::vector<std::string> args) {
  std::optional<vantel::EndpointId> target;
  if (args.size() != 3) co_return 2;
  if (args[2] != "self") {
    auto id = vantel::parse_endpoint_id(args[2]);
    if (!id) {
      say("ERROR bad id");
      co_return 2;
    }
    target = *id;
  }
  vantel::testing::Flooder flood(args[0], tervin::testing::pem_to_der(tervin::testing::read_file(args[1])), target);
  while (!flood.connected()) co_await vantel::testing::sleep_for(20ms);
  say("FLOODING");
  for (;;) co_await vantel::testing::sleep_for(1000ms);
}

// An endpoint that maps its port on the router and answers on it.
asio::awaitable<int> mapped_main(std::string close_file) {
  vantel::EndpointSettings s;
  s.secret_key = identity::new_endpoint_key();
  s.bind_v4 = asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0);
  s.port_mapping = true;
  auto ep = vantel::Endpoint::bind(std::move(s));
  if (!ep) {
    say("ERROR " + ep.error().cause());
    co_return 1;
  }
  say("ID " + vantel::endpoint_id_text(ep->id()));
  asio::co_spawn(co_await asio::this_coro::executor, tervin::testing::echo_server(*ep), asio::detached);
  // The address watch reports the mapped address in the endpoint's address.
  auto watch = [](vantel::Endpoint ep) -> asio::awaitable<void> {
    for (auto last = ep.addr();;) {
      auto now = co_await ep.addr_changed(last);
      if (!now) co_return;
      for (auto& d : ep.direct_addrs()) {
        if (d.kind != vantel::DirectAddrKind::PortMapped) continue;
        if (std::find(now->direct_addrs.begin(), now->direct_addrs.end(), d.addr) != now->direct_addrs.end()) {
          say("WATCHED " + wan::socket_addr_text(d.addr));
        }
      }
      last = *now;
    }
  };
  asio::co_spawn(co_await asio::this_coro::executor, watch(*ep), asio::detached);
  // A graceful close deletes the mapping.
  std::vector<asio::ip::udp::endpoint> seen;
  while (!fs::exists(close_file)) {
    for (auto& d : ep->direct_addrs()) {
      if (d.kind == vantel::DirectAddrKind::PortMapped && std::find(seen.begin(), seen.end(), d.addr) == seen.end()) {
        seen.push_back(d.addr);
        say("MAPPED " + wan::socket_addr_text(d.addr));
      }
    }
    co_await vantel::testing::sleep_for(50ms);
  }
  co_await ep->close();
  say("UNMAPPED");
  co_return 0;
}

asio::awaitable<int> dial_main(const std::vector<std::string>& args) {
  vantel::EndpointSettings s;
  s.secret_key = identity::new_endpoint_key();
  s.bind_v4 = asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0);
  auto ep = vantel::Endpoint::bind(std::move(s));
  auto id = vantel::parse_endpoint_id(args.at(0));
  if (!ep || !id) {
    say("ERROR bad endpoint or id");
    co_return 1;
  }
  vantel::EndpointAddr peer;
  peer.id = *id;
  auto colon = args.at(1).rfind(':');
  peer.direct_addrs.emplace_back(asio::ip::make_address(args[1].substr(0, colon)),
                                 static_cast<std::uint16_t>(std::stoi(args[1].substr(colon + 1))));
  auto conn = co_await ep->connect(peer, std::string(quic::kAlpn));
  if (!conn) {
    say("ERROR connect: " + conn.error().cause());
    co_return 1;
  }
  auto echo = co_await tervin::testing::round_trip(*conn, std::vector<std::uint8_t>(4096, 0x5a));
  if (!echo || *echo != std::vector<std::uint8_t>(4096, 0x5a)) {
    say("ERROR echo");
    co_return 1;
  }
  // The route is named once the path probes have selected one.
  for (int i = 0; i < 100 && !conn->paths().selected; ++i) co_await vantel::testing::sleep_for(50ms);
  say("ECHO " + conn->selected_transport().text());
  conn->close(0, "done");
  co_await ep->close();
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "mapped") {
    return vantel::testing::run(mapped_main(argv[2]), std::chrono::seconds(600));
  }
  if (argc >= 4 && std::string(argv[1]) == "dial") {
    return vantel::testing::run(dial_main({argv[2], argv[3]}), std::chrono::seconds(60));
  }
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s host|client RELAY_URL CA_PEM ...\n", argv[0]);
    return 2;
  }
  std::string mode = argv[1];
  std::vector<std::string> args(argv + 2, argv + argc);
  try {
    if (mode == "host") return vantel::testing::run(host_main(args[0], args[1]), std::chrono::seconds(600));
    if (mode == "flood") return vantel::testing::run(flood_main(args), std::chrono::seconds(600));
    return vantel::testing::run(client_main(args), std::chrono::seconds(600));
  } catch (const std::exception& e) {
    say(std::string("ERROR ") + e.what());
    return 1;
  }
}
