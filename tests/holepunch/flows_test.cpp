// The hole punch's flows on loopback: answer filtering, the host's punch
// event task with stand-in stages, the QUIC race over punched sockets against
// the client's direct connect, and the session's punch key over the relay.
#include "holepunch/flows.h"

#include <gtest/gtest.h>

#include <set>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "async/task.h"
#include "identity/crypto.h"
#include "quic/plain.h"
#include "wire/codec.h"
#include "support/certs.h"
#include "support/relay.h"
#include "support/runtime.h"
#include "vantel/vantel.h"

namespace tervin::holepunch {
namespace {

using asio::ip::udp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using tervin::testing::run;

Signal sig(tervin::v1::HolePunchKind kind, std::uint32_t stage, std::uint64_t nonce) {
  Signal s;
  s.set_kind(kind);
  s.set_stage(stage);
  s.set_session_nonce(nonce);
  return s;
}

constexpr auto kOffer = tervin::v1::HOLE_PUNCH_KIND_PUNCH_OFFER;
constexpr auto kReady = tervin::v1::HOLE_PUNCH_KIND_PUNCH_READY;
constexpr auto kStage2 = tervin::v1::HOLE_PUNCH_KIND_PUNCH_STAGE2_REQ;
constexpr auto kAck = tervin::v1::HOLE_PUNCH_KIND_PUNCH_ACK;
constexpr auto kAbort = tervin::v1::HOLE_PUNCH_KIND_PUNCH_ABORT;

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// ---- recv_punch_answer ----

asio::awaitable<void> feed(async::Sender<Signal> tx, std::vector<Signal> items, std::chrono::milliseconds gap) {
  for (auto& s : items) {
    co_await pause(gap);
    (void)tx.try_send(std::move(s));
  }
}

TEST(PunchAnswer, OnlyReadyOfThisNonceAndStage) {
  const std::uint64_t nonce = 0x1234567;
  const std::vector<Signal> noise = {sig(kReady, 1, nonce + 2), sig(kReady, 2, nonce), sig(kAck, 1, nonce),
                                     sig(kOffer, 1, nonce), sig(kAbort, 1, nonce)};
  {
    // The noise is passed over; the matching answer behind it is returned.
    auto [tx, rx] = async::make_channel<Signal>(kPunchEventCapacity);
    for (auto s : noise) ASSERT_EQ(tx.try_send(s), async::TrySend::Sent);
    Signal ok = sig(kReady, 1, nonce);
    ok.set_start_delay_ms(40);
    ASSERT_EQ(tx.try_send(ok), async::TrySend::Sent);
    auto got = run(recv_punch_answer(2s, rx, nonce, 1));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->start_delay_ms(), 40u);
    EXPECT_FALSE(rx.try_recv());
  }
  {
    // Noise arriving all along does not push the deadline out.
    auto [tx, rx] = async::make_channel<Signal>(kPunchEventCapacity);
    std::vector<Signal> late;
    for (int i = 0; i < 10; ++i) late.push_back(noise[i % noise.size()]);
    auto feeder = async::spawn(feed(tx, late, 60ms));
    const auto t0 = std::chrono::steady_clock::now();
    auto got = run(recv_punch_answer(300ms, rx, nonce, 1));
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_FALSE(got);
    EXPECT_GE(took, 290ms);
    EXPECT_LT(took, 550ms);
  }
  {
    // A closed receiver ends the wait at once.
    auto ch = async::make_channel<Signal>(1);
    { auto gone = std::move(ch.first); }
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(run(recv_punch_answer(2s, ch.second, nonce, 1)));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
  }
}

// ---- punch event task ----

struct Journal {
  std::mutex mu;
  std::vector<std::string> lines;
  void add(std::string l) {
    std::lock_guard lk(mu);
    lines.push_back(std::move(l));
  }
  std::vector<std::string> take() {
    std::lock_guard lk(mu);
    return std::exchange(lines, {});
  }
};

asio::awaitable<void> stand_in_stage(std::shared_ptr<Journal> j, int stage, Signal s) {
  const std::string tag = "s" + std::to_string(stage) + " " + std::to_string(s.session_nonce());
  j->add(tag + " start");
  struct End {
    std::shared_ptr<Journal> j;
    std::string tag;
    ~End() { j->add(tag + " end"); }
  } end{j, tag};
  co_await pause(30s);
}

HostStages stand_in_stages(std::shared_ptr<Journal> j) {
  return HostStages{[j](Signal s) { return stand_in_stage(j, 1, std::move(s)); },
                    [j](Signal s) { return stand_in_stage(j, 2, std::move(s)); }};
}

// What happened meanwhile, sorted: an abort is a request, so the replaced
// stage may end just after its successor started.
std::vector<std::string> settle(Journal& j) {
  std::this_thread::sleep_for(150ms);
  auto lines = j.take();
  std::sort(lines.begin(), lines.end());
  return lines;
}

TEST(PunchEventTask, OneStageAtATime) {
  auto j = std::make_shared<Journal>();
  auto [tx, rx] = async::make_channel<Signal>(kPunchEventCapacity);
  auto task = async::spawn(punch_event_task(std::move(rx), stand_in_stages(j)));
  struct Step {
    const char* what;
    std::vector<Signal> send;
    std::vector<std::string> journal;
  };
  const Step steps[] = {
      {"abort with nothing running", {sig(kAbort, 1, 1)}, {}},
      {"offer starts stage 1", {sig(kOffer, 1, 3)}, {"s1 3 start"}},
      {"second offer replaces it", {sig(kOffer, 1, 5)}, {"s1 3 end", "s1 5 start"}},
      {"ready, ack and unknown kinds are ignored",
       {sig(kReady, 1, 5), sig(kAck, 1, 5), sig(static_cast<tervin::v1::HolePunchKind>(9), 1, 5)},
       {}},
      {"stage 2 request replaces a racing stage 1", {sig(kStage2, 2, 5)}, {"s1 5 end", "s2 5 start"}},
      {"abort stops it", {sig(kAbort, 2, 5)}, {"s2 5 end"}},
      {"offer after abort", {sig(kOffer, 1, 7)}, {"s1 7 start"}},
  };
  for (const auto& st : steps) {
    for (const auto& s : st.send) ASSERT_EQ(tx.try_send(s), async::TrySend::Sent) << st.what;
    EXPECT_EQ(settle(*j), st.journal) << st.what;
  }
  // The control reader ending closes the channel: the running stage goes with the task.
  { auto gone = std::move(tx); }
  EXPECT_EQ(settle(*j), std::vector<std::string>{"s1 7 end"});
  EXPECT_TRUE(task.is_finished());
}

TEST(PunchEventTask, BeyondThirtyTwoPendingSignalsAreDropped) {
  auto j = std::make_shared<Journal>();
  auto [tx, rx] = async::make_channel<Signal>(kPunchEventCapacity);
  int sent = 0, full = 0;
  for (std::uint64_t n = 1; n <= 40; ++n) {
    // The control reader's hand-off: never waits.
    const auto r = tx.try_send(sig(kOffer, 1, n));
    (r == async::TrySend::Sent ? sent : full)++;
  }
  EXPECT_EQ(sent, 32);
  EXPECT_EQ(full, 8);
  auto task = async::spawn(punch_event_task(std::move(rx), stand_in_stages(j)));
  std::this_thread::sleep_for(300ms);
  std::set<std::string> started;
  for (const auto& l : j->take())
    if (l.ends_with(" start")) started.insert(l);
  std::set<std::string> expected;
  for (int n = 1; n <= 32; ++n) expected.insert("s1 " + std::to_string(n) + " start");
  EXPECT_EQ(started, expected);  // 33 to 40 never arrived
}

// ---- race and direct connect ----

struct Sinks {
  std::pair<async::Sender<tervin::v1::ControlEnvelope>, async::Receiver<tervin::v1::ControlEnvelope>> control =
      async::make_channel<tervin::v1::ControlEnvelope>(16);
  std::pair<async::Sender<transport::IncomingVideoFrame>, async::Receiver<transport::IncomingVideoFrame>> video =
      async::make_channel<transport::IncomingVideoFrame>(4);
  std::pair<async::Sender<transport::IncomingAudioFrame>, async::Receiver<transport::IncomingAudioFrame>> audio =
      async::make_channel<transport::IncomingAudioFrame>(4);
  std::shared_ptr<transport::Outbox> box = std::make_shared<transport::Outbox>();

  transport::DirectPathSinks get() {
    return transport::DirectPathSinks{control.first, video.first, audio.first, transport::FrameSender(box),
                                      std::make_shared<transport::HostDiagCell>(),
                                      std::make_shared<transport::ProbeTable>(), std::filesystem::temp_directory_path()};
  }
};

udp::socket loopback_socket() {
  udp::socket s(async::runtime());
  s.open(udp::v4());
  s.bind(udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  return s;
}

struct RaceBench {
  transport::PunchServerIdentity identity;
  Sinks host_sinks, client_sinks;
  RaceBench() {
    auto id = tervin::testing::self_signed_identity("punch-host");
    identity = transport::PunchServerIdentity{id, identity::sha256_hex(id.cert_der)};
  }
  std::string fingerprint() const { return identity.cert_fingerprint; }
};

constexpr RaceLimits kQuickRace{800ms, 1500ms, 400ms, 400ms};

// A client connecting from `socket` that completes the handshake and then
// sits without a stream until the connection ends; gives its close text.
asio::awaitable<std::string> idle_client(udp::socket socket, udp::endpoint host, std::string fingerprint) {
  auto tls = quic::direct_punch_client_tls(fingerprint, host.address());
  if (!tls) co_return "tls: " + tls.error().display();
  auto ep = quic::Endpoint::from_socket(std::move(socket), {});
  if (!ep) co_return "endpoint: " + ep.error().display();
  auto conn = co_await ep->connect(host, quic::kServerName, *tls);
  if (!conn) co_return "connect: " + conn.error().display();
  auto why = co_await conn->closed();
  co_return why.reason;
}

TEST(PunchedRace, NoClientTimesOutAndClosesTheEndpoint) {
  RaceBench b;
  auto host = loopback_socket();
  auto client = loopback_socket();
  const auto client_addr = client.local_endpoint();
  {
    std::vector<PunchedPath> paths;
    paths.push_back(PunchedPath{std::move(host), client_addr, 1});
    const auto t0 = std::chrono::steady_clock::now();
    auto r = run(race_punched_paths(std::move(paths), b.identity, b.host_sinks.get(), kQuickRace));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), kRaceTimedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  }
  {
    // Handshake but no stream: the stream limit ends it, and the client
    // hears the endpoint close.
    auto h2 = loopback_socket();
    const auto host2_at = h2.local_endpoint();
    std::vector<PunchedPath> paths;
    paths.push_back(PunchedPath{std::move(h2), client_addr, 1});
    auto race = async::spawn(race_punched_paths(std::move(paths), b.identity, b.host_sinks.get(), kQuickRace));
    std::this_thread::sleep_for(100ms);
    auto idle = async::spawn(idle_client(std::move(client), host2_at, b.fingerprint()));
    auto r = run(race.join());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), kRaceTimedOut);
    EXPECT_EQ(run(idle.join()), "punch accept timed out");
  }
  {
    auto r = run(race_punched_paths({}, b.identity, b.host_sinks.get(), kQuickRace));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), kRaceTimedOut);
  }
}

asio::awaitable<std::pair<Result<transport::DirectPath>, Result<transport::DirectPath>>> race_and_connect(
    std::vector<PunchedPath> paths, transport::PunchServerIdentity id, transport::DirectPathSinks host_sinks,
    udp::socket client, udp::endpoint host, std::uint8_t stage, std::optional<std::string> pin,
    transport::DirectPathSinks client_sinks) {
  auto [h, c] = co_await (race_punched_paths(std::move(paths), std::move(id), std::move(host_sinks), kQuickRace) &&
                          direct_quic_connect(std::move(client), host, stage, std::move(pin), std::move(client_sinks)));
  co_return std::pair{std::move(h), std::move(c)};
}

TEST(PunchedRace, FirstStreamWinsAndTheOtherPathIsClosed) {
  RaceBench b;
  auto h1 = loopback_socket(), h2 = loopback_socket();
  auto c1 = loopback_socket(), c2 = loopback_socket();
  const auto host1_at = h1.local_endpoint(), host2_at = h2.local_endpoint();
  const auto c1_addr = c1.local_endpoint(), c2_addr = c2.local_endpoint();
  std::vector<PunchedPath> paths;
  paths.push_back(PunchedPath{std::move(h1), c1_addr, 1});
  paths.push_back(PunchedPath{std::move(h2), c2_addr, 1});
  auto race = async::spawn(race_punched_paths(std::move(paths), b.identity, b.host_sinks.get(), kQuickRace));
  std::this_thread::sleep_for(100ms);
  // c1 only handshakes; c2 then opens the stream and sends its byte.
  auto idle = async::spawn(idle_client(std::move(c1), host1_at, b.fingerprint()));
  std::this_thread::sleep_for(200ms);
  auto client = run(direct_quic_connect(std::move(c2), host2_at, 1, b.fingerprint(), b.client_sinks.get()));
  auto host = run(race.join());
  ASSERT_TRUE(host) << host.error().display();
  ASSERT_TRUE(client) << client.error().display();
  EXPECT_EQ(run(idle.join()), "another punched path won");
  EXPECT_EQ(host->endpoint.local_endpoint().port(), host2_at.port());
  EXPECT_TRUE(transport::direct_path_alive(*host));
  EXPECT_TRUE(transport::direct_path_alive(*client));

  // A control frame crosses the new path into the host's incoming channel.
  tervin::v1::ControlEnvelope ping;
  ping.set_seq(9);
  ping.mutable_ping()->set_timestamp_us(77);
  ASSERT_TRUE(transport::send_on_direct_path(*client, *wire::encode_length_prefixed(ping)));
  auto got = run(b.host_sinks.control.second.recv());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ping().timestamp_us(), 77);
  transport::close_direct_path(*host);
  transport::close_direct_path(*client);
}

TEST(PunchedRace, StrangerIsRefusedWhileThePartnerGetsIn) {
  RaceBench b;
  udp::socket hs = loopback_socket();
  udp::socket partner = loopback_socket(), stranger = loopback_socket();
  const udp::endpoint host_at = hs.local_endpoint();
  std::vector<PunchedPath> paths;
  paths.push_back(PunchedPath{std::move(hs), partner.local_endpoint(), 1});
  auto race = async::spawn(race_punched_paths(std::move(paths), b.identity, b.host_sinks.get(), kQuickRace));
  std::this_thread::sleep_for(100ms);
  // The stranger knows the port and the certificate, and comes first.
  auto s = run(direct_quic_connect(std::move(stranger), host_at, 1, b.fingerprint(), b.client_sinks.get(),
                                   DirectConnectLimits{1500ms, 500ms}));
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().display().starts_with("QUIC connection error: ")) << s.error().display();
  auto client = run(direct_quic_connect(std::move(partner), host_at, 1, b.fingerprint(), b.client_sinks.get()));
  auto host = run(race.join());
  ASSERT_TRUE(host) << host.error().display();
  ASSERT_TRUE(client) << client.error().display();
  EXPECT_EQ(host->connection.remote_address(), client->endpoint.local_endpoint());
  transport::close_direct_path(*host);
  transport::close_direct_path(*client);
}

TEST(DirectConnect, PinAndStage) {
  RaceBench b;
  struct Case {
    const char* what;
    std::optional<std::string> pin;
    std::uint8_t stage;
    bool connects;
  };
  const Case cases[] = {
      {"pinned to the host's certificate", b.fingerprint(), 2, true},
      {"no pin: the first certificate is trusted", std::nullopt, 1, true},
      {"another fingerprint", std::string(64, 'a'), 1, false},
  };
  for (const auto& c : cases) {
    udp::socket hs = loopback_socket(), cl = loopback_socket();
    const udp::endpoint host_at = hs.local_endpoint();
    std::vector<PunchedPath> paths;
    paths.push_back(PunchedPath{std::move(hs), cl.local_endpoint(), c.stage});
    auto [host, client] = run(race_and_connect(std::move(paths), b.identity, b.host_sinks.get(), std::move(cl),
                                               host_at, c.stage, c.pin, b.client_sinks.get()));
    if (!c.connects) {
      ASSERT_FALSE(client) << c.what;
      EXPECT_TRUE(client.error().display().starts_with("QUIC connection error: ")) << client.error().display();
      EXPECT_FALSE(host) << c.what;
      continue;
    }
    ASSERT_TRUE(client) << c.what << ": " << client.error().display();
    ASSERT_TRUE(host) << c.what << ": " << host.error().display();
    EXPECT_EQ(client->stage, c.stage) << c.what;
    EXPECT_EQ(host->stage, c.stage) << c.what;
    transport::close_direct_path(*host);
    transport::close_direct_path(*client);
  }
}

// Several of the many sockets meeting one spray batch all come back, each
// with the sprayer as partner; the ones it missed are closed.
TEST(ManySocketsHits, KeepsEverySocketTheSprayReached) {
  udp::socket sprayer = loopback_socket();
  const udp::endpoint sprayer_at = sprayer.local_endpoint();
  PunchKey key{};
  key.fill(0x42);
  const std::uint64_t nonce = 0x8001;
  auto task = async::spawn(birthday_many_sockets_hits({sprayer_at}, 8, 3s, key, nonce, 50ms));
  std::set<udp::endpoint> seen;
  std::array<std::uint8_t, 256> buf{};
  while (seen.size() < 8) {
    udp::endpoint from;
    const auto n = sprayer.receive_from(asio::buffer(buf), from);
    ASSERT_TRUE(verify_punch_probe(std::span<const std::uint8_t>(buf.data(), n), key, nonce));
    seen.insert(from);
  }
  std::set<std::uint16_t> reached;
  const auto probe = build_punch_probe(key, kKindProbe, 2, 1, nonce);
  for (auto it = seen.begin(); reached.size() < 3; ++it) {
    sprayer.send_to(asio::buffer(probe), udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), it->port()));
    reached.insert(it->port());
  }
  auto hits = run(task.join());
  std::set<std::uint16_t> kept;
  for (auto& h : hits) {
    EXPECT_EQ(h.partner, sprayer_at);
    kept.insert(h.socket.local_endpoint().port());
  }
  EXPECT_EQ(kept, reached);
}

// After its one upgrade the client task looks after the installed path:
// when the path's connection ends, the path leaves the slot, closed.
TEST(DirectUpgradeTask, TakesTheEndedPathOutOfTheSlot) {
  RaceBench b;
  udp::socket hs = loopback_socket(), cl = loopback_socket();
  const udp::endpoint host_at = hs.local_endpoint();
  std::vector<PunchedPath> paths;
  paths.push_back(PunchedPath{std::move(hs), cl.local_endpoint(), 1});
  auto [host, client] = run(race_and_connect(std::move(paths), b.identity, b.host_sinks.get(), std::move(cl), host_at,
                                             1, b.fingerprint(), b.client_sinks.get()));
  ASSERT_TRUE(host && client);
  auto slot = std::make_shared<transport::DirectPathSlot>();
  transport::install_direct_path(*slot, *client);

  // No STUN server and an answer limit of moments: the upgrade itself ends at once.
  auto signalling = async::make_channel<wire::SharedBytes>(8);
  auto answers = async::make_channel<Signal>(kPunchEventCapacity);
  ClientUpgradeContext ctx{PunchKey{}, std::make_shared<async::Receiver<Signal>>(std::move(answers.second)),
                           PunchSessionHandles{signalling.first, slot, b.client_sinks.get()}, 100ms,
                           DirectConnectLimits{}};
  auto task = async::spawn(direct_upgrade_task(std::move(ctx), 0ms));
  std::this_thread::sleep_for(700ms);
  EXPECT_FALSE(task.is_finished());
  {
    std::shared_lock lk(slot->mu);
    ASSERT_TRUE(slot->path);
  }
  transport::close_direct_path(*host);
  run(task.join());
  std::shared_lock lk(slot->mu);
  EXPECT_FALSE(slot->path);
  EXPECT_FALSE(transport::direct_path_alive(*client));
  EXPECT_TRUE(client->endpoint.is_closed());
}

// ---- the session's key ----

asio::awaitable<Result<vantel::Connection>> accept_one(vantel::Endpoint h) {
  auto in = co_await h.accept();
  if (!in) co_return CoreError::protocol("no incoming");
  co_return co_await in->accept();
}

using ConnPair = std::pair<Result<vantel::Connection>, Result<vantel::Connection>>;

asio::awaitable<ConnPair> relayed_pair(vantel::Endpoint h, vantel::Endpoint c, std::string url) {
  vantel::EndpointAddr target;
  target.id = h.id();
  target.relay_urls = {url};
  auto both = co_await (accept_one(h) && c.connect(target, "tervin/1"));
  co_return ConnPair(std::move(std::get<0>(both)), std::move(std::get<1>(both)));
}

TEST(PunchKey, BothEndsOfARelayedConnectionAgree) {
  tervin::testing::LocalRelay relay;
  relay.start();
  auto host = tervin::testing::bind_endpoint(tervin::testing::local_settings(relay.url, relay.pki.ca_der));
  auto client = tervin::testing::bind_endpoint(tervin::testing::local_settings(relay.url, relay.pki.ca_der));
  ASSERT_TRUE(tervin::testing::eventually([&] { return host.relay_connected() && client.relay_connected(); }));
  std::vector<vantel::Connection> hosts;
  auto pair = [&]() -> std::pair<std::optional<PunchKey>, std::optional<PunchKey>> {
    auto both = run(relayed_pair(host, client, relay.url));
    if (!both.first || !both.second) throw std::runtime_error("relayed connection failed");
    hosts.push_back(*both.first);
    return {derive_punch_key(transport::ConnectionBackend::peer_to_peer(*both.first)),
            derive_punch_key(transport::ConnectionBackend::peer_to_peer(*both.second))};
  };
  auto [h1, c1] = pair();
  auto [h2, c2] = pair();
  ASSERT_TRUE(h1 && c1 && h2 && c2);
  EXPECT_EQ(*h1, *c1);
  EXPECT_EQ(*h2, *c2);
  EXPECT_NE(*h1, *h2);
  EXPECT_FALSE(derive_punch_key(transport::ConnectionBackend::plain(quic::Connection{})));

  // A host session punches only for a client that is not a web page.
  Sinks sinks;
  auto signalling = async::make_channel<wire::SharedBytes>(4);
  for (bool web : {true, false}) {
    auto punch = start_session_punch(transport::ConnectionBackend::peer_to_peer(hosts.front()), false, web,
                                     std::nullopt,
                                     PunchSessionHandles{signalling.first, std::make_shared<transport::DirectPathSlot>(),
                                                         sinks.get()});
    EXPECT_EQ(punch.signals.has_value(), !web) << web;
  }
  // A plain QUIC session has no receiver at all.
  EXPECT_FALSE(start_session_punch(transport::ConnectionBackend::plain(quic::Connection{}), true, false, std::nullopt,
                                   PunchSessionHandles{signalling.first, std::make_shared<transport::DirectPathSlot>(),
                                                       sinks.get()})
                   .signals);
  relay.stop();
}

}  // namespace
}  // namespace tervin::holepunch
