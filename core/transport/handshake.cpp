#include "transport/handshake.h"

// g++ 12 misreads Asio's coroutine frame allocator in long coroutines as a
// new/delete mismatch (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "text/ascii.h"
#include "wire/codec.h"

namespace tervin::transport {

using namespace asio::experimental::awaitable_operators;

namespace {

asio::awaitable<void> sleep_ms(int ms) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await t.async_wait(asio::use_awaitable);
}

asio::awaitable<Result<void>> write_envelope(SendHalf& send, const ControlEnvelope& env) {
  auto frame = wire::encode_length_prefixed(env);
  if (!frame) co_return std::move(frame).error();
  co_return co_await write_stream_chunk(send, frame->span());
}

}  // namespace

HandshakeIdentity handshake_identity(const identity::DeviceIdentity& id) {
  HandshakeIdentity h;
  h.device_id = id.device_id;
  h.device_name = id.device_name;
  std::copy(id.endpoint_key.secret().begin(), id.endpoint_key.secret().end(), h.endpoint_secret.begin());
  auto copy = std::make_shared<identity::DeviceIdentity>(identity::clone_device_identity(id));
  h.trusted_fingerprint_matches = [copy](std::string_view device_id, std::string_view key) {
    return identity::inbound_endpoint_matches(*copy, device_id, key);
  };
  if (!id.cert_der.empty() && !id.key_der.empty())
    h.punch_identity = PunchServerIdentity{quic::ServerIdentity{id.cert_der, id.key_der}, id.cert_fingerprint};
  return h;
}

std::string make_auth_proof(const HandshakeIdentity& id, const ConnectionBackend& conn) {
  return make_auth_proof_text(id.endpoint_secret, conn.export_key(kAuthExporterLabel), id.device_id);
}

std::optional<std::string> verify_auth_proof(std::string_view proof, std::string_view claimed_device_id,
                                             const ConnectionBackend& conn) {
  return verify_auth_proof_text(proof, claimed_device_id, conn.export_key(kAuthExporterLabel));
}

std::optional<std::string> auth_failure_text(const ConnectionBackend& conn) {
  const auto r = conn.close_reason();
  if (!r || r->kind != quic::CloseReason::Kind::ApplicationClosed) return std::nullopt;
  return auth_failure_text_for_code(r->code);
}

asio::awaitable<Result<ClientHandshakeOutcome>> client_handshake(std::optional<ConnectionBackend>& pending,
                                                                 HandshakeIdentity identity, std::string access_code,
                                                                 bool diagnostic_only, bool official_remote,
                                                                 SessionConfig config) {
  (void)official_remote;
  if (!pending) co_return CoreError::protocol("pending transport already consumed");
  CloseOnDrop guard(std::move(*pending), kHandshakeAbortedReason);
  pending.reset();

  auto bi = co_await guard.get().open_bi();
  if (!bi) co_return std::move(bi).error();

  ControlEnvelope hello_env;
  hello_env.set_seq(1);
  auto* hello = hello_env.mutable_hello();
  hello->set_protocol_version(1);
  hello->set_device_id(identity.device_id);
  hello->set_device_name(identity.device_name);
  hello->set_os("windows");
  hello->set_pairing_pin(access_code);
  hello->set_public_key(make_auth_proof(identity, guard.get()));
  hello->set_diagnostic_only(diagnostic_only);
  if (auto w = co_await write_envelope(bi->send, hello_env); !w) co_return std::move(w).error();

  auto reply = co_await read_first_control_frame(bi->recv, ControlEnvelope::kHelloAck, "expected HelloAck from host");
  if (!reply) {
    if (auto text = auth_failure_text(guard.get())) co_return CoreError::message(*text);
    co_return std::move(reply).error();
  }
  if (reply->payload_case() != ControlEnvelope::kHelloAck) co_return CoreError::protocol("expected HelloAck from host");
  tervin::v1::HelloAck ack = reply->hello_ack();
  if (!ack.accepted()) co_return CoreError::message(ack.reason());

  std::optional<std::string> host_key = verify_auth_proof(ack.public_key(), ack.device_id(), guard.get());
  StartedSession started = start_session(guard.take(), std::move(bi->send), std::move(bi->recv), false, ack.os(),
                                         ack.device_name(), false, true, std::move(config));
  // Named rather than a temporary in co_return: g++ 12 may destroy such a temporary twice.
  ClientHandshakeOutcome outcome{std::move(ack), std::move(started), std::move(host_key)};
  co_return outcome;
}

asio::awaitable<Result<HostHandshakeOutcome>> host_accept_handshake(
    CloseOnDrop guard, SendHalf send, RecvHalf recv, HandshakeIdentity identity, std::string access_code,
    std::shared_ptr<AttemptLimiter> limiter, std::string limiter_key, SessionConfig config,
    std::optional<std::chrono::steady_clock::time_point> hello_deadline) {
  auto first = co_await read_first_control_frame(recv, ControlEnvelope::kHello,
                                                 "expected Hello as first control message", hello_deadline);
  if (!first) co_return std::move(first).error();
  if (first->payload_case() != ControlEnvelope::kHello)
    co_return CoreError::protocol("expected Hello as first control message");
  tervin::v1::Hello hello = first->hello();

  std::optional<std::string> peer_key = verify_auth_proof(hello.public_key(), hello.device_id(), guard.get());
  const bool trusted = peer_key && identity.trusted_fingerprint_matches &&
                       identity.trusted_fingerprint_matches(hello.device_id(), *peer_key);

  if (!trusted) {
    // An empty host code matches nothing, not even an empty pin.
    const bool matched = !access_code.empty() && hello.pairing_pin() == access_code;
    const std::uint8_t verdict = limiter ? attempt_limiter_check(*limiter, limiter_key, matched) : kAttemptTooMany;
    if (verdict != kAttemptAllowed) {
      std::uint64_t code = kCloseTooMany;
      std::string reason = kTooManyAttemptsText;
      if (verdict == kAttemptWrongCode) {
        co_await sleep_ms(300);
        code = kCloseWrongCode;
        reason = kWrongCodeText;
      }
      ControlEnvelope refuse;
      refuse.set_seq(1);
      refuse.mutable_hello_ack()->set_accepted(false);
      refuse.mutable_hello_ack()->set_reason(reason);
      if (auto w = co_await write_envelope(send, refuse); !w) co_return std::move(w).error();
      (void)send.finish();
      // Give the client a moment to read the refusal before the close overtakes it.
      std::array<std::uint8_t, 16> drain{};
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(350));
      (void)co_await (recv.read(drain) || t.async_wait(asio::use_awaitable));
      guard.take().close(code, kAuthRejectedReason);
      co_return CoreError::message(reason);
    }
  }

  // Before the HelloAck, so the client's first session traffic finds the full windows.
  guard.get().admit();
  ControlEnvelope accept;
  accept.set_seq(1);
  auto* ack = accept.mutable_hello_ack();
  ack->set_accepted(true);
  ack->set_device_id(identity.device_id);
  ack->set_device_name(identity.device_name);
  ack->set_os("windows");
  ack->set_public_key(make_auth_proof(identity, guard.get()));
  if (auto w = co_await write_envelope(send, accept); !w) co_return std::move(w).error();

  const bool web = text::ascii_iequals(hello.os(), "web");
  if (!config.punch_identity) config.punch_identity = identity.punch_identity;
  StartedSession started = start_session(guard.take(), std::move(send), std::move(recv), web, hello.os(),
                                         hello.device_name(), true, false, std::move(config));
  HostDiagState diag;
  {
    // start_session has just filled the defaults; reuse them rather than probing again.
    std::shared_lock lk(started.session->host_diag->mu);
    diag = started.session->host_diag->state;
  }
  diag.host_name = identity.device_name;
  diag.host_os = "windows";
  host_diag_state_update(*started.session, std::move(diag));
  HostHandshakeOutcome outcome{std::move(hello), std::move(started), std::move(peer_key)};
  co_return outcome;
}

}  // namespace tervin::transport
