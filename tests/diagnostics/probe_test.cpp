#include <gtest/gtest.h>

#include "async/task.h"
#include "diagnostics/probe.h"
#include "transport/transport_test_support.h"

using namespace tervin;
using namespace tervin::diagnostics;
using namespace tervin::transport;
using namespace tervin::transport::testing;

namespace {

using tervin::v1::DiagProbeRequest;

std::size_t pending_probes(Session& s) {
  std::lock_guard lk(s.probe_table->mu);
  return s.probe_table->pending.size();
}

// A client session whose peer is a script: it reads the control stream and
// answers only what the test tells it to.
struct ScriptedHost {
  Endpoints eps;
  TempDir dir;
  quic::Connection server_conn;
  std::optional<StartedSession> started;
  SessionPtr session;
  std::optional<quic::BiStream> stream;

  ScriptedHost() {
    auto [c, s] = eps.connect();
    server_conn = s;
    auto bi = run(ConnectionBackend::plain(c).open_bi());
    if (!bi) throw std::runtime_error(bi.error().display());
    started.emplace(start_session(ConnectionBackend::plain(c), std::move(bi->send), std::move(bi->recv), false,
                                  "windows", "Scripted", true, true, session_config(dir.path)));
    session = started->session;
  }
  ~ScriptedHost() { close_session(*session); }

  // The next probe request on the control stream (the stream is accepted
  // with the first one).
  DiagProbeRequest next_request() {
    return run([](ScriptedHost* h) -> asio::awaitable<DiagProbeRequest> {
      if (!h->stream) {
        auto bi = co_await ConnectionBackend::plain(h->server_conn).accept_bi();
        if (!bi) throw std::runtime_error(bi.error().display());
        h->stream.emplace(std::move(*bi));
      }
      for (;;) {
        auto env = co_await read_control_frame(h->stream->recv);
        if (!env) throw std::runtime_error(env.error().display());
        if (env->payload_case() == ControlEnvelope::kDiagProbeReq) {
          EXPECT_EQ(env->seq(), env->diag_probe_req().probe_id());
          co_return env->diag_probe_req();
        }
      }
    }(this));
  }

  void answer(const DiagProbeRequest& req, std::string host_name) {
    ControlEnvelope env;
    env.set_seq(req.probe_id());
    auto* r = env.mutable_diag_probe_resp();
    r->set_probe_id(req.probe_id());
    r->set_client_send_us(req.client_send_us());
    r->set_host_name(std::move(host_name));
    r->set_downlink_payload(std::string(req.echo_bytes(), 'x'));
    auto frame = wire::encode_length_prefixed(env);
    ASSERT_TRUE(frame);
    auto w = run([](ScriptedHost* h, wire::SharedBytes f) -> asio::awaitable<Result<void>> {
      co_return co_await write_stream_chunk(h->stream->send, std::span<const std::uint8_t>(f.data(), f.size()));
    }(this, std::move(*frame)));
    ASSERT_TRUE(w) << w.error().display();
  }
};

using Outcome = std::optional<ProbeOutcome>;

}  // namespace

TEST(DiagProbe, RoundTripCarriesTheHostFactsAndLeavesNoEntry) {
  SessionPair p;
  HostDiagState st = default_host_diag_state();
  st.host_name = "Host PC";
  st.host_os = "macos";
  st.host_nat_type = "cone";
  st.target_fps = 30;
  st.active_streams = 2;
  st.has_input_permission = false;
  st.host_has_ipv6 = true;
  host_diag_state_update(p.hs(), st);

  const auto before = std::chrono::system_clock::now();
  auto out = run(run_diag_probe(p.client->started.session, kLatencyEchoBytes, kFirstProbeLimit));
  ASSERT_TRUE(out);
  const auto& r = out->response;
  EXPECT_EQ(r.host_name(), "Host PC");
  EXPECT_EQ(r.host_os(), "macos");
  EXPECT_EQ(r.host_nat_type(), "cone");
  EXPECT_EQ(r.target_fps(), 30u);
  EXPECT_EQ(r.active_streams(), 2u);
  EXPECT_FALSE(r.has_input_permission());
  EXPECT_TRUE(r.has_screen_permission());
  EXPECT_TRUE(r.host_has_ipv6());
  EXPECT_EQ(r.downlink_payload().size(), 64u);
  // The send time is wall-clock milliseconds, echoed back.
  EXPECT_EQ(r.client_send_us() % 1000, 0u);
  EXPECT_GE(r.client_send_us() + 1000, client_send_us(before));
  EXPECT_GT(out->rtt.count(), 0);
  EXPECT_LT(out->rtt, kFirstProbeLimit);
  EXPECT_EQ(pending_probes(p.cs()), 0u);

  // Each probe takes a fresh id.
  auto again = run(run_diag_probe(p.client->started.session, 1, kProbeLimit));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->response.probe_id(), r.probe_id() + 1);
  EXPECT_EQ(again->response.downlink_payload().size(), 1u);
}

TEST(DiagProbe, ThroughputCountsFillerUpToTheHostsCap) {
  SessionPair p;
  struct Case {
    std::uint32_t workers, bytes;
    std::uint64_t total;
  };
  for (const Case c : {Case{2, 131'072, 262'144}, Case{4, 393'216, 1'572'864}, Case{2, 10'000'000, 1'048'576},
                       Case{0, 1'000, 0}}) {
    SCOPED_TRACE(c.workers);
    const auto r = run(parallel_throughput_test(p.client->started.session, c.workers, c.bytes));
    EXPECT_EQ(r.total_bytes, c.total);
    EXPECT_GT(r.elapsed.count(), 0);
  }
  EXPECT_EQ(pending_probes(p.cs()), 0u);
}

TEST(DiagProbe, AnswersInTheOtherOrderReachTheirOwnProbes) {
  ScriptedHost h;
  auto first = async::spawn(run_diag_probe(h.session, 100, 10s));
  auto second = async::spawn(run_diag_probe(h.session, 200, 10s));
  // The two may go out in either order; answer the later one first.
  const auto a = h.next_request();
  const auto b = h.next_request();
  EXPECT_NE(a.probe_id(), b.probe_id());
  EXPECT_TRUE(a.uplink_padding().empty());
  h.answer(b, "to " + std::to_string(b.echo_bytes()));
  h.answer(a, "to " + std::to_string(a.echo_bytes()));
  auto r100 = run(first.join());
  auto r200 = run(second.join());
  ASSERT_TRUE(r100);
  ASSERT_TRUE(r200);
  EXPECT_EQ(r100->response.downlink_payload().size(), 100u);
  EXPECT_EQ(r100->response.host_name(), "to 100");
  EXPECT_EQ(r200->response.downlink_payload().size(), 200u);
  EXPECT_EQ(r200->response.host_name(), "to 200");
  EXPECT_EQ(pending_probes(*h.session), 0u);
}

TEST(DiagProbe, SilentHostTimesOutAndALateAnswerIsDropped) {
  ScriptedHost h;
  const auto started = std::chrono::steady_clock::now();
  auto probe = async::spawn(run_diag_probe(h.session, 64, 300ms));
  const auto req = h.next_request();
  const Outcome out = run(probe.join());
  EXPECT_FALSE(out);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  EXPECT_EQ(pending_probes(*h.session), 0u);

  // The late answer finds no probe; the session carries on.
  h.answer(req, "late");
  auto next = async::spawn(run_diag_probe(h.session, 8, 10s));
  const auto req2 = h.next_request();
  h.answer(req2, "on time");
  const Outcome ok = run(next.join());
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->response.host_name(), "on time");

  // A probe whose diagnosis is cancelled leaves no entry behind.
  {
    auto cancelled = async::spawn(run_diag_probe(h.session, 8, 30s));
    (void)h.next_request();
    cancelled.abort();
    for (int i = 0; i < 500 && !cancelled.is_finished(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(cancelled.is_finished());
    EXPECT_EQ(pending_probes(*h.session), 0u);
  }

  // Two throughput workers against silence: nothing after their 2.4 s limit.
  const auto t0 = std::chrono::steady_clock::now();
  auto test = async::spawn(parallel_throughput_test(h.session, 2, 131'072));
  (void)h.next_request();
  (void)h.next_request();
  const auto r = run(test.join());
  EXPECT_EQ(r.total_bytes, 0u);
  EXPECT_GE(r.elapsed, kThroughputProbeLimit);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, kThroughputProbeLimit);
  EXPECT_EQ(pending_probes(*h.session), 0u);
}

TEST(DiagProbe, EndedSessionFailsTheProbe) {
  SessionPair p;
  close_session(p.cs());
  // The pump ends with the connection; from then on the queue refuses frames.
  for (int i = 0; i < 500 && !p.cs().outgoing_frames.is_closed(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(p.cs().outgoing_frames.is_closed());
  const auto r = run(run_diag_probe(p.client->started.session, 64, 30s), 20s);
  EXPECT_FALSE(r);
  EXPECT_EQ(pending_probes(p.cs()), 0u);
}

TEST(DiagProbe, SendTimeIsWallClockMillisecondsInMicroseconds) {
  using std::chrono::system_clock;
  struct Case {
    system_clock::duration since_epoch;
    std::uint64_t us;
  };
  for (const Case c : {Case{std::chrono::microseconds(1'500'000'999), 1'500'000'000},
                       Case{std::chrono::milliseconds(1), 1'000}, Case{system_clock::duration::zero(), 0},
                       Case{-std::chrono::seconds(5), 0}}) {
    EXPECT_EQ(client_send_us(system_clock::time_point(c.since_epoch)), c.us);
  }
}
